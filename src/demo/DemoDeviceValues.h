#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/WarningThrottle.h"

struct ResponderConfig;

namespace ks::demo {

// The values users set on the venue's simulated devices (names, port universes, RDM labels, start
// addresses and personalities: responder/ResponderDeviceValues.h), kept across a restart of the demo
// server as a real device keeps them. One file per scene device, `<root>/responders/<id>/device-values.json`:
// {"version": 1, "scene": the digest of the scene device it was taken from, "values": {…}}, written
// (temporary file, sync, rename) at most kWriteDelay after a change, by a thread of its own, so a device
// only hands over its values. A reset of the venue re-seeds: forgetAll removes every file (and the
// settings a Sig-Net manager left in the device's session file) before the fleet starts again.
//
// Bounds: one pending entry and one last-written text per scene device (the newest values replace the
// older ones); a file above kMaxFileBytes is not read.
//
// Threads: applySaved, flush and forgetAll on the runtime's fleet threads; the hooks on the devices'
// ticking threads; the writer. `mutex_` guards the pending entries (held only to swap them), `writeMutex_`
// one batch of writes, or a forgetAll, at a time (taken first).
class DemoDeviceValueStore {
public:
    static constexpr int kVersion = 1;
    static constexpr std::chrono::milliseconds kWriteDelay{500};
    static constexpr size_t kMaxFileBytes = 1 << 20;

    // `sceneDevices`: the scene's "devices" array, in order (a device's index is its place there).
    DemoDeviceValueStore(std::filesystem::path stateDirectory, const nlohmann::json& sceneDevices);
    // Writes what is pending, then ends the writer.
    ~DemoDeviceValueStore();
    DemoDeviceValueStore(const DemoDeviceValueStore&) = delete;
    DemoDeviceValueStore& operator=(const DemoDeviceValueStore&) = delete;

    // Before device `index` is built: its saved values onto `config`. A file that cannot be read, of
    // another version, saved for another scene device, or with a value the device cannot take is logged
    // ("demo.device_values_ignored") and passed over: the device starts with the scene's values.
    void applySaved(size_t index, ResponderConfig& config);
    // The device's ResponderPlatform::deviceValuesHook: keeps its newest values for the writer.
    std::function<void(const nlohmann::json&)> hookFor(size_t index);
    // Writes what is pending now, on the caller's thread (the fleet stopped: nothing is lost).
    void flush();
    // Drops what is pending and every device's kept values: the next start is the scene's.
    void forgetAll();
    std::filesystem::path fileOf(size_t index) const;

private:
    struct Device {
        std::string id;
        std::string sceneDigest;
        std::optional<std::string> pending;  // the document to write
        std::string written;                 // the text the file holds, as far as this store knows
    };
    void run();
    void writePending();
    void ignore(size_t index, const std::string& reason) const;

    std::filesystem::path root_;
    std::vector<Device> devices_;
    // One batch of writes, a flush or a forget at a time; taken before `mutex_`, never with a device lock.
    std::mutex writeMutex_;
    // Guards the pending entries and the flags below (held only to leave or swap them); taken after
    // `writeMutex_` when both are held, never with a device lock.
    std::mutex mutex_;
    std::condition_variable condition_;
    bool anyPending_ = false;
    bool stopping_ = false;
    WarningThrottle writeWarnings_{60'000'000, 1};
    std::thread writer_;
};

}  // namespace ks::demo
