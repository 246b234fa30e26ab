// The run-time switches and their API handler on their own (the device's routes are in WebUiApi_test).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simulator/RdmWireTransmissionSimulator.h"
#include "simulator/ResponderRuntimeState.h"

namespace {

using Protocol = ResponderRuntimeState::Protocol;

// Case does not matter to either parser, and a hyphen, space or underscore may separate the words
// of a name. Unknown text gives nullopt.
TEST(ResponderRuntimeState, NamesAsTheParsersReadThem) {
    // Art-Net and artnet pass but art--net is refused, so a parser that simply stripped every
    // separator would fail here.
    const std::pair<const char*, std::optional<Protocol>> protocols[] = {
        {"artnet", Protocol::artnet}, {"Art-Net", Protocol::artnet}, {"ArtNet", Protocol::artnet},
        {"ART NET", Protocol::artnet}, {"art_net", Protocol::artnet}, {"LLRP", Protocol::llrp},
        {"Kaldor", Protocol::kaldor},  {"sig-net", std::nullopt},     {"", std::nullopt},
        {"art--net", std::nullopt},
    };
    for (const auto& [text, expected] : protocols) EXPECT_EQ(ResponderRuntimeState::parseProtocol(text), expected) << text;
    using Policy = ResponderConfig::WireCollisionPolicy;
    EXPECT_EQ(ResponderRuntimeState::parseCollisionPolicy("Queue-New"), Policy::queue_new);
    EXPECT_EQ(ResponderRuntimeState::parseCollisionPolicy("corrupt current"), Policy::corrupt_current);
    EXPECT_EQ(ResponderRuntimeState::parseCollisionPolicy("drop"), std::nullopt);
    // A raw value of 7 still gets a printable name instead of a null pointer.
    EXPECT_STREQ(ResponderRuntimeState::collisionPolicyToString(Policy(7)), "discard_new");
}

TEST(ResponderRuntimeState, AFailingSwitchAnswers500AndKeepsTheStoredValue) {
    ResponderConfig config;
    // Set before the state is built from the config, so configured starts out true.
    config.kaldor.enabled = true;
    ResponderRuntimeState state(config);
    RdmWireTransmissionSimulator wire;
    std::vector<Protocol> switched;
    RuntimeApiHandler handler(
        state, wire,
        [&](Protocol protocol) {
            // Recorded before the return, so the list also shows the call that fails.
            switched.push_back(protocol);
            return protocol != Protocol::kaldor;
        },
        [] { return std::vector<PortConflictInfo>{{"artnet", 6454}}; });
    auto reply = handler.handle("PUT", "/api/runtime/protocols/kaldor", "", "{\"enabled\":false}", "unknown");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(nlohmann::json::parse(reply->body), nlohmann::json({{"error", "Failed to apply protocol state"}}));
    // The requested false stays in enabled although the switch failed; configured keeps the
    // start-up value.
    EXPECT_FALSE(state.protocolState(Protocol::kaldor).enabled);
    EXPECT_TRUE(state.protocolState(Protocol::kaldor).configured);
    // A single entry means the handler neither retries nor switches back after the failure.
    EXPECT_EQ(switched, std::vector<Protocol>{Protocol::kaldor});

    reply = handler.handle("GET", "/api/runtime", "", "", "unknown");
    ASSERT_TRUE(reply);
    const auto document = nlohmann::json::parse(reply->body);
    EXPECT_EQ(document["port_conflicts"], nlohmann::json::parse(R"([{"port":6454,"protocol":"artnet"}])"));
    // An empty result, not an error reply, marks a path the handler does not answer. A path one
    // letter short must not match.
    EXPECT_FALSE(handler.handle("GET", "/api/runtim", "", "", "unknown"));
    EXPECT_FALSE(handler.handle("GET", "/api/devices", "", "", "unknown"));
}

}  // namespace
