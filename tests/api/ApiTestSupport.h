/*
 * Stands in for the network controller, network managers, notification publisher and link manager,
 * so API code can run in a test without a network. A test fills in device lists, links, modes or
 * hooks first, lets the code under test call the interface methods, then reads back the counters
 * and recorded arguments. Device lists, published texts and the window callback sit behind mutexes
 * because worker threads may touch them. The other recording vectors have no lock, so read them
 * once the calling thread has finished. Hooks run on the caller's thread, which lets a test place
 * an event at an exact point inside a call.
 */
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controllers/INetworkController.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXX86NetworkLink.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "../support/NullNetworkManagers.h"
#include "api/INotificationPublisher.h"
#include "signet/SignetDiscoveryConfig.h"

namespace apitest {

// A network controller with fixed device lists; counts the builds that read them.
class FakeNetworkController : public INetworkController {
public:
    std::atomic<ServerStatusType> status{ServerStatusType::RUNNING};
    std::atomic<int> connectedReads{0};
    std::atomic<int> rediscoveries{0};
    // Runs inside getConnectedDevices (a build), e.g. an invalidation that overlaps it.
    std::function<void()> duringBuild;
    // Runs before the request id is stored, so a hook that throws leaves reorderRequestIds
    // unchanged.
    std::function<void()> onReorder;
    std::vector<std::string> reorderRequestIds;

    void setDevices(std::vector<UIDevice> connected, std::vector<UIDevice> disconnected = {}) {
        std::lock_guard lock(mutex_);
        connected_ = std::move(connected);
        disconnected_ = std::move(disconnected);
        // Drops pointers from an earlier setPublishedDevices; otherwise getConnectedDevicePtrs
        // would keep returning those instead of the new list.
        published_.reset();
    }
    // Connected devices handed out as these very versions, as the controller publishes them (and copies
    // of the disconnected ones).
    void setPublishedDevices(std::vector<std::shared_ptr<const UIDevice>> connected,
                             std::vector<UIDevice> disconnected = {}) {
        std::lock_guard lock(mutex_);
        connected_.clear();
        // Keeps value copies so getConnectedDevices reports the same devices. This must come
        // before the move below, which empties the parameter, and no pointer may be null because
        // each one is dereferenced.
        for (const auto& device : connected) connected_.push_back(*device);
        disconnected_ = std::move(disconnected);
        published_ = std::move(connected);
    }
    void setInterfaces(std::vector<org::openapitools::server::model::HostNetworkInterface> interfaces) {
        std::lock_guard lock(mutex_);
        interfaces_ = std::move(interfaces);
    }

    ServerStatusType getServerStatus() const override { return status.load(); }
    std::vector<UIDevice> getConnectedDevices() const override {
        ++const_cast<FakeNetworkController*>(this)->connectedReads;
        // Called before the lock is taken: the mutex is not recursive, so a hook that calls
        // setDevices would otherwise deadlock. The list returned afterwards already contains what
        // the hook set.
        if (duringBuild) duringBuild();
        std::lock_guard lock(mutex_);
        return connected_;
    }
    std::vector<UIDevice> getDisconnectedDevices() const override {
        std::lock_guard lock(mutex_);
        return disconnected_;
    }
    std::vector<std::shared_ptr<const UIDevice>> getConnectedDevicePtrs() const override {
        {
            std::lock_guard lock(mutex_);
            if (published_) {
                // This path bypasses getConnectedDevices, so it counts the read itself;
                // duringBuild does not run here.
                ++const_cast<FakeNetworkController*>(this)->connectedReads;
                return *published_;
            }
        }
        // The inner scope has released the mutex by now, so a base implementation that calls
        // getConnectedDevices can lock it again.
        return INetworkController::getConnectedDevicePtrs();
    }
    std::shared_ptr<const UIDevice> getDevicePtr(const std::string&) override { return nullptr; }
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string&) override { return nullptr; }
    void removeDevice(const std::string&) override {}
    void invalidateCachedDeviceData(const std::string&, DeviceCacheInvalidation) override {}
    std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const override {
        std::lock_guard lock(mutex_);
        return interfaces_;
    }
    void refreshNetwork() override {}
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                        const std::string& requestId) override {
        if (onReorder) onReorder();
        reorderRequestIds.push_back(requestId);
    }
    void rediscoverNetwork() override { ++rediscoveries; }
    DiscoveryProgress getDiscoveryProgress() const override { return {}; }

private:
    mutable std::mutex mutex_;
    std::vector<UIDevice> connected_;
    std::vector<UIDevice> disconnected_;
    // Empty means nothing was published; an engaged but empty vector means an empty list was
    // published, and that is returned as is.
    std::optional<std::vector<std::shared_ptr<const UIDevice>>> published_;
    std::vector<org::openapitools::server::model::HostNetworkInterface> interfaces_;
};

// Managers that keep the window-finished callback and end windows when told, like the tick does.
class FakeManagers : public NullNetworkManagers {
public:
    struct Window {
        std::chrono::nanoseconds length;
        bool promotePassive;
    };
    std::vector<Window> windows;
    std::atomic<int> stops{0};
    // Both ways of ending a window exchange this to false, and only the caller that saw true runs
    // the callback. A stop racing with an expiry therefore reports one end, not two.
    std::atomic<bool> windowOpen{false};
    bool kaldorEnabled = false;
    std::vector<std::string> kaldorRefreshes;
    std::map<Protocol, ProtocolMode> modes;
    std::vector<std::pair<Protocol, ProtocolMode>> modeChanges;
    // The outer optional tells whether the setter was called, the inner one holds its argument. A
    // call with nullopt gives an engaged outer value around an empty inner one.
    std::optional<std::optional<std::chrono::seconds>> pollingInterval;
    std::optional<bool> passivePolling;

    void setDiscoveryWindowFinishedCallback(std::function<void()> callback) override {
        std::lock_guard lock(callbackMutex_);
        callback_ = std::move(callback);
    }
    void startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) override {
        windows.push_back({length, promotePassive});
        windowOpen = true;
    }
    void stopDiscoveryWindow() override {
        // Counts each stop request, even when no window is open and the callback is not run.
        ++stops;
        if (windowOpen.exchange(false)) finish();
    }
    // The window runs out (called on the test's "tick" thread).
    void expireWindow() {
        if (windowOpen.exchange(false)) finish();
    }
    // Copies the callback under the lock and calls it after unlocking, so the callback may install
    // another one without deadlocking. It does not look at windowOpen; a direct call reports an
    // end regardless.
    void finish() {
        std::function<void()> callback;
        {
            std::lock_guard lock(callbackMutex_);
            callback = callback_;
        }
        if (callback) callback();
    }
    bool isDiscoveryWindowOpen() override { return windowOpen.load(); }
    bool isKaldorEnabled() override { return kaldorEnabled; }
    void refreshKaldorDevices(const std::string& context) override { kaldorRefreshes.push_back(context); }
    ProtocolMode protocolMode(Protocol protocol) override {
        auto it = modes.find(protocol);
        // Protocols the test has not listed count as Active. setProtocolMode writes to modeChanges
        // and not to this map, so the answer stays what the test put there.
        return it == modes.end() ? ProtocolMode::Active : it->second;
    }
    void setProtocolMode(Protocol protocol, ProtocolMode mode) override {
        if (onSetProtocolMode) onSetProtocolMode(protocol, mode);
        modeChanges.emplace_back(protocol, mode);
    }
    // Runs before a mode change is recorded (a test holds a settings patch there).
    std::function<void(Protocol, ProtocolMode)> onSetProtocolMode;
    void setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) override { pollingInterval = interval; }
    void setSensorPollingAllowedInPassiveTransport(bool allowed) override { passivePolling = allowed; }
    void configureSignetDiscovery(const NXSignetDiscoveryConfig& config) override {
        // Each call stores a fresh copy, so a pointer taken earlier keeps the older settings; it
        // is null until the first call.
        signetConfig = std::make_shared<NXSignetDiscoveryConfig>(config);
    }
    std::shared_ptr<NXSignetDiscoveryConfig> signetConfig;

private:
    std::mutex callbackMutex_;
    std::function<void()> callback_;
};

// Collects texts in order of arrival. While other threads may still publish, read them through
// copy(), which takes its snapshot under the lock.
class RecordingPublisher : public INotificationPublisher {
public:
    void publishInfo(const std::string& text) override {
        std::lock_guard lock(mutex);
        texts.push_back(text);
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

// A link manager with host links and a disabled-name list.
class FakeLinkManager : public NXNetworkLinkManagerInterface, public NXNetworkLinkPersistenceInterface {
public:
    void addLink(std::string name, std::uint32_t index) {
        auto link = std::make_unique<NXX86NetworkLink>(std::move(name));
        link->setInterfaceIndex(index);
        // The raw pointer is taken before ownership moves to links_. It stays valid when the
        // vectors grow, because the link itself lives on the heap.
        pointers_.push_back(link.get());
        links_.push_back(std::move(link));
    }
    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override { return pointers_; }
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override { return pointers_; }
    // Same list as the full snapshot, in keeping with isNetworkLinkEnabled, which reports true for
    // any link.
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override { return pointers_; }
    bool setNetworkLinkEnabled(NXNetworkLinkInterface*, bool) override { return true; }
    bool isNetworkLinkEnabled(NXNetworkLinkInterface*) const override { return true; }
    void updateNetworkLinks() override {}
    // Records each list passed in without touching current, so the names read back are those the
    // test assigned.
    void loadDisabledInterfaceNames(const std::vector<std::string>& names) override { loaded.push_back(names); }
    std::vector<std::string> getDisabledInterfaceNames() const override { return current; }

    std::vector<std::string> current;
    std::vector<std::vector<std::string>> loaded;

private:
    std::vector<std::unique_ptr<NXX86NetworkLink>> links_;
    std::vector<NXNetworkLinkInterface*> pointers_;
};

// Builds a device of node type NODE. An empty rdmUid or mac skips its setter and leaves the
// constructor's state, while stableId is assigned even when empty.
inline UIDevice device(const std::string& id, const std::string& stableId = "", const std::string& rdmUid = "",
                       const std::string& mac = "") {
    UIDevice d(id);
    org::openapitools::server::model::NodeType node;
    node.setValue(org::openapitools::server::model::NodeType::eNodeType::NODE);
    d.setNodeType(node);
    d.stableId = stableId;
    if (!rdmUid.empty()) d.setRdmUid(rdmUid);
    if (!mac.empty()) d.setMacAddress(mac);
    return d;
}

} // namespace apitest
