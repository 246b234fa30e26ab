#pragma once
#include "controllers/INetworkController.h"

class KorvSetRuntimeHost;

// INetworkController over the runtime host: forwards to the running bundle's network controller under a
// RuntimeHandle. Without a runtime: getServerStatus() is STARTING while the host starts, else IDLE;
// refreshNetwork() does nothing; getDiscoveryProgress() is the default record; every other call throws
// KorvSetRuntimeUnavailableError. getActivityLogger() is never forwarded (null). Threads: any.
class LazyNetworkController final : public INetworkController {
public:
    explicit LazyNetworkController(KorvSetRuntimeHost& host);
    LazyNetworkController(const LazyNetworkController&) = delete;
    LazyNetworkController& operator=(const LazyNetworkController&) = delete;

    ServerStatusType getServerStatus() const override;
    std::vector<UIDevice> getConnectedDevices() const override;
    std::vector<UIDevice> getDisconnectedDevices() const override;
    std::shared_ptr<const UIDevice> getDevicePtr(const std::string& deviceId) override;
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string& stableId) override;
    void removeDevice(const std::string& deviceId) override;
    void invalidateCachedDeviceData(const std::string& deviceId, DeviceCacheInvalidation invalidation) override;
    std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const override;
    void refreshNetwork() override;
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                        const std::string& requestId) override;
    void rediscoverNetwork() override;
    bool rediscoverNetworkAfter(const std::function<bool()>& storeChange) override;
    DiscoveryProgress getDiscoveryProgress() const override;
    std::vector<std::shared_ptr<const UIDevice>> getConnectedDevicePtrs() const override;
    std::vector<std::shared_ptr<const UIDevice>> getDisconnectedDevicePtrs() const override;

private:
    KorvSetRuntimeHost& host_;
};
