/*
 * Checks the rules that decide which saved fields of a Set may go back onto a device. A field path
 * is first reduced to its restore group, and a blocker lookup then weighs the device's facts
 * against the saved and current field maps, giving a refusal sentence or nothing when the field
 * may be written. The device name is judged indirectly, through whichever writable field carries
 * the same text. Inputs are hand-built facts and maps, so no device or network takes part.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llrp/ResolvedDevice.h"
#include "sets/RecallRules.h"

namespace {

using nlohmann::json;
using namespace ks::sets;

// A port field collapses to its port and a KALDOR field to its section, so
// kaldor.dmxPorts.2.universe loses both the port number and the field. The IP fields share the one
// group network. Near misses such as portsX, a bare kaldor or ports. with nothing after the dot
// stay as they are.
TEST(SetRecallGroups, GroupOfEachPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"ports.3.universe", "ports.3"}, {"ports.3", "ports.3"},     {"ports.", "ports."},
        {"kaldor.dmxPorts.2.universe", "kaldor.dmxPorts"},           {"kaldor.settings", "kaldor.settings"},
        {"subnetMask", "network"},       {"ipConfig", "network"},    {"rdmDeviceLabel", "rdmDeviceLabel"},
        {"portsX", "portsX"},            {"kaldor", "kaldor"},
    };
    for (const auto& [path, group] : cases) {
        EXPECT_EQ(restoreGroup(path), group) << path;
    }
}

TEST(SetRecallBlockers, FirstMatchingRuleGivesTheReason) {
    RecallFacts none;
    RecallFacts rdm;
    rdm.rdmRecord = true;
    // llrpOnly starts as a copy of rdm, so it carries both flags. The address rows below show that
    // this pair blocks a start address which rdm alone permits.
    RecallFacts llrpOnly = rdm;
    llrpOnly.llrpRecord = true;
    RecallFacts node;
    node.artNetNode = true;
    RecallFacts gateway;
    gateway.gatewayHandle = true;

    const FieldMap labelled = {{"deviceName", "Spot"}, {"rdmDeviceLabel", "Spot"}};
    const FieldMap relabelled = {{"deviceName", "Other"}, {"rdmDeviceLabel", "Other"}};
    const FieldMap named = {{"deviceName", "Spot"}};
    const FieldMap gatewayNamed = {{"deviceName", "Gate"}, {"kaldor.settings.deviceName", "Gate"}};
    const FieldMap gatewayRenamed = {{"deviceName", "Other"}, {"kaldor.settings.deviceName", "Other"}};
    const FieldMap unconfiguredPort = {{"ports.1", {{"index", 1}, {"configured", false}}}};
    const FieldMap outputPort = {{"ports.1", {{"index", 1}, {"universe", 2}, {"isOutput", true}}}};
    const FieldMap inputPort = {{"ports.1", {{"index", 1}, {"universe", 2}, {"isOutput", false}}}};
    // 255.0.0 has three parts instead of four, which makes the saved address incomplete as a whole
    // although ipAddress itself parses.
    const FieldMap badMask = {{"ipConfig", "static"}, {"ipAddress", "10.0.0.2"}, {"subnetMask", "255.0.0"}};
    const FieldMap dhcp = {{"ipConfig", "dhcp"}};
    const FieldMap none_ = {};

    // The references bind to the named locals above, so a row copies no map and those locals must
    // outlive the table. An empty reason means the field may be restored.
    struct Case {
        const char* name;
        const RecallFacts& facts;
        const char* path;
        const FieldMap& saved;
        const FieldMap& current;
        std::optional<std::string> reason;
    };
    const std::string cannotWriteName = "KorvSet shows this name, but it cannot be written to the device. Restore "
                                        "the device label or Art-Net name instead.";
    // In the name rows the saved name and label are both Spot while the current label is Other, so
    // restoring the label brings the name back. Without RDM the label is blocked, and the name
    // reports the label's reason.
    const Case cases[] = {
        {"name follows label", rdm, "deviceName", labelled, relabelled, std::nullopt},
        {"name follows label, no RDM", none, "deviceName", labelled, relabelled,
         "This device does not accept a label change."},
        {"name follows nothing", rdm, "deviceName", named, relabelled, cannotWriteName},
        {"name follows gateway settings", gateway, "deviceName", gatewayNamed, gatewayRenamed, std::nullopt},
        {"name follows gateway settings, no gateway", node, "deviceName", gatewayNamed, gatewayRenamed,
         "KorvSet cannot restore this KALDOR setting yet."},
        {"label without RDM", node, "rdmDeviceLabel", labelled, none_, "This device does not accept a label change."},
        {"long name without node", rdm, "artnetLongName", none_, none_,
         "This device does not accept an Art-Net name change."},
        {"mode without RDM", node, "dmxPersonalityIndex", none_, none_, "This device does not accept a DMX mode change."},
        {"address over LLRP only", llrpOnly, "dmxAddress", none_, none_,
         "This device does not accept a DMX address change."},
        {"address with RDM", rdm, "dmxAddress", none_, none_, std::nullopt},
        {"ports without node", rdm, "ports.1", outputPort, none_,
         "The ports of this device cannot be configured from KorvSet."},
        {"port cleared", node, "ports.1", unconfiguredPort, outputPort, "KorvSet cannot clear the universe of a port."},
        {"port direction", node, "ports.1", outputPort, inputPort,
         "KorvSet cannot switch a port between input and output."},
        {"port universe", node, "ports.1", outputPort, none_, std::nullopt},
        {"network unreachable", rdm, "ipAddress", badMask, none_,
         "This device does not accept network address changes from KorvSet."},
        {"network incomplete", node, "subnetMask", badMask, none_,
         "The saved network address is incomplete, so it cannot be restored."},
        {"network dhcp", node, "ipConfig", dhcp, none_, std::nullopt},
        {"network without ipConfig", node, "ipAddress", none_, none_,
         "This device does not accept network address changes from KorvSet."},
        {"gateway section not restored", gateway, "kaldor.cueSettings.mode", none_, none_,
         "KorvSet cannot restore this KALDOR setting yet."},
        {"gateway merge", gateway, "kaldor.dmxMerge.mode", none_, none_, std::nullopt},
        {"merge without gateway", node, "kaldor.dmxMerge.mode", none_, none_,
         "KorvSet cannot restore this KALDOR setting yet."},
        {"anything else", none, "custom", none_, none_, std::nullopt},
    };
    for (const Case& c : cases) {
        // badMask pins the order of the network rules: with rdm the lookup stops at the missing
        // network access, while node gets past that and fails on the incomplete address.
        EXPECT_EQ(recallBlocker(c.facts, c.path, c.saved, c.current), c.reason) << c.name;
    }
}

TEST(SetRecallBlockers, FactsOfAnUnresolvedDevice) {
    // A device id the model no longer holds: no record, no route, no Sig-Net; only the flag of the
    // resolution itself is read.
    ResolvedDevice resolved;
    resolved.deviceId = "not-a-uuid";
    resolved.artNetTodReachable = true;
    const RecallFacts facts = recallFacts(resolved);
    EXPECT_FALSE(facts.rdmRecord || facts.llrpRecord || facts.artNetNode || facts.gatewayHandle || facts.signet);
    EXPECT_TRUE(facts.artNetRdmRoute);
    // An Art-Net RDM route does not open the start address by itself; the RDM record is missing,
    // so the field stays blocked.
    EXPECT_EQ(recallBlocker(resolved, "dmxAddress", {}, {}), "This device does not accept a DMX address change.");
}

// A carrier qualifies when its saved value equals the saved device name and its current value
// differs or is absent. The first one that qualifies wins.
TEST(SetRecallBlockers, NameFollowsLabelThenArtNetNameThenGatewaySettings) {
    const FieldMap saved = {{"deviceName", "Spot"},
                            {"rdmDeviceLabel", "Spot"},
                            {"artnetLongName", "Spot"},
                            {"kaldor.settings.deviceName", "Spot"}};
    // The label already reads Spot, so writing it would change nothing and the search moves on to
    // the Art-Net name.
    EXPECT_EQ(nameFollows(saved, {{"rdmDeviceLabel", "Spot"}, {"artnetLongName", "X"}}), "artnetLongName");
    EXPECT_EQ(nameFollows(saved, {{"artnetLongName", "X"}}), "rdmDeviceLabel");
    EXPECT_EQ(nameFollows(saved, {{"rdmDeviceLabel", "Spot"}, {"artnetLongName", "Spot"}}),
              "kaldor.settings.deviceName");
    EXPECT_EQ(nameFollows({{"deviceName", "Gate"}, {"kaldor.settings.deviceName", "Gate"}},
                          {{"kaldor.settings.deviceName", "Other"}}),
              "kaldor.settings.deviceName");
    EXPECT_EQ(nameFollows(saved, saved), std::nullopt);
    // Without a saved device name there is nothing to follow, even though a label was saved.
    EXPECT_EQ(nameFollows({{"rdmDeviceLabel", "Spot"}}, {}), std::nullopt);
    EXPECT_EQ(nameFollows({{"deviceName", "Spot"}, {"rdmDeviceLabel", "Other"}}, {}), std::nullopt);
}

} // namespace
