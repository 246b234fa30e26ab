#pragma once
#include "ws/BlockingRunner.h"
#include "ws/IWsHandler.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace org::openapitools::server::model {
class EditDeviceOrder;
class FasterDiscoveryRequest;
class LiveDataResponse;
class MessageStatusResponse;
} // namespace org::openapitools::server::model

class DmxUniverseMonitor; // global: always named ::DmxUniverseMonitor below, whatever else is in scope
class NetworkApiNX;

namespace ks::ws {

// The network service as the WebSocket handler calls it; `NetworkApiNXWsService` is the production form.
class INetworkWsService {
public:
    virtual ~INetworkWsService() = default;
    virtual org::openapitools::server::model::LiveDataResponse getNetworkLiveData() = 0;
    // Exactly the compact JSON text of getNetworkLiveData().
    virtual std::shared_ptr<const std::string> getNetworkLiveText();
    // The current snapshot's text when it is written already; null when none is (no snapshot, or its
    // text not written yet). Called on the I/O thread: it writes no text and builds no snapshot.
    virtual std::shared_ptr<const std::string> cachedNetworkLiveText();
    virtual org::openapitools::server::model::MessageStatusResponse networkRediscoverPost(
        const org::openapitools::server::model::FasterDiscoveryRequest& request) = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkStopDiscoveryPost() = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkResetPost() = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkReorderDevices(
        const org::openapitools::server::model::EditDeviceOrder& order, const std::string& requestId) = 0;
};

class NetworkApiNXWsService final : public INetworkWsService {
public:
    explicit NetworkApiNXWsService(NetworkApiNX& service) : service_(service) {}
    org::openapitools::server::model::LiveDataResponse getNetworkLiveData() override;
    // The service's kept text of its cached snapshot.
    std::shared_ptr<const std::string> getNetworkLiveText() override;
    std::shared_ptr<const std::string> cachedNetworkLiveText() override;
    org::openapitools::server::model::MessageStatusResponse networkRediscoverPost(
        const org::openapitools::server::model::FasterDiscoveryRequest& request) override;
    org::openapitools::server::model::MessageStatusResponse networkStopDiscoveryPost() override;
    org::openapitools::server::model::MessageStatusResponse networkResetPost() override;
    org::openapitools::server::model::MessageStatusResponse networkReorderDevices(
        const org::openapitools::server::model::EditDeviceOrder& order, const std::string& requestId) override;

private:
    NetworkApiNX& service_;
};

// The "network/" and "notifications/" operations: five requests over the network service, subscriptions
// of the area recorded in the store, DMX universe subscriptions coupled to the live DMX monitor, and first
// snapshots after subscribing to "network/live" and "network/dmx-overview".
//
// Threads: the web I/O thread; "network/reset" (rig rows deleted), "network/rediscover" and
// "network/stop-discovery" (take the tick lock, which a refresh pass holds), "network/reorder" (waits for the
// network-operation mutex, then saves the rig's state) and a "network/live" snapshot that is not cached
// (requested, or the first push after subscribing: built under the network mutex, groups read from the
// store; or its text, megabytes at thousands of devices, not written yet) run through the blocking runner
// as "other" work and reply from there, under the same logging context; a cached snapshot whose text is
// written is answered at once. Readers that come while a worker writes that text wait for it (bounded,
// "SERVER_BUSY" beyond) and are answered by that worker: one slot of the pool for a burst of them.
// `setDmxUniverseMonitor` is called from the thread that builds a runtime. The monitor mutex guards the
// pointer only and is never held while the monitor, the store or the service is called.
class NetworkWsNX final : public IWsHandler {
public:
    NetworkWsNX(INetworkWsService& service, BlockingRunner runBlocking = {});

    void setDmxUniverseMonitor(std::shared_ptr<::DmxUniverseMonitor> monitor);
    std::shared_ptr<::DmxUniverseMonitor> currentDmxUniverseMonitor() const;

    void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                        IWsSubscriptionStore& store) override;
    // The monitor forgets the closed session's client.
    void handleSessionClosed(const std::string& sessionId) override;

    void networkLiveGetWs(const std::shared_ptr<WsSession>& session, const std::string& requestId);
    void networkRediscoverPostWs(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                                 const org::openapitools::server::model::FasterDiscoveryRequest& request);
    void networkStopDiscoveryPostWs(const std::shared_ptr<WsSession>& session, const std::string& requestId);
    void networkResetPostWs(const std::shared_ptr<WsSession>& session, const std::string& requestId);
    void networkReorderDevicesWs(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                                 const org::openapitools::server::model::EditDeviceOrder& order);

private:
    void subscribe(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, IWsSubscriptionStore& store);
    void request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope);
    // The "network/live" snapshot: the cached one's written text at once, else built or written on a
    // worker ("SERVER_BUSY" when full).
    void liveSnapshot(const std::shared_ptr<WsSession>& session, const std::string& requestId);
    // A "network/live" reader waiting for the text one worker writes (or the snapshot it builds).
    struct LiveWaiter {
        std::shared_ptr<WsSession> session;
        std::string requestId;
    };
    // Readers waiting at most (beyond, "SERVER_BUSY"); they leave when the worker answers them.
    static constexpr std::size_t kMaxLiveWaiters = 1024;
    static constexpr std::size_t kMaxLiveWaitersPerSession = 8;
    // On the worker: the text, then every reader waiting for it answered with it (or with the failure).
    void answerLiveWaiters();
    // The waiting readers, taken; the next reader queues a worker of its own.
    std::vector<LiveWaiter> takeLiveWaiters();
    // Runs `job` through the blocking runner as "other" work under the request's logging context (or
    // inline); false when the pool refuses it.
    bool submitOther(const std::shared_ptr<WsSession>& session, const std::string& requestId, std::function<void()> job);
    // Runs `job` through the blocking runner as "other" work (or inline), "SERVER_BUSY" when the pool
    // refuses it.
    void offload(const std::shared_ptr<WsSession>& session, const std::string& requestId, const std::string& op,
                 std::function<void()> job);

    INetworkWsService& service_;
    BlockingRunner runBlocking_;
    // Guards the `monitor_` pointer (swapped and copied under it; a previous monitor is destroyed
    // outside it).
    mutable std::mutex monitorMutex_;
    std::shared_ptr<::DmxUniverseMonitor> monitor_;
    // Guards liveWaiters_ and liveWriterQueued_ (a worker queued for them); a leaf, never held while
    // sending or calling the service.
    std::mutex liveWaitersMutex_;
    std::vector<LiveWaiter> liveWaiters_;
    bool liveWriterQueued_ = false;
};

} // namespace ks::ws
