#pragma once
// The live DMX viewer's test fixture, shared by the DmxUniverse*Test.cpp files: a tap controller that
// delivers under its own "tick lock", a recording history sink, a clock the tests move, a fixed live
// snapshot, and `MonitorTest` over them.
#include "WsTestSupport.h"

#include "db/UniverseHistoryRepository.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/WsSubscriptionStore.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>

namespace dmx_monitor_test {

using namespace std::chrono_literals;
using wstest::json;
using Monitor = DmxUniverseMonitor;

// Stands in for the controller: connect and disconnect take a "tick lock" under which the delivery thread
// of a test feeds the taps, as the real controller does.
class FakeTapController final : public IUniverseTapController {
public:
    bool connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) override {
        ++inside;
        struct Leave {
            std::atomic<int>& inside;
            ~Leave() { --inside; }
        } leave{inside};
        if (beforeConnect) beforeConnect();
        std::lock_guard lock(tick);
        ++connects;
        if (refuse) return false;
        taps.emplace(tap, address);
        return true;
    }
    void disconnectUniverseOutput(UniverseAddress, UniverseGraphNode* tap) override {
        std::lock_guard lock(tick);
        ++disconnects;
        taps.erase(tap);
    }
    // Delivers one frame into every tap of the address, under the tick lock.
    void deliver(UniverseAddress address, const std::vector<uint8_t>& data) {
        std::lock_guard lock(tick);
        DataChangeInfo info;
        info.view = UniverseView(data.data(), uint16_t(data.size()));
        for (auto& [tap, at] : taps)
            if (at == address) tap->handleChangedData(&info);
    }
    void deliverAll(const std::vector<uint8_t>& data) {
        std::lock_guard lock(tick);
        DataChangeInfo info;
        info.view = UniverseView(data.data(), uint16_t(data.size()));
        for (auto& [tap, at] : taps) tap->handleChangedData(&info);
    }
    size_t tapCount() {
        std::lock_guard lock(tick);
        return taps.size();
    }
    size_t monitorCapacity(uint8_t kind) const override {
        const auto found = capacity.find(kind);
        return found == capacity.end() ? 0 : found->second;
    }
    std::map<uint8_t, size_t> capacity; // none: no bound of the controller's own

    std::recursive_mutex tick;
    std::function<void()> beforeConnect;  // runs on the subscriber's thread, before the tick lock
    std::map<UniverseGraphNode*, UniverseAddress> taps;
    bool refuse = false;
    std::atomic<int> inside{0}; // connects not yet returned
    int connects = 0;
    int disconnects = 0;
};

class RecordingHistory final : public IUniverseHistoryRepository {
public:
    struct Call {
        std::string rigId;
        std::vector<UniverseSample> samples;
    };
    bool insertMany(const std::string& rigId, const std::vector<UniverseSample>& samples) override {
        std::lock_guard lock(mutex);
        calls.push_back({rigId, samples});
        return !refuses || !refuses(calls.back());
    }
    std::mutex mutex;
    std::vector<Call> calls;
    std::function<bool(const Call&)> refuses; // a refused call writes nothing
};

struct FakeClock {
    Monitor::SteadyTime steady{std::chrono::seconds(1000)};
    Monitor::WallTime wall{std::chrono::milliseconds(1'700'000'000'000)};
    void advance(std::chrono::microseconds d) {
        steady += d;
        wall += d;
    }
};

namespace model = org::openapitools::server::model;

inline model::LiveDataResponse liveWithPorts(const json& devices) {
    json data = model::LiveData();
    data["devices"] = devices;
    data["disconnected"] = json::array();
    return json{{"data", data}, {"status", "RUNNING"}, {"sessionId", "s-1"}}.get<model::LiveDataResponse>();
}

class StaticLiveProvider final : public INetworkLiveProvider {
public:
    model::LiveDataResponse getNetworkLiveData() override {
        if (fail) throw std::runtime_error("no snapshot");
        return record;
    }
    model::LiveDataResponse record = liveWithPorts(json::array());
    bool fail = false;
};

class MonitorTest : public ::testing::Test {
protected:
    Monitor::Config config() {
        Monitor::Config c;
        c.steadyNow = [this] { return clock.steady; };
        c.wallNow = [this] { return clock.wall; };
        return c;
    }
    std::unique_ptr<Monitor> make(Monitor::Config c) {
        return std::make_unique<Monitor>(live, controller, store, broadcaster, std::move(c));
    }
    // Subscribes as the network handler does: store first, then the monitor; withdraws on refusal.
    // `client`: the client the session belongs to (empty: the session is a client of its own).
    Monitor::SubscriptionResult subscribe(Monitor& monitor, const std::string& topic, const std::string& session,
                                          const std::string& client = {}) {
        store.subscribe(topic, session);
        auto result = client.empty() ? monitor.ensureMonitoringForSubscription(topic, session)
                                     : monitor.ensureMonitoringForSubscription(topic, session, client);
        if (!result.ok) store.unsubscribe(topic, session);
        return result;
    }
    std::vector<json> eventsFor(const std::string& op) {
        std::vector<json> out;
        for (const auto& push : broadcaster.pushes()) {
            json j = json::parse(push.text);
            if (j["op"] == op) out.push_back(j);
        }
        return out;
    }

    FakeClock clock;
    StaticLiveProvider live;
    FakeTapController controller;
    ks::ws::WsSubscriptionStore store{ks::ws::WsSubscriptionStore::Config{256, 4096}};
    wstest::RecordingBroadcaster broadcaster;
};

} // namespace dmx_monitor_test
