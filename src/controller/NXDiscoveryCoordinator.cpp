/*
 * Turns the configured modes and the state of the discovery window into one mode per protocol and
 * pushes it to the managers. Configured modes are never overwritten by a window, so ending one
 * only means clearing its state and pushing again. The methods that push follow one pattern:
 * change or read the state under stateMutex_, release it, then call the managers with the copied
 * result.
 */
#include "controller/NXDiscoveryCoordinator.h"

#include <algorithm>
#include <vector>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

NXDiscoveryCoordinator::NXDiscoveryCoordinator(const NXSystemTimeInterface* time) : time_(time) {}

const char* NXDiscoveryCoordinator::modeName(ProtocolMode mode) {
    switch (mode) {
    case ProtocolMode::Active:
        return "active";
    case ProtocolMode::Passive:
        return "passive";
    case ProtocolMode::Disabled:
        return "disabled";
    }
    return "unknown";
}

ControllerClock::time_point NXDiscoveryCoordinator::now() const {
    return time_ ? ControllerClock::now(*time_) : ControllerClock::now();
}

// The caller holds stateMutex_. A protocol configured passive resolves to active during a
// promoting window and stays passive during one opened without promotion.
ProtocolMode NXDiscoveryCoordinator::resolvedModeLocked(Protocol protocol) const {
    auto it = configuredModes_.find(protocol);
    const ProtocolMode configured = it == configuredModes_.end() ? ProtocolMode::Active : it->second;
    if (configured == ProtocolMode::Disabled)
        return ProtocolMode::Disabled;  // a window never re-enables a disabled protocol
    if (windowDeadline_ && promotePassive_)
        return ProtocolMode::Active;
    return configured;
}

void NXDiscoveryCoordinator::registerProtocolManager(Protocol protocol, IProtocolManager* manager) {
    if (manager == nullptr)
        return;
    // The manager is asked before the lock is taken, because managers are not called under
    // stateMutex_.
    const ProtocolMode current = manager->mode();
    {
        std::lock_guard lock(stateMutex_);
        managers_[protocol] = manager;
        configuredModes_[protocol] = current;
    }
    updateMode(protocol);
}

void NXDiscoveryCoordinator::setProtocolMode(Protocol protocol, ProtocolMode mode) {
    {
        std::lock_guard lock(stateMutex_);
        configuredModes_[protocol] = mode;
    }
    updateMode(protocol);
}

// Pointer and mode are copied under the lock and used after it, so the manager must outlive its
// registration here.
void NXDiscoveryCoordinator::updateMode(Protocol protocol) {
    IProtocolManager* manager = nullptr;
    ProtocolMode mode = ProtocolMode::Active;
    {
        std::lock_guard lock(stateMutex_);
        auto it = managers_.find(protocol);
        if (it == managers_.end())
            return;
        manager = it->second;
        mode = resolvedModeLocked(protocol);
    }
    manager->setMode(mode);
    NXLOG_DEBUG()
        .event("controller.discovery.protocol_mode_change")
        .kv("protocol", manager->getProtocolName())
        .kv("mode", modeName(mode))
        .message("");
}

// Resolves all modes under a single lock, so every push reflects the same window state even if
// that state changes while the managers are being called.
void NXDiscoveryCoordinator::pushAll() {
    std::vector<Push> pushes;
    {
        std::lock_guard lock(stateMutex_);
        pushes.reserve(managers_.size());
        for (const auto& [protocol, manager] : managers_)
            pushes.push_back({manager, resolvedModeLocked(protocol)});
    }
    for (const Push& push : pushes)
        push.manager->setMode(push.mode);
}

void NXDiscoveryCoordinator::updateModes() { pushAll(); }

// Asks the manager itself, so the answer can differ from resolvedMode if the manager's mode was
// changed elsewhere.
ProtocolMode NXDiscoveryCoordinator::protocolMode(Protocol protocol) const {
    IProtocolManager* manager = protocolManager(protocol);
    return manager ? manager->mode() : ProtocolMode::Active;
}

ProtocolMode NXDiscoveryCoordinator::configuredMode(Protocol protocol) const {
    std::lock_guard lock(stateMutex_);
    auto it = configuredModes_.find(protocol);
    return it == configuredModes_.end() ? ProtocolMode::Active : it->second;
}

ProtocolMode NXDiscoveryCoordinator::resolvedMode(Protocol protocol) const {
    std::lock_guard lock(stateMutex_);
    return resolvedModeLocked(protocol);
}

IProtocolManager* NXDiscoveryCoordinator::protocolManager(Protocol protocol) const {
    std::lock_guard lock(stateMutex_);
    auto it = managers_.find(protocol);
    return it == managers_.end() ? nullptr : it->second;
}

std::optional<ControllerClock::time_point> NXDiscoveryCoordinator::windowDeadline() const {
    std::lock_guard lock(stateMutex_);
    return windowDeadline_;
}

void NXDiscoveryCoordinator::startDiscoveryWindow(std::chrono::nanoseconds duration, bool promotePassive) {
    NXLOG_INFO()
        .event("controller.discovery.all_active_start")
        .kv("durationS", int64_t(std::chrono::duration_cast<std::chrono::seconds>(duration).count()))
        .kv("promotePassive", promotePassive)
        .message("");
    const auto start = now();
    {
        std::lock_guard lock(stateMutex_);
        // A duration beyond the clock's range keeps the window open "forever" instead of wrapping.
        const auto room = ControllerClock::time_point::max() - start;
        // A negative duration counts as zero: with a start at 100 s, 10 s gives a deadline of 110
        // s, while -5 s gives 100 s and the next tick at or after that ends the window.
        windowDeadline_ = duration >= room ? ControllerClock::time_point::max() : start + std::max(duration, {});
        promotePassive_ = promotePassive;
        windowOpen_.store(true, std::memory_order_release);
    }
    pushAll();
}

// The caller holds stateMutex_. The atomic flag mirrors windowDeadline_ for discoveryWindowOpen(),
// which reads it without the lock, so both must change together.
void NXDiscoveryCoordinator::closeWindowLocked() {
    windowDeadline_.reset();
    promotePassive_ = false;
    windowOpen_.store(false, std::memory_order_release);
}

bool NXDiscoveryCoordinator::stopDiscoveryWindow() {
    {
        std::lock_guard lock(stateMutex_);
        if (!windowDeadline_)
            return false;
        closeWindowLocked();
    }
    NXLogging::logPlain(NXLogging::LogLevel::info,
                        "NXDiscoveryCoordinator: discovery window interrupted, restoring configured protocol modes");
    // The window is already cleared here, so each protocol resolves to its configured mode.
    pushAll();
    return true;
}

bool NXDiscoveryCoordinator::tick(ControllerClock::time_point now) {
    {
        std::lock_guard lock(stateMutex_);
        // The deadline is checked and cleared under one lock, so a window is reported as ended
        // once, either here or by stopDiscoveryWindow().
        if (!windowDeadline_ || now < *windowDeadline_)
            return false;
        closeWindowLocked();
    }
    NXLOG_INFO().event("controller.discovery.all_active_end").message("");
    pushAll();
    return true;
}

void NXDiscoveryCoordinator::setDiscoveryWindowFinishedCallback(FinishedCallback callback) {
    // Destroying the old callback can run destructors of captured objects. If one of them called
    // back into this method under the non-recursive mutex, it would deadlock.
    FinishedCallback previous;
    {
        std::lock_guard lock(callbackMutex_);
        previous = std::exchange(windowFinishedCallback_, std::move(callback));
    }
    // `previous` (and whatever it captured) is destroyed here, outside the mutex.
}

// Working on a copy lets the callback replace or clear itself while it runs.
void NXDiscoveryCoordinator::runWindowFinishedCallback() const {
    FinishedCallback callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = windowFinishedCallback_;
    }
    if (callback)
        callback();
}
