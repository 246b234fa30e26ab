#pragma once
// A network controller and a live-data source with nothing behind them: what an HTTP server over fake
// services (the harness, the HTTP benchmarks) is built over; fakes that record calls derive from it.
#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/RdmDeviceChain.h"

#include <memory>
#include <string>
#include <vector>

namespace korvtest {

class IdleNetworkController : public INetworkController {
public:
    ServerStatusType getServerStatus() const override { return ServerStatusType::RUNNING; }
    std::vector<UIDevice> getConnectedDevices() const override { return {}; }
    std::vector<UIDevice> getDisconnectedDevices() const override { return {}; }
    std::shared_ptr<const UIDevice> getDevicePtr(const std::string&) override { return {}; }
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string&) override { return {}; }
    void removeDevice(const std::string&) override {}
    void invalidateCachedDeviceData(const std::string&, DeviceCacheInvalidation) override {}
    std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const override {
        return {};
    }
    void refreshNetwork() override {}
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                        const std::string&) override {}
    void rediscoverNetwork() override {}
    DiscoveryProgress getDiscoveryProgress() const override { return {}; }
};

class EmptyLiveProvider final : public INetworkLiveProvider {
public:
    org::openapitools::server::model::LiveDataResponse getNetworkLiveData() override { return {}; }
};

} // namespace korvtest
