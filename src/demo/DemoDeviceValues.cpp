/*
 * Keeps the changed values of each demo device in a JSON file of its own, so that they outlast a
 * restart. Saved files are first applied to the device configurations; afterwards each device's
 * hook leaves its newest text as pending, and a writer thread turns pending texts into files in
 * batches. The pending texts are guarded by mutex_, the last known file contents and the files
 * themselves by writeMutex_. Where both are needed, writeMutex_ is taken first. Devices are
 * addressed by their position in the scene's list, which stays fixed after construction.
 */
#include "demo/DemoDeviceValues.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <system_error>
#include <utility>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "simulator/ConfigReaders.h"
#include "simulator/ResponderConfig.h"
#include "simulator/ResponderDeviceValues.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "simulator/ResponderPaths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace ks::demo {

namespace device_values {

// The scene device a file was taken from: FNV-1a (64 bits) of its compact JSON, as 16 hex digits.
// Another scene (an edited venue, another device at that id) starts from its own values.
std::string sceneDigest(const json& device) {
    // The JSON library keeps object keys sorted, so reordering keys in the scene does not change
    // the digest, while any changed value does. The cast to uint8_t stops bytes from 0x80 up being
    // sign-extended where char is signed. The buffer holds 16 digits and the terminating zero.
    uint64_t value = 14695981039346656037ull;
    for (const char c : device.dump()) value = (value ^ uint8_t(c)) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The device's Sig-Net session file (the runtime puts it there): the settings a manager saved in it
// go with a reset too.
constexpr const char* kSignetSessionFile = "signet-session.json";

}  // namespace device_values

DemoDeviceValueStore::DemoDeviceValueStore(fs::path stateDirectory, const json& sceneDevices)
    : root_(std::move(stateDirectory)) {
    devices_.reserve(sceneDevices.size());
    for (const json& device : sceneDevices)
        devices_.push_back(Device{device.at("id").get<std::string>(), device_values::sceneDigest(device), std::nullopt, {}});
    // Started last, when the device list is complete: a device without an "id" throws above,
    // before there is a thread to join.
    writer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "demo-values");
        run();
    });
}

DemoDeviceValueStore::~DemoDeviceValueStore() {
    {
        // The flag is set under the mutex, so the writer can't miss it between testing its
        // condition and going to sleep. Once the thread is joined, the last pending texts are
        // written here. The hooks hold a plain pointer to this store and must not be called after
        // this.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
    writer_.join();
    writePending();
}

fs::path DemoDeviceValueStore::fileOf(size_t index) const {
    return root_ / "responders" / devices_.at(index).id / "device-values.json";
}

void DemoDeviceValueStore::ignore(size_t index, const std::string& reason) const {
    NXLOG_WARNING()
        .event("demo.device_values_ignored")
        .kv("device", devices_[index].id)
        .kv("file", fileOf(index).string())
        .message("The saved values of demo device " + devices_[index].id + " are ignored (" + reason +
                 "); it starts with the scene's values");
}

void DemoDeviceValueStore::applySaved(size_t index, ResponderConfig& config) {
    if (index >= devices_.size()) return;
    std::lock_guard writing(writeMutex_);
    Device& device = devices_[index];
    // Cleared before any check, so that after an ignored file the next values are written whatever
    // the file holds.
    device.written.clear();
    const fs::path path = fileOf(index);
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error) return ignore(index, "cannot inspect the file: " + error.message());
    if (!exists) return;
    const auto size = fs::file_size(path, error);
    if (error) return ignore(index, "cannot read the file: " + error.message());
    if (size > kMaxFileBytes) return ignore(index, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
    std::optional<std::string> read = responder::readFileText(path.string());
    if (!read) return ignore(index, "cannot read the file");
    std::string text = std::move(*read);
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into a warning.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return ignore(index, "not a JSON object");
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer() || version->get<int64_t>() != kVersion)
        return ignore(index, "version " + (version == document.end() ? std::string("missing") : version->dump()) +
                                 ", this server reads version " + std::to_string(kVersion));
    const auto scene = document.find("scene");
    if (scene == document.end() || !scene->is_string() || scene->get<std::string>() != device.sceneDigest)
        return ignore(index, "saved for another scene device");
    const auto values = document.find("values");
    if (values == document.end()) return ignore(index, "no values");
    std::ostringstream errors;
    if (!responder::applyDeviceValues(config, *values, errors)) {
        // The trailing line breaks are cut because the reason is placed inside a sentence of the
        // log message.
        std::string reason = errors.str();
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        return ignore(index, reason);
    }
    // Remembering the exact text lets writePending skip a device whose hook reports the values
    // just loaded.
    device.written = std::move(text);
}

std::function<void(const json&)> DemoDeviceValueStore::hookFor(size_t index) {
    // An index outside the scene gives an empty function, which the caller must test for, since
    // calling it throws.
    if (index >= devices_.size()) return {};
    return [this, index](const json& values) {
        std::string text =
            json{{"version", kVersion}, {"scene", devices_[index].sceneDigest}, {"values", values}}.dump(2) + "\n";
        {
            // Only the newest text is kept: three renames before the writer wakes leave one
            // pending text, the third. The text is built before the lock is taken, and no file is
            // touched on the caller's thread.
            std::lock_guard lock(mutex_);
            devices_[index].pending = std::move(text);
            anyPending_ = true;
        }
        condition_.notify_all();
    };
}

void DemoDeviceValueStore::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The delay that follows ends early only for stopping_, so it runs from the first change
        // and a steady stream of changes can't put off the write.
        condition_.wait(lock, [this] { return stopping_ || anyPending_; });
        if (stopping_) return;  // the destructor writes what is left
        // Changes that come in a burst (a console renaming a rig) go in one batch.
        condition_.wait_for(lock, kWriteDelay, [this] { return stopping_; });
        if (stopping_) return;
        // writePending locks mutex_ itself, after writeMutex_; calling it with mutex_ held would
        // deadlock. It also lets hooks go on queuing during the file work.
        lock.unlock();
        writePending();
        lock.lock();
    }
}

void DemoDeviceValueStore::writePending() {
    std::lock_guard writing(writeMutex_);
    std::vector<std::pair<size_t, std::string>> batch;
    {
        // The texts are moved out under the lock and written after it is released. A change
        // arriving meanwhile sets anyPending_ again and goes into the next batch.
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i].pending) {
                batch.emplace_back(i, std::move(*devices_[i].pending));
                devices_[i].pending.reset();
            }
        anyPending_ = false;
    }
    size_t failed = 0;
    std::string firstFailure;
    for (auto& [index, text] : batch) {
        // A value changed and changed back before the write gives the same text as the file, which
        // then stays untouched.
        if (text == devices_[index].written) continue;
        const std::string failure = ResponderSavedSettings::replaceFileFailure(fileOf(index).string(), text);
        if (!failure.empty()) {
            // One warning stands for the whole batch: with three failed devices it gives the count
            // 3 and the first reason. A failed device keeps its old written text, so the same
            // values reported again are tried again.
            if (failed++ == 0) firstFailure = failure;
            continue;
        }
        devices_[index].written = std::move(text);
    }
    uint64_t suppressed = 0;
    if (failed != 0 &&
        writeWarnings_.allow(0, NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(), &suppressed)) {
        NXLOG_WARNING()
            .event("demo.device_values_not_saved")
            .kv("devices", static_cast<uint64_t>(failed))
            .kv("suppressed", suppressed)
            .message("Could not keep the values of " + std::to_string(failed) +
                     " demo device(s) for the next start: " + firstFailure);
    }
}

// Writes on the caller's thread without the writer's delay; if a batch is under way, it first
// waits for that to finish.
void DemoDeviceValueStore::flush() { writePending(); }

void DemoDeviceValueStore::forgetAll() {
    // Held to the end, so a batch already taken by the writer is finished before the files are
    // removed and can't bring one back afterwards.
    std::lock_guard writing(writeMutex_);
    {
        std::lock_guard lock(mutex_);
        for (Device& device : devices_) device.pending.reset();
        anyPending_ = false;
    }
    for (size_t i = 0; i < devices_.size(); ++i) {
        std::error_code ignored;
        fs::remove(fileOf(i), ignored);
        // Without this, values equal to those before the reset would count as already written, and
        // the removed file would not be created again.
        devices_[i].written.clear();
        const fs::path session = root_ / "responders" / devices_[i].id / device_values::kSignetSessionFile;
        if (!ResponderIntegrationFiles::forgetSignetConfiguration(session.string())) {
            NXLOG_WARNING()
                .event("demo.device_values_not_reset")
                .kv("device", devices_[i].id)
                .message("Could not drop the Sig-Net settings saved in " + session.string());
        }
    }
}

}  // namespace ks::demo
