#include "controllers/DeviceRecordSaver.h"

#include <map>
#include <utility>
#include <vector>

#include "controllers/NetworkController.h"
#include "db/DeviceRepository.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/PeriodicTask.h"

namespace {

std::chrono::microseconds monotonicNow() { return NXSystemTimeInterface::current().getMonotonicTime(); }

using DeviceList = std::vector<std::shared_ptr<const UIDevice>>;

// Each place of both lists holds the same version, or a version of the same device.
bool sameDevicesInPlace(const DeviceList& was, const DeviceList& now) {
    if (was.size() != now.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] == was[i]) continue;
        if (!now[i] || !was[i] || now[i]->idView() != was[i]->idView()) return false;
    }
    return true;
}

bool sameDevicesInPlace(const DeviceListSnapshot& was, const DeviceListSnapshot& now) {
    return sameDevicesInPlace(was.connected, now.connected) && sameDevicesInPlace(was.disconnected, now.disconnected);
}

}  // namespace

DeviceRecordSaver::DeviceRecordSaver(std::unique_ptr<IDeviceRepository> repository, std::string rigId,
                                     ListSource source, Timing timing)
    : repository_(std::move(repository)), rigId_(std::move(rigId)), source_(std::move(source)), timing_(timing) {}

DeviceRecordSaver::DeviceRecordSaver(std::unique_ptr<IDeviceRepository> repository, std::string rigId,
                                     ListSource source)
    : DeviceRecordSaver(std::move(repository), std::move(rigId), std::move(source), Timing{}) {}

DeviceRecordSaver::~DeviceRecordSaver() { stop(); }

UIDevice DeviceRecordSaver::storedForm(const UIDevice& device) {
    UIDevice form;
    FormBuffers buffers;
    assignStoredForm(device, form, buffers);
    return form;
}

void DeviceRecordSaver::assignStoredForm(const UIDevice& device, UIDevice& form, FormBuffers& buffers) {
    // Assignments, not fresh copies: the texts of `form` and the vectors of `buffers` are reused (the
    // device's lists are shared with `form` until they are set).
    form = device;
    form.setConnectionStatus(std::string{});
    form.setIdentifying(false);
    form.setLastSeen(std::string{});
    form.setLastPolled(std::string{});
    form.setUpdates({});
    buffers.protocols = device.protocolsView();
    for (auto& protocol : buffers.protocols) {
        protocol.setConnectionState(std::string{});
        protocol.unsetLastSeenTimestamp();
    }
    form.setProtocols(buffers.protocols);
    if (form.sensorsIsSet()) {
        buffers.sensors = device.sensorsView();
        for (auto& sensor : buffers.sensors) {
            sensor.setCurrentValue(0);
            sensor.setRawCurrentValue(0);
            sensor.unsetLowestDetectedValue();
            sensor.unsetHighestDetectedValue();
            sensor.unsetRecordedValue();
            sensor.setStatus(std::string{});
        }
        form.setSensors(buffers.sensors);
    }
    // Not stored at all.
    form.extractedPorts.clear();
    form.kaldorSummary.reset();
    form.sharesParentIp = false;
}

void DeviceRecordSaver::start() {
    if (task_) return;
    adoptCurrentLists();
    task_ = std::make_unique<PeriodicTask>([this] { checkOnce(monotonicNow()); },
                                           PeriodicTask::Config{timing_.checkInterval}, "device-record-saver");
    task_->start();
}

void DeviceRecordSaver::adoptCurrentLists() {
    if (const std::shared_ptr<const DeviceListSnapshot> lists = source_()) {
        const std::lock_guard lock(stateMutex_);
        for (const auto* list : {&lists->connected, &lists->disconnected}) {
            for (const auto& device : *list) {
                if (!device || skipped(*device)) continue;
                Entry& entry = entries_[device->getId()];
                entry.seen = device;
                entry.written = storedForm(*device);
            }
        }
    }
}

void DeviceRecordSaver::stop() {
    if (task_) {
        task_->stop();
        task_.reset();
    }
    flush();
}

void DeviceRecordSaver::forgetWritten() {
    const std::lock_guard lock(stateMutex_);
    ++epoch_;
    lookedAt_.reset();
    for (auto& [id, entry] : entries_) {
        entry.seen.reset();
        entry.written.reset();
    }
}

void DeviceRecordSaver::holdWrites() {
    {
        const std::lock_guard lock(stateMutex_);
        held_ = true;
    }
    // A pass that began before the hold finishes its write before the store change runs.
    const std::lock_guard pass(passMutex_);
    const std::lock_guard lock(stateMutex_);
    ++epoch_;
    entries_.clear();
    lookedAt_.reset();
    firstUnwrittenAt_.reset();
    lastChangeAt_.reset();
    retryAt_.reset();
}

void DeviceRecordSaver::releaseWrites() {
    const std::lock_guard lock(stateMutex_);
    ++epoch_;
    entries_.clear();
    lookedAt_.reset();
    held_ = false;
}

void DeviceRecordSaver::look(std::chrono::microseconds now) {
    {
        const std::lock_guard lock(stateMutex_);
        if (held_) return;
    }
    const std::shared_ptr<const DeviceListSnapshot> lists = source_();
    if (!lists) return;
    const std::lock_guard lock(stateMutex_);
    if (held_) return;
    bool changed = false;
    const auto visit = [&](const std::shared_ptr<const UIDevice>& device, std::uint64_t look) {
        auto found = entries_.find(device->idView());
        if (found == entries_.end()) found = entries_.emplace(device->idView(), Entry{}).first;
        Entry& entry = found->second;
        entry.listedAt = look;
        ++visits_;
        if (entry.seen == device) return;
        // What is stored of it is what it was: as written, or due as before in this newer version.
        if (device->differsOnlyInTimesOrProtocolTimesFrom(entry.seen.get())) {
            entry.seen = device;
            if (entry.unwritten) entry.unwritten = device;
            return;
        }
        entry.seen = device;
        assignStoredForm(*device, form_, formBuffers_);
        if (entry.written && *entry.written == form_) {
            // As written (a change that was undone needs no write).
            entry.unwritten.reset();
            entry.unwrittenForm.reset();
        } else if (entry.unwrittenForm && *entry.unwrittenForm == form_) {
            entry.unwritten = device;
        } else {
            entry.unwritten = device;
            entry.unwrittenForm = form_;
            changed = true;
        }
    };
    if (lookedAt_ && sameDevicesInPlace(*lookedAt_, *lists)) {
        // The same devices in the same places (no device came or left): only the versions that are not
        // the ones seen last look are visited. A pass that moved the times only published none.
        const std::pair<const DeviceList*, const DeviceList*> pairs[] = {{&lookedAt_->connected, &lists->connected},
                                                                         {&lookedAt_->disconnected, &lists->disconnected}};
        for (const auto& [was, now] : pairs) {
            for (std::size_t i = 0; i < now->size(); ++i) {
                const auto& device = (*now)[i];
                if (device == (*was)[i] || !device || skipped(*device)) continue;
                visit(device, looks_);
            }
        }
    } else {
        const std::uint64_t look = ++looks_;
        for (const auto* list : {&lists->connected, &lists->disconnected}) {
            for (const auto& device : *list) {
                if (device && !skipped(*device)) visit(device, look);
            }
        }
        // A device that left the lists (a rediscovery) is forgotten, unless its last change is still to be
        // written.
        std::erase_if(entries_, [&](const auto& item) { return !item.second.unwritten && item.second.listedAt != look; });
    }
    lookedAt_ = lists;
    if (changed) {
        lastChangeAt_ = now;
        if (!firstUnwrittenAt_) firstUnwrittenAt_ = now;
    }
}

void DeviceRecordSaver::checkOnce(std::chrono::microseconds now) {
    const std::lock_guard pass(passMutex_);
    look(now);
    writeUnwritten(now, false);
}

void DeviceRecordSaver::flush() {
    const std::chrono::microseconds now = monotonicNow();
    const std::lock_guard pass(passMutex_);
    look(now);
    writeUnwritten(now, true);
}

std::size_t DeviceRecordSaver::unwrittenCount() const {
    const std::lock_guard lock(stateMutex_);
    std::size_t count = 0;
    for (const auto& [id, entry] : entries_) count += entry.unwritten ? 1 : 0;
    return count;
}

std::uint64_t DeviceRecordSaver::visits() const {
    const std::lock_guard lock(stateMutex_);
    return visits_;
}

void DeviceRecordSaver::writeUnwritten(std::chrono::microseconds now, bool force) {
    std::map<std::string, std::shared_ptr<const UIDevice>> due;
    std::uint64_t epoch = 0;
    {
        const std::lock_guard lock(stateMutex_);
        if (held_) return;
        for (const auto& [id, entry] : entries_) {
            if (entry.unwritten) due.emplace(id, entry.unwritten);
        }
        if (due.empty()) {
            firstUnwrittenAt_.reset();
            return;
        }
        if (!force) {
            if (retryAt_ && now < *retryAt_) return;
            const bool quiet = !lastChangeAt_ || now - *lastChangeAt_ >= timing_.quiet;
            const bool overdue = firstUnwrittenAt_ && now - *firstUnwrittenAt_ >= timing_.maxDelay;
            if (!quiet && !overdue) return;
        }
        epoch = epoch_;
    }
    // The repository writes without the saver's mutex: a rediscovery's forgetWritten() never waits for it.
    const bool written = write(due);
    const std::lock_guard lock(stateMutex_);
    if (!written) {
        retryAt_ = now + timing_.retryDelay;
        return;
    }
    retryAt_.reset();
    if (epoch == epoch_) {
        for (const auto& [id, device] : due) {
            const auto it = entries_.find(id);
            // Only the version written counts as written; a newer one stays due.
            if (it == entries_.end() || it->second.unwritten != device) continue;
            it->second.written = std::move(it->second.unwrittenForm);
            it->second.unwritten.reset();
            it->second.unwrittenForm.reset();
        }
    }
    bool left = false;
    for (const auto& [id, entry] : entries_) left = left || entry.unwritten;
    if (!left) firstUnwrittenAt_.reset();
}

bool DeviceRecordSaver::write(std::map<std::string, std::shared_ptr<const UIDevice>> due) {
    std::vector<UIDevice> devices;
    devices.reserve(due.size());
    for (const auto& [id, device] : due) devices.push_back(*device);
    // The repository logs its own failure.
    if (!repository_->upsertDevices(rigId_, devices)) return false;
    NXLOG_DEBUG().kv("devices", static_cast<std::int64_t>(devices.size())).message("Changed device records written");
    return true;
}
