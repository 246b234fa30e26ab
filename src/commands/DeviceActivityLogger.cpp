/*
 * Turns device activity events into activity log entries and stores them in batches from a
 * background thread. log() stamps an event with the open rig and the time and queues it under the
 * mutex; writerLoop() takes queued events out in batches and persistBatch() writes them, building
 * each entry with buildEntry() just before its insert. buildEntry() chooses type, priority, source
 * and metadata by the kind of event, with secrets masked in the recorded property values. The
 * counts enqueued_ and processed_ link producers to the writer: flush() and stop() wait until the
 * second has caught up with the first.
 */
#include "commands/DeviceActivityLogger.h"

#include <exception>
#include <type_traits>

#include <fmt/format.h>

#include "db/ActivityLogRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "foundation/ThreadSignalStack.h"
#include "kaldor/FormEncoding.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"

namespace model = org::openapitools::server::model;
using nlohmann::json;

namespace {

using EntryType = model::ActivityLogEntryType::eActivityLogEntryType;
using EntryPriority = model::ActivityLogEntryPriority::eActivityLogEntryPriority;

// Properties not listed, such as ArtnetLongName or RdmDeviceLabel, count as label updates. Because
// of the default branch, a newly added property also becomes a LABEL_UPDATE without any compiler
// hint, so a configuration property has to be listed here explicitly.
EntryType typeForProperty(DevicePropertyType property) {
    switch (property) {
    case DevicePropertyType::DmxAddress:
    case DevicePropertyType::DmxPersonality:
    case DevicePropertyType::DmxUniverse:
    case DevicePropertyType::PortProtocol:
    case DevicePropertyType::ArtNetPort:
    case DevicePropertyType::IpConfig:
    case DevicePropertyType::IpMode:
    case DevicePropertyType::KaldorSettings:
    case DevicePropertyType::KaldorDmxPorts:
    case DevicePropertyType::KaldorDmxInputs:
    case DevicePropertyType::KaldorDmxMerge:
    case DevicePropertyType::KaldorIpConfig:
    case DevicePropertyType::KaldorNetworkPorts:
    case DevicePropertyType::KaldorNetworkQoS:
    case DevicePropertyType::KaldorNetworkVlan:
    case DevicePropertyType::KaldorNetworkIgmp:
    case DevicePropertyType::KaldorCueSettings:
    case DevicePropertyType::KaldorSaveCue:
    case DevicePropertyType::KaldorCueOption:
    case DevicePropertyType::KaldorSaveUserPreset:
        return EntryType::CONFIGURATION_CHANGE;
    default:
        return EntryType::LABEL_UPDATE;
    }
}

// The detected-change and failed-action events file gateway uploads under firmware updates.
EntryType typeWithUploads(DevicePropertyType property) {
    // These two must be tested before the call below: typeForProperty() does not list them and
    // would return LABEL_UPDATE.
    if (property == DevicePropertyType::KaldorFirmwareUpdate ||
        property == DevicePropertyType::KaldorWebInterfaceUpdate) {
        return EntryType::FIRMWARE_UPDATE;
    }
    return typeForProperty(property);
}

// Input to makeBaseEntry() that buildEntry() has to set first; an entry built without that would
// carry the epoch or the time of the previous entry on this thread. Being thread_local, it lets
// several threads build entries at once without overwriting each other's time.
thread_local int64_t entryWallMicros = 0;  // the logging time of the entry being built

// Fills the fields that every kind of entry shares; callers add metadata and details afterwards.
// The id is generated anew on each call, so building the same event twice gives two separate
// entries.
model::ActivityLogEntry makeBaseEntry(const std::string& deviceId, EntryType type, const std::string& summary,
                                      EntryPriority priority, const char* source, const std::string& requestId) {
    model::ActivityLogEntry entry;
    entry.setId(StringFunctions::generateRandomId());
    entry.setDeviceId(deviceId);
    entry.setTimestamp(formatUtcSeconds(UIDevice::WallTime(std::chrono::microseconds(entryWallMicros))));
    model::ActivityLogEntryType entryType;
    entryType.setValue(type);
    entry.setType(entryType);
    entry.setSummary(summary);
    model::ActivityLogEntryPriority entryPriority;
    entryPriority.setValue(priority);
    entry.setPriority(entryPriority);
    entry.setSource(source);
    // Events from the system side pass an empty id, and the field then stays unset instead of
    // holding an empty string.
    if (!requestId.empty()) entry.setRequestId(requestId);
    return entry;
}

// The value with every member named like a secret (a gateway's PIN, a password) shown as "***": the
// activity log is kept in the database and shown to every operator; the command keeps the real value.
json withSecretsMasked(const json& value) {
    if (value.is_object()) {
        // Starting from an explicit empty object matters for empty input: a default-constructed
        // json is null, so {} would otherwise come back as null. The array branch does the same
        // for [].
        json masked = json::object();
        // A secret member is replaced whole, even when it holds an object or array; other members
        // are searched recursively. With a secret name s, {"a":[{"s":1,"b":2}]} becomes
        // {"a":[{"s":"***","b":2}]}.
        for (const auto& [key, member] : value.items())
            masked[key] = kaldor_http::isSecretFieldName(key) ? json("***") : withSecretsMasked(member);
        return masked;
    }
    if (value.is_array()) {
        json masked = json::array();
        for (const auto& element : value) masked.push_back(withSecretsMasked(element));
        return masked;
    }
    // Masking goes by member name, so a plain string, number, boolean or null passes through as it
    // is.
    return value;
}

// Metadata for actions that have no old and new value, such as a reboot or a cue run. Status and
// message stay unset; the caller adds a message where there is one.
model::ActivityLogEntryMetadata propertyOnly(const char* name) {
    model::ActivityLogEntryMetadata metadata;
    metadata.setPropertyName(name);
    return metadata;
}

// Masking has to come before the conversion to text, since member names can only be checked while
// the value is still json. The status is fixed to "success" because both callers record a change
// that took place.
model::ActivityLogEntryMetadata changeMetadata(DevicePropertyType property, const json& previous, const json& next) {
    model::ActivityLogEntryMetadata metadata;
    metadata.setPropertyName(devicePropertyTypeToString(property));
    metadata.setPreviousValue(StringFunctions::jsonToString(withSecretsMasked(previous)));
    metadata.setNewValue(StringFunctions::jsonToString(withSecretsMasked(next)));
    metadata.setStatus("success");
    return metadata;
}

}  // namespace

std::string formatIpEndpoint(const json& value) {
    if (value.is_object()) {
        auto it = value.find("ip");
        // The order of the checks matters: get_ref throws on a value that is not a string. An
        // object whose "ip" is missing, empty or a number falls through and is shown as its full
        // text.
        if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return StringFunctions::jsonToString(value);
}

std::string formatPropertyChangeSummary(DevicePropertyType property, const json& previous, const json& next) {
    // Both texts are masked before any case uses them, so a case that prints from or to cannot
    // reveal a secret member.
    const std::string from = StringFunctions::jsonToString(withSecretsMasked(previous));
    const std::string to = StringFunctions::jsonToString(withSecretsMasked(next));
    switch (property) {
    case DevicePropertyType::ArtnetLongName: return fmt::format("Name changed from \"{}\" to \"{}\"", from, to);
    case DevicePropertyType::ArtnetPortName: return fmt::format("Port name changed from \"{}\" to \"{}\"", from, to);
    case DevicePropertyType::RdmDeviceLabel: return fmt::format("Label changed from \"{}\" to \"{}\"", from, to);
    case DevicePropertyType::DmxAddress: return fmt::format("DMX address changed from {} to {}", from, to);
    case DevicePropertyType::DmxPersonality: return fmt::format("DMX personality changed from {} to {}", from, to);
    case DevicePropertyType::DmxUniverse: return fmt::format("DMX universe changed from {} to {}", from, to);
    case DevicePropertyType::PortProtocol: return fmt::format("Port protocol changed from {} to {}", from, to);
    // Cases with a fixed sentence leave the values out of the summary; buildEntry() still records
    // them in the entry's metadata.
    case DevicePropertyType::ArtNetPort: return "Art-Net port configuration updated";
    case DevicePropertyType::IpConfig:
        return fmt::format("IP change requested from {} to {}", formatIpEndpoint(previous), formatIpEndpoint(next));
    case DevicePropertyType::IpMode:
        // Only the new value decides the text: {"dhcp":true} gives "DHCP enabled", while
        // {"dhcp":"yes"} or a plain value gives "IP mode changed to ..." with the value's text.
        if (next.is_object()) {
            auto it = next.find("dhcp");
            if (it != next.end() && it->is_boolean()) return it->get<bool>() ? "DHCP enabled" : "DHCP disabled";
        }
        return fmt::format("IP mode changed to {}", to);
    case DevicePropertyType::KaldorSettings: return "Kaldor settings updated";
    case DevicePropertyType::KaldorDmxPorts: return "DMX port configuration updated";
    case DevicePropertyType::KaldorDmxInputs: return "DMX input configuration updated";
    case DevicePropertyType::KaldorDmxMerge: return "DMX merge configuration updated";
    case DevicePropertyType::KaldorIpConfig: return fmt::format("Kaldor IP changed from {} to {}", from, to);
    case DevicePropertyType::KaldorNetworkPorts: return "Network port configuration updated";
    case DevicePropertyType::KaldorNetworkQoS: return "Network QoS configuration updated";
    case DevicePropertyType::KaldorNetworkVlan: return "Network VLAN configuration updated";
    case DevicePropertyType::KaldorNetworkIgmp: return "Network IGMP configuration updated";
    case DevicePropertyType::KaldorCueSettings: return "Cue settings updated";
    case DevicePropertyType::KaldorSaveCue: return "Cue saved";
    case DevicePropertyType::KaldorCueOption: return "Cue option updated";
    case DevicePropertyType::KaldorSaveUserPreset: return "User preset saved";
    default: return fmt::format("Property changed from \"{}\" to \"{}\"", from, to);
    }
}

// The default options are supplied by this overload because the member initializers of the nested
// Options cannot be used in a default argument inside the class that encloses it.
DeviceActivityLogger::DeviceActivityLogger(IActivityLogRepository& repository, Rideduvez* store)
    : DeviceActivityLogger(repository, store, Options{}) {}

DeviceActivityLogger::DeviceActivityLogger(IActivityLogRepository& repository, Rideduvez* store, Options options)
    : repository_(repository), store_(store), options_(options) {
    // A capacity of 0 would make log() refuse every event. A batch size of 0 would make
    // writerLoop() spin: it would move no entry out of a non-empty queue, count 0 as processed and
    // start again.
    if (options_.queueCapacity == 0) options_.queueCapacity = 1;
    if (options_.maxBatchSize == 0) options_.maxBatchSize = 1;
    // The thread starts last, after the options are corrected and the other members are
    // constructed, because writerLoop() uses them at once.
    writer_ = std::thread([this] {
        ThreadSignalStack signalStack;
        writerLoop();
    });
}

// Destroying a std::thread that is still joinable ends the process, so the writer is joined here.
// After an earlier stop() this call does nothing.
DeviceActivityLogger::~DeviceActivityLogger() { stop(); }

DeviceActivityLogger::ActivityLogEntry DeviceActivityLogger::buildEntry(const DeviceActivityEvent& event) {
    return buildEntry(event, NXSystemTimeInterface::current().getCurrentTimeInMicroseconds());
}

DeviceActivityLogger::ActivityLogEntry DeviceActivityLogger::buildEntry(const DeviceActivityEvent& event,
                                                                        int64_t wallMicros) {
    // Has to precede the visit, as each branch reads the time through makeBaseEntry().
    entryWallMicros = wallMicros;
    // if constexpr compiles only the branch that matches the event's type, which is why a branch
    // may use members, such as property or cueNumber, that other events lack.
    return std::visit(
        [](const auto& e) -> ActivityLogEntry {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, DeviceDiscoveredEvent>) {
                return makeBaseEntry(e.deviceId, EntryType::DEVICE_DISCOVERY, "Device discovered", EntryPriority::INFO,
                                     "system", {});
            } else if constexpr (std::is_same_v<T, DeviceDisconnectedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::DEVICE_DISCOVERY, "Device disconnected",
                                           EntryPriority::WARNING, "system", {});
                model::ActivityLogEntryMetadata metadata;
                metadata.setStatus("error");
                metadata.setMessage("Device is no longer present in discovery");
                entry.setMetadata(metadata);
                return entry;
            } else if constexpr (std::is_same_v<T, DeviceReconnectedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::DEVICE_DISCOVERY, "Device reconnected",
                                           EntryPriority::INFO, "system", {});
                model::ActivityLogEntryMetadata metadata;
                metadata.setStatus("success");
                metadata.setMessage("Device was rediscovered and restored");
                entry.setMetadata(metadata);
                return entry;
            } else if constexpr (std::is_same_v<T, IdentificationChangedEvent>) {
                return makeBaseEntry(e.deviceId, EntryType::DEVICE_DISCOVERY,
                                     fmt::format("Identification {}", e.identifying ? "started" : "stopped"),
                                     EntryPriority::INFO, "user", e.requestId);
            } else if constexpr (std::is_same_v<T, ChainReorderedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "RDM chain reordered",
                                           EntryPriority::INFO, "user", e.requestId);
                model::ActivityLogEntryMetadata metadata;
                // The new order is stored as one comma-separated string: the elements a, b and c
                // become "a,b,c". The previous order is not recorded.
                metadata.setNewValue(StringFunctions::join(e.order, ","));
                entry.setMetadata(metadata);
                return entry;
            } else if constexpr (std::is_same_v<T, PropertyChangedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, typeForProperty(e.property),
                                           formatPropertyChangeSummary(e.property, e.previousValue, e.newValue),
                                           EntryPriority::INFO, "user", e.requestId);
                entry.setMetadata(changeMetadata(e.property, e.previousValue, e.newValue));
                return entry;
            } else if constexpr (std::is_same_v<T, DetectedDeviceChangeEvent>) {
                // Unlike a PropertyChangedEvent, a detected change has the source "system" and no
                // request id. A summary supplied with the event takes precedence over the
                // generated one.
                auto entry = makeBaseEntry(
                    e.deviceId, typeWithUploads(e.property),
                    e.summary.empty() ? formatPropertyChangeSummary(e.property, e.previousValue, e.newValue) : e.summary,
                    EntryPriority::INFO, "system", {});
                entry.setMetadata(changeMetadata(e.property, e.previousValue, e.newValue));
                return entry;
            } else if constexpr (std::is_same_v<T, DeviceRebootedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "Device rebooted",
                                           EntryPriority::WARNING, "user", e.requestId);
                entry.setMetadata(propertyOnly("kaldorReboot"));
                return entry;
            } else if constexpr (std::is_same_v<T, DeviceFactoryResetEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "Device factory reset",
                                           EntryPriority::WARNING, "user", e.requestId);
                entry.setMetadata(propertyOnly("kaldorFactoryReset"));
                return entry;
            } else if constexpr (std::is_same_v<T, DeviceRdmResetEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "Device reset (RDM)",
                                           EntryPriority::WARNING, "user", e.requestId);
                entry.setMetadata(propertyOnly("rdmResetDevice"));
                return entry;
            } else if constexpr (std::is_same_v<T, CueRunEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "Cue executed",
                                           EntryPriority::INFO, "user", e.requestId);
                auto metadata = propertyOnly("kaldorRunCue");
                // The number goes into the message as text, so cue 3 is recorded as "3"; the two
                // preset events do the same.
                metadata.setMessage(std::to_string(e.cueNumber));
                entry.setMetadata(metadata);
                return entry;
            } else if constexpr (std::is_same_v<T, UserPresetLoadedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "User preset loaded",
                                           EntryPriority::INFO, "user", e.requestId);
                auto metadata = propertyOnly("kaldorLoadUserPreset");
                metadata.setMessage(std::to_string(e.presetNumber));
                entry.setMetadata(metadata);
                return entry;
            } else if constexpr (std::is_same_v<T, FactoryPresetLoadedEvent>) {
                auto entry = makeBaseEntry(e.deviceId, EntryType::CONFIGURATION_CHANGE, "Factory preset loaded",
                                           EntryPriority::INFO, "user", e.requestId);
                auto metadata = propertyOnly("kaldorLoadFactoryPreset");
                metadata.setMessage(std::to_string(e.presetIndex));
                entry.setMetadata(metadata);
                return entry;
            } else if constexpr (std::is_same_v<T, FirmwareUpdatedEvent> ||
                                 std::is_same_v<T, WebInterfaceUpdatedEvent>) {
                // Both upload events share this branch and differ only in the summary and the
                // property name, which are chosen at compile time.
                constexpr bool firmware = std::is_same_v<T, FirmwareUpdatedEvent>;
                auto entry = makeBaseEntry(e.deviceId, EntryType::FIRMWARE_UPDATE,
                                           firmware ? "Firmware updated" : "Web interface updated", EntryPriority::INFO,
                                           "system", e.requestId);
                auto metadata = propertyOnly(firmware ? "kaldorFirmwareUpdate" : "kaldorWebInterfaceUpdate");
                if (!e.filename.empty()) metadata.setMessage(e.filename);
                entry.setMetadata(metadata);
                return entry;
            } else {
                // A new event type added to the variant without its own branch fails to compile
                // here instead of being recorded as a failed action.
                static_assert(std::is_same_v<T, UserActionFailedEvent>);
                auto entry = makeBaseEntry(e.deviceId, typeWithUploads(e.property), e.action,
                                           e.outcome == "timeout" ? EntryPriority::WARNING : EntryPriority::ERROR,
                                           "user", e.requestId);
                if (!e.message.empty()) entry.setDetails(e.message);
                model::ActivityLogEntryMetadata metadata;
                metadata.setPropertyName(devicePropertyTypeToString(e.property));
                metadata.setStatus("error");
                // The outcome stands in for a missing message. With outcome "timeout" and no
                // message, the entry is a warning without details whose metadata message is
                // "timeout".
                metadata.setMessage(e.message.empty() ? e.outcome : e.message);
                entry.setMetadata(metadata);
                return entry;
            }
        },
        event);
}

void DeviceActivityLogger::log(DeviceActivityEvent event) {
    // The rig and the time are those of now, not of when the writer gets to the entry. A session that
    // cannot be created gives no rig: the entry is then refused and logged by the writer, and the
    // producer (often the tick) never sees an exception.
    std::string rigId;
    try {
        rigId = SessionContext::currentSession().rigId();
    } catch (const std::exception&) {
    }
    // Built before the mutex is taken, so the clock is not read under it. Two threads logging at
    // the same moment may therefore be queued in a different order than their times.
    Pending pending{std::move(rigId), NXSystemTimeInterface::current().getCurrentTimeInMicroseconds(),
                    std::move(event)};
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && queue_.size() < options_.queueCapacity) {
            queue_.push_back(std::move(pending));
            // Counts accepted events only. A dropped one never reaches the writer, and counting it
            // would keep waitDrained() waiting for it until the timeout.
            ++enqueued_;
            overflowing_ = false;
            // The writer waits for the first entry, and lingers for a full batch: wake it only then.
            if (queue_.size() == 1 || queue_.size() == options_.maxBatchSize) wake_.notify_one();
            return;
        }
        dropped_.fetch_add(1);
        // One line per overflow: the next entry that fits ends it.
        if (overflowing_) return;
        overflowing_ = true;
    }
    // Reached with the mutex released, so writing the warning does not hold up other producers or
    // the writer. The number is the running total of drops, not those of this overflow.
    NXLOG_WARNING()
        .kv("dropped", dropped_.load())
        .message("DeviceActivityLogger: activity queue full or stopped, entries dropped");
}

void DeviceActivityLogger::writerLoop() {
    std::deque<Pending> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The condition is tested before sleeping. Events that arrived during the last write, or
        // were left behind by a full batch, are thus picked up without a new notification.
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping and drained
        // The linger releases the mutex, so producers keep adding to the batch. It ends early on
        // stop, for a waiting flush() or when the batch is full; a linger of zero skips it.
        if (options_.batchLinger.count() > 0) {
            wake_.wait_for(lock, options_.batchLinger, [this] {
                return stopping_ || drainWaiters_ > 0 || queue_.size() >= options_.maxBatchSize;
            });
        }
        // The batch is empty at this point, so the swap takes the whole queue at once and leaves
        // an empty one. With a limit of 2000 and 2500 queued, the loop below moves the oldest 2000
        // and the other 500 wait for the next pass.
        if (queue_.size() <= options_.maxBatchSize) {
            batch.swap(queue_);
        } else {
            for (size_t i = 0; i < options_.maxBatchSize; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        // The mutex is free during the database work, which is what keeps log() from waiting on
        // it.
        lock.unlock();
        const size_t count = batch.size();
        persistBatch(batch);
        batch.clear();
        lock.lock();
        // Entries that could not be built or inserted count as processed too; otherwise a flush()
        // waiting for them could only time out. The size was taken earlier because the batch has
        // been cleared by now.
        processed_ += count;
        drained_.notify_all();
    }
}

void DeviceActivityLogger::persistBatch(std::deque<Pending>& batch) {
    std::unique_ptr<StoreTransaction> transaction;
    if (store_ != nullptr) {
        try {
            transaction = std::make_unique<StoreTransaction>(*store_, StoreTransaction::Mode::Write);
        } catch (const std::exception& e) {
            // Without a transaction each insert still commits on its own.
            NXLOG_WARNING().errorMessage(e.what()).message("DeviceActivityLogger: could not open a batch transaction");
        }
    }
    for (const Pending& pending : batch) {
        // Nothing may escape the writer thread: an entry that cannot be built is logged and dropped.
        try {
            persistLogEntry(pending.rigId, buildEntry(pending.event, pending.wallMicros));
        } catch (const std::exception& e) {
            NXLOG_ERROR().errorMessage(e.what()).message("DeviceActivityLogger::persistLogEntry failed");
        }
    }
    // The commit comes before writerLoop() counts the batch as processed, so a flush() that
    // returns true has seen the commit attempted. An exception leaving the thread function would
    // end the process, so it is caught and logged.
    if (transaction) {
        try {
            transaction->commit();
        } catch (const std::exception& e) {
            NXLOG_ERROR().errorMessage(e.what()).kv("entries", batch.size()).message("DeviceActivityLogger: batch commit failed");
        }
    }
}

void DeviceActivityLogger::persistLogEntry(const std::string& rigId, const ActivityLogEntry& entry) {
    // A false result is logged below, while an exception passes to the handler in persistBatch(),
    // which goes on with the next entry.
    if (repository_.insert(rigId, entry)) {
        written_.fetch_add(1);
        return;
    }
    NXLOG_ERROR().kv("deviceId", entry.getDeviceId()).message("DeviceActivityLogger::persistLogEntry failed");
}

bool DeviceActivityLogger::waitDrained(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    // Whoever waits for the queue cuts the writer's linger short: the batch it would wait for is this one.
    const uint64_t target = enqueued_;
    // Raised before the notification, so that the writer finds it set when it wakes and rechecks
    // its linger condition.
    ++drainWaiters_;
    wake_.notify_all();
    const bool drained = drained_.wait_for(lock, timeout, [&] { return processed_ >= target; });
    --drainWaiters_;
    return drained;
}

bool DeviceActivityLogger::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A timeout of zero does not wait: it just reports whether everything accepted so far has been
    // processed.
    return waitDrained(lock, timeout);
}

void DeviceActivityLogger::stop() {
    {
        std::unique_lock lock(mutex_);
        if (!writer_.joinable()) return;
        // stopping_ is still false during this wait, so the writer works on and new events are
        // still accepted.
        waitDrained(lock, options_.drainTimeout);
        // Set under the same lock that empties the queue, so no log() call can add an event in
        // between. The writer then finds stopping_ set and the queue empty, and leaves its loop.
        stopping_ = true;
        const size_t left = queue_.size();
        if (left > 0) {
            // What is left may include events logged after the wait began, so entries can be
            // dropped here even when the wait itself succeeded.
            dropped_.fetch_add(left);
            queue_.clear();
            lock.unlock();
            NXLOG_WARNING().kv("dropped", left).message("DeviceActivityLogger: activity entries not written at stop");
        }
        wake_.notify_all();
    }
    // The mutex must be released before joining: the writer needs it to finish its current batch
    // and leave the loop, and holding it here would deadlock.
    writer_.join();
}
