// Endpoint demands of the device handler: parsing, counting, releasing, and the release at session close.
#include "ws/DeviceWsEndpointDemands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using ks::ws::DeviceWsEndpointDemands;
using kaldor::EndpointDemandPriority;
using kaldor::KaldorEndpoint;

// Tests the counting of endpoint demands against a recorder in place of the real service. make
// wires a request and a release callback to one Calls object, so both kinds land in a single list
// in the order they happen. The tests feed JSON payloads in and compare that list with the counts
// kept per session. accept and throwFor let a test have a request refused or a release fail.
struct Calls {
    struct Call {
        std::string kind;
        std::string deviceId;
        DeviceWsEndpointDemands::Endpoints endpoints;
        EndpointDemandPriority priority;
    };
    std::vector<Call> calls;
    bool accept = true;
    std::string throwFor;
};

// The callbacks hold c by reference, so the Calls object must outlive the result. Each test
// declares it first, which means it is destroyed last.
DeviceWsEndpointDemands make(Calls& c) {
    return DeviceWsEndpointDemands(
        [&c](const std::string& d, const DeviceWsEndpointDemands::Endpoints& e, EndpointDemandPriority p) {
            c.calls.push_back({"request", d, e, p});
            return c.accept;
        },
        [&c](const std::string& d, const DeviceWsEndpointDemands::Endpoints& e, EndpointDemandPriority p) {
            // The call is recorded before the throw, so a release that fails still shows up in the
            // list.
            c.calls.push_back({"release", d, e, p});
            if (d == c.throwFor) throw std::runtime_error("gateway manager gone");
        });
}

TEST(DeviceWsEndpointDemands, RequestCountsAndReleaseCountsDown) {
    Calls c;
    auto demands = make(c);
    // Bogus and 7 are dropped without an error, because valid names remain. The repeated Cues is
    // kept, giving one callback with two entries and a count of 2.
    demands.request("ws-1", json::parse(R"({"deviceId":"gw","endpoints":["Cues","Cues","Bogus",7]})"));
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].endpoints, (DeviceWsEndpointDemands::Endpoints{KaldorEndpoint::cues, KaldorEndpoint::cues}));
    EXPECT_EQ(c.calls[0].priority, EndpointDemandPriority::normal);
    // A count belongs to a session plus this triple of device, endpoint and priority; a different
    // priority is a different key.
    const DeviceWsEndpointDemands::EndpointDemand cues{"gw", KaldorEndpoint::cues, EndpointDemandPriority::normal};
    EXPECT_EQ(demands.count("ws-1", cues), 2u);

    // Another priority holds nothing: no call.
    demands.release("ws-1", json::parse(R"({"deviceId":"gw","endpoints":["Cues"],"priority":"active"})"));
    EXPECT_EQ(c.calls.size(), 1u);
    demands.release("ws-1", json::parse(R"({"deviceId":"gw","endpoints":["Cues"]})"));
    ASSERT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(c.calls[1].endpoints, (DeviceWsEndpointDemands::Endpoints{KaldorEndpoint::cues}));
    EXPECT_EQ(demands.count("ws-1", cues), 1u);
    demands.release("ws-1", json::parse(R"({"deviceId":"gw","endpoints":["Cues"]})"));
    // The count went from 2 to 1 to 0 and this release finds nothing left. The list stays at three
    // entries: one request and two releases.
    demands.release("ws-1", json::parse(R"({"deviceId":"gw","endpoints":["Cues"]})"));
    EXPECT_EQ(c.calls.size(), 3u) << "a third release makes no call";
    EXPECT_EQ(demands.count("ws-1", cues), 0u);

    // The callback still runs but returns false, and the count may only grow after a true.
    c.accept = false;
    demands.request("ws-1", json::parse(R"({"deviceId":"gw","endpoints":["Cues"]})"));
    EXPECT_EQ(demands.count("ws-1", cues), 0u) << "a refused request records nothing";
}

TEST(DeviceWsEndpointDemands, PayloadRefusals) {
    Calls c;
    auto demands = make(c);
    struct Case {
        const char* payload;
        const char* message;
    };
    // Names are case-sensitive: cues is refused where Cues is fine. The second case has a bad name
    // and a bad priority at once, and the priority is the one reported.
    const Case cases[] = {
        {R"({"deviceId":"gw","endpoints":["cues"]})", "No valid endpoint names provided"},
        {R"({"deviceId":"gw","endpoints":["cues"],"priority":"high"})", "Invalid Kaldor endpoint demand priority"},
        {R"({"deviceId":"gw","endpoints":["Cues"],"priority":1})", "Invalid Kaldor endpoint demand priority"},
        {R"({"endpoints":["Cues"]})", "deviceId is required"},
        {R"({"deviceId":"gw"})", "endpoints is required"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        try {
            demands.request("ws-1", json::parse(k.payload));
            // FAIL returns from the whole test, so the cases after a missing refusal do not run.
            FAIL() << "expected a refusal";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
    EXPECT_TRUE(c.calls.empty());
}

TEST(DeviceWsEndpointDemands, SessionCloseReleasesEveryKeyEvenAfterAFailure) {
    Calls c;
    auto demands = make(c);
    demands.request("ws-1", json::parse(R"({"deviceId":"b","endpoints":["Cues","Settings","Cues"]})"));
    demands.request("ws-1", json::parse(R"({"deviceId":"a","endpoints":["IpConfig"],"priority":"active"})"));
    demands.request("ws-2", json::parse(R"({"deviceId":"c","endpoints":["Presets"]})"));
    // Dropping the three request records lets the indexes below count releases only.
    c.calls.clear();
    // Device a was requested after b but is released first, so the failure hits the first of the
    // three releases.
    c.throwFor = "a";
    demands.handleSessionClosed("ws-1");
    // ws-1 holds three keys: a with IpConfig, b with Settings and b with Cues. The count of 2 for
    // Cues becomes one call naming it twice, not two calls.
    ASSERT_EQ(c.calls.size(), 3u) << "one call per key; the failing first one does not stop the rest";
    EXPECT_EQ(c.calls[0].deviceId, "a");
    EXPECT_EQ(c.calls[1].deviceId, "b");
    EXPECT_EQ(c.calls[1].endpoints, (DeviceWsEndpointDemands::Endpoints{KaldorEndpoint::settings}));
    EXPECT_EQ(c.calls[2].endpoints, (DeviceWsEndpointDemands::Endpoints{KaldorEndpoint::cues, KaldorEndpoint::cues}));
    // The close has already emptied the session, the key whose release threw included, so nothing
    // is tried again. The demand of ws-2 is untouched.
    demands.handleSessionClosed("ws-1");
    EXPECT_EQ(c.calls.size(), 3u);
    EXPECT_EQ(demands.count("ws-2", {"c", KaldorEndpoint::presets, EndpointDemandPriority::normal}), 1u);
}

TEST(DeviceWsEndpointDemands, EachDemandIsCappedAndClosedInOneCall) {
    Calls c;
    auto demands = make(c);
    constexpr auto cap = DeviceWsEndpointDemands::kMaxDemandCount;
    const DeviceWsEndpointDemands::EndpointDemand cues{"gw", KaldorEndpoint::cues, EndpointDemandPriority::normal};
    // Builds a payload naming one endpoint many times: listing("Cues", 3) gives endpoints
    // ["Cues","Cues","Cues"].
    const auto listing = [](const char* name, uint64_t times) {
        return json{{"deviceId", "gw"}, {"endpoints", json(std::vector<std::string>(times, name))}};
    };
    const std::string refusal = "Too many demands of endpoint Cues (at most " + std::to_string(cap) + " per session)";

    struct Case {
        uint64_t held;  // demands of Cues held before the request
        uint64_t asked; // times the request names Cues
        bool refused;
    };
    // The limit applies to held plus asked: cap - 1 held and 2 asked makes cap + 1 and is refused,
    // while cap - 1 and 1 makes exactly cap and passes.
    for (const Case k : {Case{0, cap + 1, true}, Case{0, 100'000, true}, Case{cap - 1, 2, true}, Case{cap, 1, true},
                         Case{cap - 1, 1, false}, Case{0, cap, false}}) {
        SCOPED_TRACE(testing::Message() << k.held << " held, " << k.asked << " asked");
        // Closing the session wipes the counts of the previous case, so each case starts from zero
        // before its held demands are set up.
        demands.handleSessionClosed("ws-1");
        if (k.held) demands.request("ws-1", listing("Cues", k.held));
        c.calls.clear();
        if (k.refused) {
            try {
                demands.request("ws-1", listing("Cues", k.asked));
                FAIL() << "expected a refusal";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), refusal);
            }
            EXPECT_TRUE(c.calls.empty()) << "a refused request asks nothing of the service";
            // A refusal is all or nothing: with cap - 1 held and 2 asked the count stays at cap -
            // 1 and is not filled up to cap.
            EXPECT_EQ(demands.count("ws-1", cues), k.held);
        } else {
            demands.request("ws-1", listing("Cues", k.asked));
            EXPECT_EQ(demands.count("ws-1", cues), k.held + k.asked);
        }
    }
    // Another section of the same device has its own cap.
    demands.request("ws-1", listing("Settings", cap));

    // The last case of the loop left cap demands of Cues held. With those of Settings the session
    // now has two full keys.
    c.calls.clear();
    demands.handleSessionClosed("ws-1");
    ASSERT_EQ(c.calls.size(), 2u) << "one release per demand";
    for (const auto& call : c.calls) {
        EXPECT_EQ(call.kind, "release");
        EXPECT_EQ(call.endpoints.size(), cap);
    }
}

} // namespace
