#include "runtime/LazyNetworkController.h"

#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/RdmDeviceChain.h"
#include "runtime/KorvSetRuntimeHost.h"

namespace {

RuntimeHandle networkControllerHandle(const KorvSetRuntimeHost& host, bool required) {
    RuntimeHandle handle(host.runtime(), required);
    if (handle && !handle->networkController) {
        if (required) throw KorvSetRuntimeUnavailableError();
        return RuntimeHandle();
    }
    return handle;
}

}  // namespace

#define KORV_FORWARD_OR_THROW(call)                                                                      \
    RuntimeHandle handle = networkControllerHandle(host_, true);                                                \
    return handle->networkController->call

LazyNetworkController::LazyNetworkController(KorvSetRuntimeHost& host) : host_(host) {}

ServerStatusType LazyNetworkController::getServerStatus() const {
    RuntimeHandle handle = networkControllerHandle(host_, false);
    if (handle) return handle->networkController->getServerStatus();
    return host_.state() == KorvSetRuntimeHost::State::Starting ? ServerStatusType::STARTING : ServerStatusType::IDLE;
}

std::vector<UIDevice> LazyNetworkController::getConnectedDevices() const {
    KORV_FORWARD_OR_THROW(getConnectedDevices());
}
std::vector<UIDevice> LazyNetworkController::getDisconnectedDevices() const {
    KORV_FORWARD_OR_THROW(getDisconnectedDevices());
}
std::vector<std::shared_ptr<const UIDevice>> LazyNetworkController::getConnectedDevicePtrs() const {
    KORV_FORWARD_OR_THROW(getConnectedDevicePtrs());
}
std::vector<std::shared_ptr<const UIDevice>> LazyNetworkController::getDisconnectedDevicePtrs() const {
    KORV_FORWARD_OR_THROW(getDisconnectedDevicePtrs());
}
std::shared_ptr<const UIDevice> LazyNetworkController::getDevicePtr(const std::string& deviceId) {
    KORV_FORWARD_OR_THROW(getDevicePtr(deviceId));
}
std::shared_ptr<const UIDevice> LazyNetworkController::getDeviceByStableId(const std::string& stableId) {
    KORV_FORWARD_OR_THROW(getDeviceByStableId(stableId));
}
void LazyNetworkController::removeDevice(const std::string& deviceId) { KORV_FORWARD_OR_THROW(removeDevice(deviceId)); }
void LazyNetworkController::invalidateCachedDeviceData(const std::string& deviceId,
                                                       DeviceCacheInvalidation invalidation) {
    KORV_FORWARD_OR_THROW(invalidateCachedDeviceData(deviceId, invalidation));
}
std::vector<org::openapitools::server::model::HostNetworkInterface> LazyNetworkController::getNetworkInterfaces() const {
    KORV_FORWARD_OR_THROW(getNetworkInterfaces());
}
void LazyNetworkController::refreshNetwork() {
    RuntimeHandle handle = networkControllerHandle(host_, false);
    if (handle) handle->networkController->refreshNetwork();
}
void LazyNetworkController::reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                                           const std::string& requestId) {
    KORV_FORWARD_OR_THROW(reorderDevices(chains, requestId));
}
void LazyNetworkController::rediscoverNetwork() { KORV_FORWARD_OR_THROW(rediscoverNetwork()); }
bool LazyNetworkController::rediscoverNetworkAfter(const std::function<bool()>& storeChange) {
    KORV_FORWARD_OR_THROW(rediscoverNetworkAfter(storeChange));
}
DiscoveryProgress LazyNetworkController::getDiscoveryProgress() const {
    RuntimeHandle handle = networkControllerHandle(host_, false);
    if (!handle) return DiscoveryProgress{};
    return handle->networkController->getDiscoveryProgress();
}

#undef KORV_FORWARD_OR_THROW
