#pragma once

namespace org::openapitools::server::model {
class LiveDataResponse;
}

// Source of the live network record: the network API service implements it from its cache; the live
// publisher, the DMX overview and the "network/live" operation read it. Safe to call from any thread.
class INetworkLiveProvider {
public:
    virtual ~INetworkLiveProvider() = default;
    virtual org::openapitools::server::model::LiveDataResponse getNetworkLiveData() = 0;
};
