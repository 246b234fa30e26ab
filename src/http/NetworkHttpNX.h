#pragma once
#include "http/RestControllers.h"

namespace ks::core {
class NetworkApiNXBase;
}

namespace ks::http {

class HttpServer;

// The network routes over the network service: groups, Kaldor enumerations, faster rediscovery and its
// stop, chain reordering; live data is WebSocket-only (426). A rediscover that clears the devices runs on
// the server's worker pool. Holds no state of its own.
class NetworkHttpNX : public NetworkApi {
public:
    NetworkHttpNX(ks::core::NetworkApiNXBase& service, HttpServer& server);

    void networkGroupsGroupIdDelete(Request request, Callback callback, std::string groupId) override;
    void networkGroupsGroupIdPost(Request request, Callback callback, std::string groupId,
                                  model::UpdateDeviceGroup body) override;
    void networkGroupsPost(Request request, Callback callback, model::CreateDeviceGroup body) override;
    void networkLiveGet(Request request, Callback callback) override;
    void networkKaldorEnumsGet(Request request, Callback callback) override;
    void networkRediscoverPost(Request request, Callback callback, model::FasterDiscoveryRequest body) override;
    void networkReorderDevices(Request request, Callback callback, model::EditDeviceOrder body) override;
    void networkStopDiscoveryPost(Request request, Callback callback) override;

private:
    ks::core::NetworkApiNXBase& service_;
    HttpServer& server_;
};

} // namespace ks::http
