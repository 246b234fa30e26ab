#include "runtime/LazyNetworkManagers.h"

#include "runtime/KorvSetRuntimeHost.h"

namespace {

// A handle on the running bundle whose network managers exist, or an empty one.
RuntimeHandle managersHandle(const KorvSetRuntimeHost& host, bool required) {
    RuntimeHandle handle(host.runtime(), required);
    if (handle && !handle->networkManagers) {
        if (required) throw KorvSetRuntimeUnavailableError();
        return RuntimeHandle();
    }
    return handle;
}

}  // namespace

// Forwards one call under a required handle: throws KorvSetRuntimeUnavailableError without a runtime.
#define KORV_FORWARD_OR_THROW(call)                                                                      \
    RuntimeHandle handle = managersHandle(host_, true);                                                  \
    return handle->networkManagers->call

// Forwards one call under a handle that is not required: `fallback` without a runtime.
#define KORV_FORWARD_OR(fallback, call)                                                                  \
    RuntimeHandle handle = managersHandle(host_, false);                                                 \
    if (!handle) return fallback;                                                                        \
    return handle->networkManagers->call

LazyNetworkManagers::LazyNetworkManagers(KorvSetRuntimeHost& host) : host_(host) {}

TickLock LazyNetworkManagers::lockTickExecution() {
    auto handle = std::make_shared<RuntimeHandle>(managersHandle(host_, true));
    TickLock lock = (*handle)->networkManagers->lockTickExecution();
    lock.keepAlive(std::move(handle));
    return lock;
}

TickMutex& LazyNetworkManagers::tickMutex() { throw KorvSetRuntimeUnavailableError(); }

INetworkManagers& LazyNetworkManagers::target() const {
    auto services = host_.requireRuntime();
    if (!services->networkManagers) throw KorvSetRuntimeUnavailableError();
    return *services->networkManagers;
}

UnifiedDeviceManager* LazyNetworkManagers::unifiedDeviceManager() { return target().unifiedDeviceManager(); }
kaldor::IKaldorManager* LazyNetworkManagers::kaldorManager() { return target().kaldorManager(); }
RdmControllerManager* LazyNetworkManagers::rdmManager() { return target().rdmManager(); }
ArtNetRemoteDeviceManager* LazyNetworkManagers::artNetRemoteDeviceManager() {
    return target().artNetRemoteDeviceManager();
}
RdmDeviceInfoManager* LazyNetworkManagers::rdmDeviceInfoManager() { return target().rdmDeviceInfoManager(); }
NX::LLRP::LlrpDeviceManager* LazyNetworkManagers::llrpDeviceManager() { return target().llrpDeviceManager(); }
NX::LLRP::LlrpUnifiedDeviceBridge* LazyNetworkManagers::llrpBridge() { return target().llrpBridge(); }

void LazyNetworkManagers::refreshKaldorDevices(const std::string& requestContext) {
    KORV_FORWARD_OR_THROW(refreshKaldorDevices(requestContext));
}
ProtocolMode LazyNetworkManagers::protocolMode(Protocol protocol) { KORV_FORWARD_OR_THROW(protocolMode(protocol)); }
void LazyNetworkManagers::setProtocolMode(Protocol protocol, ProtocolMode mode) {
    KORV_FORWARD_OR_THROW(setProtocolMode(protocol, mode));
}
void LazyNetworkManagers::configureSignetDiscovery(const NXSignetDiscoveryConfig& config) {
    KORV_FORWARD_OR_THROW(configureSignetDiscovery(config));
}
bool LazyNetworkManagers::sendSignetSet(const NXSignetSetRequest&, NXSignetSetCompletion) {
    return false;
}
void LazyNetworkManagers::startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) {
    KORV_FORWARD_OR_THROW(startDiscoveryWindow(length, promotePassive));
}
void LazyNetworkManagers::stopDiscoveryWindow() { KORV_FORWARD_OR_THROW(stopDiscoveryWindow()); }
bool LazyNetworkManagers::isDiscoveryWindowOpen() { KORV_FORWARD_OR(false, isDiscoveryWindowOpen()); }
bool LazyNetworkManagers::isKaldorEnabled() { KORV_FORWARD_OR(false, isKaldorEnabled()); }
bool LazyNetworkManagers::isPausedForReset() { KORV_FORWARD_OR(false, isPausedForReset()); }
void LazyNetworkManagers::setKaldorEnabled(bool enabled) { KORV_FORWARD_OR_THROW(setKaldorEnabled(enabled)); }
void LazyNetworkManagers::clearPollers() { KORV_FORWARD_OR_THROW(clearPollers()); }
void LazyNetworkManagers::pauseForReset() { KORV_FORWARD_OR_THROW(pauseForReset()); }
void LazyNetworkManagers::resumeAfterReset() { KORV_FORWARD_OR_THROW(resumeAfterReset()); }
void LazyNetworkManagers::resumePollersAfterReset() { KORV_FORWARD_OR_THROW(resumePollersAfterReset()); }
void LazyNetworkManagers::setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) {
    KORV_FORWARD_OR_THROW(setSensorValuePollingInterval(interval));
}
void LazyNetworkManagers::setSensorPollingAllowedInPassiveTransport(bool allowed) {
    KORV_FORWARD_OR_THROW(setSensorPollingAllowedInPassiveTransport(allowed));
}
void LazyNetworkManagers::requestSensorValueRefresh(const RdmUid& uid, bool overridePassive) {
    KORV_FORWARD_OR_THROW(requestSensorValueRefresh(uid, overridePassive));
}
bool LazyNetworkManagers::sendArtPoll(const IPv4& node, const std::string& requestId) {
    KORV_FORWARD_OR_THROW(sendArtPoll(node, requestId));
}
bool LazyNetworkManagers::sendRdmPacket(const ResolvedDevice& device, std::vector<char> packet) {
    KORV_FORWARD_OR_THROW(sendRdmPacket(device, std::move(packet)));
}
std::vector<SensorTimelineSample> LazyNetworkManagers::getSensorTimeline(const RdmUid& uid, uint8_t sensor) {
    KORV_FORWARD_OR_THROW(getSensorTimeline(uid, sensor));
}
std::optional<bool> LazyNetworkManagers::hasRdmFieldSettled(const RdmUid& uid, rdm::RDMParameterID pid,
                                                            std::optional<uint32_t> index) {
    KORV_FORWARD_OR_THROW(hasRdmFieldSettled(uid, pid, index));
}

#undef KORV_FORWARD_OR_THROW
#undef KORV_FORWARD_OR

// ---- stored callbacks --------------------------------------------------------------------------------

void LazyNetworkManagers::installDiscoveryWindowFinishedCallback(INetworkManagers& target) {
    std::function<void()> services;
    std::function<void()> runtime;
    {
        const std::lock_guard lock(callbacksMutex_);
        services = discoveryWindowFinishedCallback_;
        runtime = runtimeDiscoveryWindowFinishedCallback_;
    }
    target.setDiscoveryWindowFinishedCallback([services = std::move(services), runtime = std::move(runtime)] {
        if (services) services();
        if (runtime) runtime();
    });
}

void LazyNetworkManagers::setDiscoveryWindowFinishedCallback(std::function<void()> callback) {
    {
        const std::lock_guard lock(callbacksMutex_);
        discoveryWindowFinishedCallback_ = std::move(callback);
    }
    RuntimeHandle handle = managersHandle(host_, false);
    if (handle) installDiscoveryWindowFinishedCallback(*handle->networkManagers);
}

void LazyNetworkManagers::setRuntimeDiscoveryWindowFinishedCallback(std::function<void()> callback) {
    {
        const std::lock_guard lock(callbacksMutex_);
        runtimeDiscoveryWindowFinishedCallback_ = std::move(callback);
    }
    RuntimeHandle handle = managersHandle(host_, false);
    if (handle) installDiscoveryWindowFinishedCallback(*handle->networkManagers);
}

void LazyNetworkManagers::setBindingFailureCallback(BindingFailureCallback callback) {
    {
        const std::lock_guard lock(callbacksMutex_);
        bindingFailureCallback_ = std::move(callback);
    }
    RuntimeHandle handle = managersHandle(host_, false);
    if (!handle) return;
    BindingFailureCallback copy;
    {
        const std::lock_guard lock(callbacksMutex_);
        copy = bindingFailureCallback_;
    }
    handle->networkManagers->setBindingFailureCallback(std::move(copy));
}

void LazyNetworkManagers::setBindingRestoredCallback(BindingRestoredCallback callback) {
    {
        const std::lock_guard lock(callbacksMutex_);
        bindingRestoredCallback_ = std::move(callback);
    }
    RuntimeHandle handle = managersHandle(host_, false);
    if (!handle) return;
    BindingRestoredCallback copy;
    {
        const std::lock_guard lock(callbacksMutex_);
        copy = bindingRestoredCallback_;
    }
    handle->networkManagers->setBindingRestoredCallback(std::move(copy));
}

void LazyNetworkManagers::setPortConflictCallback(PortConflictCallback callback) {
    {
        const std::lock_guard lock(callbacksMutex_);
        portConflictCallback_ = std::move(callback);
    }
    RuntimeHandle handle = managersHandle(host_, false);
    if (!handle) return;
    PortConflictCallback copy;
    {
        const std::lock_guard lock(callbacksMutex_);
        copy = portConflictCallback_;
    }
    handle->networkManagers->setPortConflictCallback(std::move(copy));
}

void LazyNetworkManagers::addRdmResponseCallback(RdmResponseCallback callback) {
    std::uint64_t applied;
    {
        // Appending and reading the applied generation in one step: either applyCallbacksIfReady's copy
        // holds this callback (and `applied` is older than the runtime), or it does not (and `applied` is
        // the runtime's generation, so it is installed below). Never both, never neither.
        const std::lock_guard lock(callbacksMutex_);
        rdmResponseCallbacks_.push_back(callback);
        applied = appliedGeneration_;
    }
    RuntimeHandle handle = managersHandle(host_, false);
    if (!handle) return;
    // While the handle lives the bundle cannot be replaced, so the generation read is this bundle's.
    if (host_.generation() != applied) return;
    handle->networkManagers->addRdmResponseCallback(std::move(callback));
}

void LazyNetworkManagers::applyCallbacksIfReady() {
    RuntimeHandle handle = managersHandle(host_, false);
    if (!handle) return;
    const std::uint64_t generation = host_.generation();
    std::vector<RdmResponseCallback> rdmCallbacks;
    bool discovery = false;
    BindingFailureCallback bindingFailure;
    BindingRestoredCallback bindingRestored;
    PortConflictCallback portConflict;
    {
        const std::lock_guard lock(callbacksMutex_);
        if (generation == appliedGeneration_) return;
        rdmCallbacks = rdmResponseCallbacks_;
        discovery = discoveryWindowFinishedCallback_ || runtimeDiscoveryWindowFinishedCallback_;
        bindingFailure = bindingFailureCallback_;
        bindingRestored = bindingRestoredCallback_;
        portConflict = portConflictCallback_;
        appliedGeneration_ = generation;
    }
    INetworkManagers& target = *handle->networkManagers;
    if (discovery) installDiscoveryWindowFinishedCallback(target);
    if (bindingFailure) target.setBindingFailureCallback(std::move(bindingFailure));
    if (bindingRestored) target.setBindingRestoredCallback(std::move(bindingRestored));
    if (portConflict) target.setPortConflictCallback(std::move(portConflict));
    for (auto& callback : rdmCallbacks) target.addRdmResponseCallback(std::move(callback));
}
