#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rest/UIDevice.h"

class IDeviceRepository;
class PeriodicTask;
struct DeviceListSnapshot;

// Writes the open rig's devices to the devices table a few seconds after they change (a rename, a new
// address, a new personality), so that a crash loses at most that window instead of everything since
// the last server-state save.
//
// It looks at the network controller's published device lists (connected and disconnected) on a thread
// of its own every `checkInterval`. A device counts as changed when what is stored of it differs from
// what was last written, live state left aside (connection and protocol state, last seen and polled,
// identify, sensor readings, updates in flight): a device seen every second is not written every second.
// Changes are written together, once the lists have been quiet for `quiet`, and at the latest `maxDelay`
// after the first unwritten change. The devices present at start() count as written (they were read from
// the table, or are being restored), so nothing is rewritten at start. A failed write is retried after
// `retryDelay`.
//
// Threads: the saver's own thread (PeriodicTask) reads the lists (their snapshot mutex only) and writes
// through the repository (the store lock), never the tick thread. forgetWritten() may be called from any
// thread (the rediscovery, under the network mutex): state_ is a leaf taken for bookkeeping only, never
// while the lists are read or the repository writes. Time: the monotonic reading of the process time source.
class DeviceRecordSaver {
public:
    struct Timing {
        std::chrono::milliseconds checkInterval{1000};
        std::chrono::milliseconds quiet{2000};
        std::chrono::milliseconds maxDelay{5000};
        std::chrono::milliseconds retryDelay{30000};
    };
    using ListSource = std::function<std::shared_ptr<const DeviceListSnapshot>()>;

    // `repository` and `source` must outlive the saver; `rigId` is the open rig the devices belong to.
    DeviceRecordSaver(std::unique_ptr<IDeviceRepository> repository, std::string rigId, ListSource source,
                      Timing timing);
    DeviceRecordSaver(std::unique_ptr<IDeviceRepository> repository, std::string rigId, ListSource source);
    // stop().
    ~DeviceRecordSaver();
    DeviceRecordSaver(const DeviceRecordSaver&) = delete;
    DeviceRecordSaver& operator=(const DeviceRecordSaver&) = delete;

    // A device of the lists that is never written (the server's own); set before start().
    void skipDevice(std::string id) { skippedId_ = std::move(id); }
    // Takes the current lists as written (adoptCurrentLists), then starts the thread.
    void start();
    // The devices listed now count as written.
    void adoptCurrentLists();
    // Ends the thread, then writes what is still unwritten. Idempotent.
    void stop();
    // Every device counts as unwritten again (the registry was emptied and the table rows may be marked
    // deleted: a device that comes back is written whatever it looks like).
    void forgetWritten();
    // For a reset or clear of the rig's rows: waits for a write in progress, drops every unwritten change
    // and writes nothing until releaseWrites(), so that no row the store change removes or marks deleted is
    // written back from the lists that still hold it. Call it before the store change, never under the
    // network mutex (it waits for the store lock through the write in progress).
    void holdWrites();
    // Writes again; a device listed from now on is written whatever it looks like (as after forgetWritten).
    void releaseWrites();

    // One look at the lists at monotonic time `now`, writing when due (the thread's pass; public for tests).
    void checkOnce(std::chrono::microseconds now);
    // Writes what is unwritten now, due or not.
    void flush();
    std::size_t unwrittenCount() const;
    // How many devices the looks visited: a look at lists of the same devices in the same places as the
    // look before visits only the versions it did not see then.
    std::uint64_t visits() const;

    // What is kept of a device: a copy without its live state.
    static UIDevice storedForm(const UIDevice& device);

    // The vectors storedForm works on, kept between calls so that a look copies into storage it already has.
    struct FormBuffers {
        std::vector<org::openapitools::server::model::ProtocolStatus> protocols;
        std::vector<org::openapitools::server::model::Sensor> sensors;
    };
    // storedForm(device) assigned to `form`, reusing the storage of `form` and `buffers`.
    static void assignStoredForm(const UIDevice& device, UIDevice& form, FormBuffers& buffers);

private:
    // The device skipDevice named.
    bool skipped(const UIDevice& device) const { return !skippedId_.empty() && device.idView() == skippedId_; }
    struct Entry {
        // The published version last looked at (the lists hand out immutable devices).
        std::shared_ptr<const UIDevice> seen;
        // The stored form as last written, or as found at start.
        std::optional<UIDevice> written;
        // A version not written yet, and its stored form.
        std::shared_ptr<const UIDevice> unwritten;
        std::optional<UIDevice> unwrittenForm;
        // The look that last found it in the lists.
        std::uint64_t listedAt = 0;
    };
    // Notes the changes in the current lists.
    void look(std::chrono::microseconds now);
    // Writes `due` devices; true when the repository took them.
    bool write(std::map<std::string, std::shared_ptr<const UIDevice>> due);
    void writeUnwritten(std::chrono::microseconds now, bool force);

    std::unique_ptr<IDeviceRepository> repository_;
    const std::string rigId_;
    std::string skippedId_;
    ListSource source_;
    const Timing timing_;

    // Held across one pass (look and write): holdWrites() waits for a pass in progress.
    std::mutex passMutex_;
    // Guards `held_`, `entries_` and `looks_`; taken after `passMutex_`; the store is written without it.
    mutable std::mutex stateMutex_;
    bool held_ = false;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t looks_ = 0;
    // The lists the last look saw, and how many devices the looks visited.
    std::shared_ptr<const DeviceListSnapshot> lookedAt_;
    std::uint64_t visits_ = 0;
    // look()'s working copy of a changed device's stored form, reused from look to look.
    UIDevice form_;
    FormBuffers formBuffers_;
    // Bumped by forgetWritten(): a write begun before it marks nothing as written.
    std::uint64_t epoch_ = 0;
    std::optional<std::chrono::microseconds> firstUnwrittenAt_;
    std::optional<std::chrono::microseconds> lastChangeAt_;
    std::optional<std::chrono::microseconds> retryAt_;

    std::unique_ptr<PeriodicTask> task_;
};
