#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "controller/ControllerClock.h"
#include "devicemodel/IProtocolManager.h"
#include "devicemodel/UnifiedDevice.h"

class NXSystemTimeInterface;

// Decides the discovery mode every protocol manager of the controller runs in. For each unified-device
// protocol it keeps the manager that serves it and the mode the user configured, resolves the mode in
// force and pushes it with IProtocolManager::setMode (on every resolution, also when it is unchanged).
//
// On top of the configured modes runs one timed discovery window. While a window started with
// `promotePassive` is open, every protocol that is not configured disabled is driven active; when the
// window ends (its deadline reached in tick(), or stopDiscoveryWindow()) the configured modes are
// restored.
//
// The end of a window is reported, not acted on: tick() and stopDiscoveryWindow() return true when a
// window ended, and the caller runs runWindowFinishedCallback() after releasing the tick mutex, so the
// finished callback never runs under the controller's lock and may call controller operations.
//
// Threads and locks: the mutating calls (register, setProtocolMode, start/stop, tick) are made under the
// controller's tick mutex (registration before the tick thread starts); the queries may come from any
// thread. A private state mutex (a leaf) guards the maps and the window; managers are called after it
// is released. The finished callback has its own mutex: it may be replaced from any thread at any time
// (the rig runtime replaces it at every discovery start); it is copied under that mutex and the copy is
// called outside it.
class NXDiscoveryCoordinator {
public:
    using Protocol = UnifiedDevice::Protocol;
    using FinishedCallback = std::function<void()>;

    // `time`: where the window's start reads "now"; null reads the process time source on every start.
    explicit NXDiscoveryCoordinator(const NXSystemTimeInterface* time = nullptr);
    NXDiscoveryCoordinator(const NXDiscoveryCoordinator&) = delete;
    NXDiscoveryCoordinator& operator=(const NXDiscoveryCoordinator&) = delete;
    // Never calls into the managers.
    ~NXDiscoveryCoordinator() = default;

    // Stores `manager` for `protocol` (replacing an earlier one; null is ignored), takes the manager's
    // current mode as the configured mode and pushes the resolved mode.
    void registerProtocolManager(Protocol protocol, IProtocolManager* manager);
    // Stores the configured mode (also for a protocol without a manager) and pushes the resolved mode.
    void setProtocolMode(Protocol protocol, ProtocolMode mode);
    // Pushes the resolved mode of one protocol and logs "controller.discovery.protocol_mode_change";
    // nothing without a manager.
    void updateMode(Protocol protocol);
    // Pushes the resolved mode of every registered manager in ascending protocol order; logs nothing.
    void updateModes();

    // The mode the registered manager reports; active without a manager.
    ProtocolMode protocolMode(Protocol protocol) const;
    // The configured mode; active when none was stored.
    ProtocolMode configuredMode(Protocol protocol) const;
    // Disabled when configured disabled; active while a promoting window is open; else configured.
    ProtocolMode resolvedMode(Protocol protocol) const;
    IProtocolManager* protocolManager(Protocol protocol) const;

    // Opens (or re-arms, without ending the earlier one) the window until now + `duration`.
    void startDiscoveryWindow(std::chrono::nanoseconds duration, bool promotePassive);
    // Closes an open window and restores the configured modes. True when a window was open: the caller
    // then runs runWindowFinishedCallback() once it released the tick mutex. False (and nothing done,
    // nothing logged) when no window was open.
    [[nodiscard]] bool stopDiscoveryWindow();
    // Ends the window when `now` reached its deadline (equal counts). True when it ended (the caller
    // then runs runWindowFinishedCallback() outside the tick mutex).
    [[nodiscard]] bool tick(ControllerClock::time_point now);
    bool discoveryWindowOpen() const { return windowOpen_.load(std::memory_order_acquire); }
    // The deadline of the open window.
    std::optional<ControllerClock::time_point> windowDeadline() const;

    // Replaces the stored callback (an empty function clears it). Any thread; takes no controller lock.
    void setDiscoveryWindowFinishedCallback(FinishedCallback callback);
    // Calls a copy of the stored callback, if any, on the calling thread. Must not be called with the
    // tick mutex held. The callback stays stored and runs again at the end of every later window.
    void runWindowFinishedCallback() const;

    static const char* modeName(ProtocolMode mode);

private:
    struct Push {
        IProtocolManager* manager;
        ProtocolMode mode;
    };
    ProtocolMode resolvedModeLocked(Protocol protocol) const;
    ControllerClock::time_point now() const;
    void closeWindowLocked();
    void pushAll();

    const NXSystemTimeInterface* time_;

    // Guards the maps, the modes and the window. A leaf, taken with or without the tick mutex; released
    // before any protocol manager is called or a log line is written.
    mutable std::mutex stateMutex_;
    std::map<Protocol, IProtocolManager*> managers_;
    std::map<Protocol, ProtocolMode> configuredModes_;
    std::optional<ControllerClock::time_point> windowDeadline_;
    bool promotePassive_ = false;
    std::atomic<bool> windowOpen_{false};

    // Guards the window-finished callback only: a leaf, never held with stateMutex_; the callback is
    // copied under it and called outside it.
    mutable std::mutex callbackMutex_;
    FinishedCallback windowFinishedCallback_;
};
