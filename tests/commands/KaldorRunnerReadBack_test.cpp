#include "KaldorRunnerTestSupport.h"

namespace {

using namespace kaldorrunnertest;

// Output ports show the output source's protocol and universe: the read-back reads the source first, so a
// source changed on the gateway reads as a mismatch; with UniverseMode 0 the universe is shown one higher
// unless the protocol is 2 (none). A failed source read keeps the cached source.
TEST_F(KaldorRunnerTest, OutputPortsReadTheSourceFirst) {
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    serve("/OutputPorts.json", HttpResult::Success, korvtest::readText(pages + "OutputPorts.json"));
    kaldor::DeviceSettings numbering;
    numbering.universeMode = 0;
    info.settings = numbering;
    const auto verify = [this](const json& expected) {
        return verifySection(kaldor::KaldorEndpoint::outputPorts, expected);
    };
    struct Case {
        int protocol;
        int shownUniverse;
    };
    for (const Case c : {Case{0, 43}, Case{1, 43}, Case{2, 42}}) {
        serve("/OutputSource.json", HttpResult::Success,
              R"({"code":200,"data":{"ptProtocol":)" + std::to_string(c.protocol) + R"(,"ptUniverse":42}})");
        const json expected = json::array({json{{"protocol", c.protocol}, {"universe", c.shownUniverse}}});
        const CommandCheckResult verdict = verify(expected);
        EXPECT_EQ(verdict.status, CommandCheckStatus::Success) << c.protocol << " " << json(verdict.actual).dump();
    }
    // The gateway moved its source to another universe: the request for the old one reads as a mismatch.
    serve("/OutputSource.json", HttpResult::Success, R"({"code":200,"data":{"ptProtocol":2,"ptUniverse":7}})");
    EXPECT_EQ(verify(json::array({json{{"universe", 42}}})).status, CommandCheckStatus::PartialSuccess);
    // The source unreadable: the cached one (universe 7) still shows, and the ports are read.
    serve("/OutputSource.json", HttpResult::Unreachable);
    EXPECT_EQ(verify(json::array({json{{"universe", 7}}})).status, CommandCheckStatus::Success);
    ASSERT_TRUE(info.outputSource);
    EXPECT_EQ(info.outputSource->universe, 7);
}

// After a write through the gateway's Art-Net face its own pages are read again: each page read is stored
// in the gateway record, a page that cannot be read is dropped from it (shown as not read, since the
// write may have changed it), and the caller is told once every read ended.
TEST_F(KaldorRunnerTest, SectionsReadAgainAfterAnArtNetWriteAreStoredOrShownNotRead) {
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    serve("/DMXPorts.json", HttpResult::Success, korvtest::readText(pages + "DMXPorts.json"));
    serve("/DMXPortsGet.json", HttpResult::Success, korvtest::readText(pages + "DMXPortsGet.json"));
    serve("/Setting.json", HttpResult::Unreachable);
    info.dmxPorts = std::vector<kaldor::DmxPort>{};  // as read before the write
    info.settings = kaldor::DeviceSettings{};
    int done = 0;
    runner.readSections(resolved, {kaldor::KaldorEndpoint::dmxPorts, kaldor::KaldorEndpoint::settings},
                        [&] { ++done; });
    pump();
    EXPECT_EQ(done, 1);
    ASSERT_TRUE(info.dmxPorts);
    EXPECT_FALSE(info.dmxPorts->empty()) << "the page as the gateway serves it now";
    EXPECT_FALSE(info.settings) << "a page not read again is not shown as read";

    // Nothing to read: done at once.
    done = 0;
    runner.readSections(resolved, {}, [&] { ++done; });
    EXPECT_EQ(done, 1);
}

// A cue option read back without its cue (a number the gateway does not list, or no number at all) is a
// mismatch whose actual value is null, the same on both paths, never an empty object.
TEST_F(KaldorRunnerTest, ACueReadBackWithoutItsCueIsAMismatchWithANullActual) {
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    serve("/Cues.json", HttpResult::Success, korvtest::readText(pages + "Cues.json"));
    for (const json& expected : {json{{"cueNumber", 99}, {"fadeTime", 3}}, json{{"fadeTime", 3}}}) {
        SCOPED_TRACE(expected.dump());
        const CommandCheckResult verdict = verifySection(kaldor::KaldorEndpoint::cues, expected);
        EXPECT_EQ(verdict.status, CommandCheckStatus::PartialSuccess);
        EXPECT_EQ(verdict.message, "Cue verification mismatch after update");
        EXPECT_TRUE(json(verdict.actual).is_null()) << json(verdict.actual).dump();
        EXPECT_EQ(json(verdict.expected), expected);
    }
}

// The value with its first scalar changed: what a gateway that kept another value would report.
json withOneValueChanged(json value) {
    if (value.is_array()) {
        for (auto& element : value)
            if (!element.is_null()) {
                element = withOneValueChanged(element);
                return value;
            }
        return value;
    }
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (member.is_number() || member.is_string() || member.is_boolean()) {
                if (member.is_boolean()) member = !member.get<bool>();
                else if (member.is_string()) member = member.get<std::string>() + "x";
                else member = member.get<double>() + 7;
                return value;
            }
        }
    }
    return value;
}

TEST_F(KaldorRunnerTest, EveryReadBackMemberMatchesAndMismatches) {
    using E = kaldor::KaldorEndpoint;
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    for (const char* page : {"Setting.json", "DMXPorts.json", "DMXPortsGet.json", "DMXInputab.json",
                             "DMXInputMerger.json", "NetPortsSet.json", "NetQosSet.json", "NetVlanSet.json",
                             "NetIgmpSet.json", "Cues.json", "UserPresets.json", "RemoteInputs.json",
                             "RemoteInputsSetting.json", "OutputSource.json", "OutputPorts.json", "EmergencyKey.json"})
        serve(std::string("/") + page, HttpResult::Success, korvtest::readText(pages + page));
    // The settings read first name the model that keeps its inputs on the other page.
    serve("/DMXInputAB.json", HttpResult::Success, korvtest::readText(pages + "DMXInputAB_TQ10.json"));
    struct Case {
        E section;
        const char* name;
        const char* fetch;  // the page the read-back asks for
    };
    const Case cases[] = {
        {E::settings, "settings", "/Setting.json"},
        {E::dmxPorts, "DMX ports", "/DMXPorts.json"},
        {E::dmxInputs, "DMX inputs", "/DMXInputAB.json"},
        {E::dmxMerge, "DMX merge", "/DMXInputMerger.json"},
        {E::networkPorts, "network ports", "/NetPortsSet.json"},
        {E::networkQoS, "network QoS", "/NetQosSet.json"},
        {E::networkVlans, "network VLANs", "/NetVlanSet.json"},
        {E::networkIgmp, "network IGMP", "/NetIgmpSet.json"},
        {E::cues, "cues", "/Cues.json"},
        {E::userPresets, "user presets", "/UserPresets.json"},
        {E::remoteInputs, "remote inputs", "/RemoteInputs.json"},
        {E::remoteInputSettings, "remote input settings", "/RemoteInputsSetting.json"},
        {E::outputPorts, "output ports", "/OutputPorts.json"},
        {E::emergencyCue, "emergency cue", "/EmergencyKey.json"},
    };
    const auto verify = [this](E section, const json& expected) { return verifySection(section, expected); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t fetchesBefore = wire.count(c.fetch);
        // What the gateway holds, as the client records show it.
        json shown;
        if (c.section == E::cues) {
            const CommandCheckResult first = verify(c.section, json{{"cueNumber", 1}});
            EXPECT_EQ(first.status, CommandCheckStatus::Success) << first.message;
            shown = json(first.actual);
        } else if (c.section == E::userPresets) {
            shown = json{{"presetIndex", 1}};
        } else {
            const CommandCheckResult first = verify(c.section, nullptr);
            shown = json(first.actual);
            if (c.section == E::networkVlans) {
                EXPECT_EQ(first.status, CommandCheckStatus::PartialSuccess);  // a VLAN write names its idx
                ASSERT_TRUE(shown.is_array() && !shown.empty()) << shown.dump();
                shown = shown[0];
            } else {
                EXPECT_EQ(first.status, CommandCheckStatus::Success) << first.message;
            }
        }
        ASSERT_FALSE(shown.is_null());
        const CommandCheckResult same = verify(c.section, shown);
        EXPECT_GT(wire.count(c.fetch), fetchesBefore);
        EXPECT_EQ(same.status, CommandCheckStatus::Success) << shown.dump() << " / " << json(same.actual).dump();
        EXPECT_EQ(same.message, "Update successful");
        json other = withOneValueChanged(shown);
        if (c.section == E::userPresets) other["name"] = "no such preset name";
        ASSERT_NE(other, shown);
        const CommandCheckResult changed = verify(c.section, other);
        EXPECT_EQ(changed.status, CommandCheckStatus::PartialSuccess) << other.dump();
        EXPECT_NE(changed.message.find("verification mismatch after update"), std::string::npos) << changed.message;
    }
    EXPECT_TRUE(info.settings && info.dmxPorts && info.dmxInputs && info.dmxMerge && info.networkPorts &&
                info.qosConfig && info.vlanConfigs && info.igmpConfig && info.cues && info.userPresets &&
                info.remoteInputs && info.remoteInputSettings && info.outputSource && info.outputPorts &&
                info.emergencyCue);
}

}  // namespace
