// The gateway -> REST conversion: gateway pages (the fixtures, read by the page parsers) become the
// KaldorInfo that clients see, compared with golden files; ajv checks the golden files against the API
// document's KaldorInfo schema.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KaldorTestSupport.h"
#include "kaldor/KaldorJsonParser.h"
#include "kaldor/KaldorRestConversion.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDmxInput.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorInfo.h"
#include "rest/model/KaldorOutputPort.h"
#include "rest/model/KaldorRemoteInput.h"
#include "rest/model/KaldorTK8NetworkConfig.h"
#include "rest/model/KaldorUserPreset.h"
#include "support/Peers.h"

namespace {

using nlohmann::json;
using kaldor::KaldorJsonParser;
namespace model = org::openapitools::server::model;
namespace fs = std::filesystem;

// The trailing slash matters, because page() and the golden paths append bare file names. kGolden
// is built from this string, and globals in one source file are initialised in order of
// declaration, so this one has to stay first.
const std::string kFixtures = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
const std::string kGolden = kFixtures + "rest/";

// A missing file and an empty one are reported alike. The check is EXPECT because gtest's ASSERT
// macros return without a value and so cannot stand in a function that returns a string; the
// caller goes on with an empty text.
std::string page(const std::string& name) {
    const auto text = kaldor_test::readFile(kFixtures + name);
    EXPECT_FALSE(text.empty()) << "missing fixture " << name;
    return text;
}

// A page that does not parse fails the test by name but still yields a default T, so the rest of
// the scenario runs without reading an empty optional. T therefore has to be default
// constructible.
template <class T>
T parsed(const std::optional<T>& value, const std::string& name) {
    EXPECT_TRUE(value.has_value()) << name << " does not parse";
    return value.value_or(T{});
}

// One gateway's sections as the page parsers give them; each optional is a section the gateway was read for.
struct Gateway {
    std::optional<kaldor::DeviceSettings> settings;
    std::optional<kaldor::NetworkQoS> qos;
    std::optional<std::vector<kaldor::NetworkVlan>> vlans;
    std::optional<std::vector<kaldor::NetworkPort>> networkPorts;
    std::optional<kaldor::NetworkIgmp> igmp;
    std::optional<std::vector<kaldor::NetworkIgmpGroup>> igmpGroups;
    // This has the same type as igmp and comes from the same parser, but from a different page, so
    // the compiler will not notice if the two are swapped.
    std::optional<kaldor::NetworkIgmp> igmpDefault;
    // These are the states of the network switch ports. The status of a DMX port has no field of
    // its own here; portsWithStatus writes it into dmxPorts.
    std::optional<std::vector<kaldor::NetworkPortStatus>> portStatus;
    std::optional<std::vector<kaldor::DmxPort>> dmxPorts;
    std::optional<std::vector<kaldor::DmxInput>> dmxInputs;
    std::optional<kaldor::DmxMerge> dmxMerge;
    std::optional<kaldor::IpConfig> ipConfig;
    std::optional<std::vector<kaldor::Cue>> cues;
    std::optional<std::vector<kaldor::KaldorPreset>> presets;
    std::optional<std::vector<kaldor::UserPreset>> userPresets;
    std::optional<std::vector<kaldor::RemoteInput>> remoteInputs;
    std::optional<kaldor::RemoteInputSettings> remoteInputSettings;
    std::optional<kaldor::CueSettings> cueSettings;
    std::optional<kaldor::CueStatus> cueStatus;
    std::optional<kaldor::OutputSource> outputSource;
    std::optional<std::vector<kaldor::OutputPort>> outputPorts;
    std::optional<kaldor::EmergencyCue> emergencyCue;

    // Returns a pointer into the optional, or null for a section that was not read. An optional
    // holding an empty vector gives a non-null pointer, so "read, but no entries" stays distinct
    // from "never read".
    template <class T>
    static const T* view(const std::optional<T>& section) {
        return section ? &*section : nullptr;
    }

    // The result only points into this Gateway, so the Gateway has to stay alive and unchanged
    // until toRest has run. It can be called on a temporary only when toRest is part of the same
    // full expression.
    kaldor::GatewaySections sections() const {
        kaldor::GatewaySections s;
        s.settings = view(settings);
        // The areas are filled by position, so their order has to follow the member order of
        // SwitchAreas. Exchanging igmp and igmpDefault would still compile. When no switch page
        // was read, the pointers here are all null.
        s.switchAreas = {view(qos), view(vlans), view(networkPorts), view(igmp), view(igmpGroups), view(igmpDefault),
                         view(portStatus)};
        s.dmxPorts = view(dmxPorts);
        s.dmxInputs = view(dmxInputs);
        s.dmxMerge = view(dmxMerge);
        s.ipConfig = view(ipConfig);
        s.cues = view(cues);
        s.presets = view(presets);
        s.userPresets = view(userPresets);
        s.remoteInputs = view(remoteInputs);
        s.remoteInputSettings = view(remoteInputSettings);
        s.cueSettings = view(cueSettings);
        s.cueStatus = view(cueStatus);
        s.outputSource = view(outputSource);
        s.outputPorts = view(outputPorts);
        s.emergencyCue = view(emergencyCue);
        return s;
    }
};

// The port status page fills the ports by position, as the gateway device does.
std::vector<kaldor::DmxPort> portsWithStatus(const std::string& portsPage, const std::string& statusPage) {
    auto ports = parsed(KaldorJsonParser::parseDmxPorts(page(portsPage)), portsPage);
    const auto status = parsed(KaldorJsonParser::parseDmxPortStatus(page(statusPage)), statusPage);
    // The loop stops at the shorter list: ports beyond the status page keep what their own parser
    // left in status, and surplus status entries are dropped.
    for (std::size_t i = 0; i < ports.size() && i < status.size(); ++i)
        ports[i].status = status[i];
    return ports;
}

// A gateway of the TQ10 family in universe mode 0, every non-switch section read.
Gateway tq10ModeZero(const std::string& userPresetsPage) {
    Gateway g;
    g.settings = parsed(KaldorJsonParser::parseSettings(page("Setting.json")), "Setting.json");
    g.dmxPorts = portsWithStatus("DMXPorts.json", "DMXPortsGet.json");
    g.dmxInputs = parsed(KaldorJsonParser::parseDmxInputs(page("DMXInputab.json")), "DMXInputab.json");
    g.dmxMerge = parsed(KaldorJsonParser::parseDmxMerge(page("DMXInputMerger.json")), "DMXInputMerger.json");
    g.ipConfig = parsed(KaldorJsonParser::parseIpConfig(page("IP.json")), "IP.json");
    g.cues = parsed(KaldorJsonParser::parseCues(page("Cues.json")), "Cues.json");
    g.cueSettings = parsed(KaldorJsonParser::parseCueSettings(page("CuesSetting.json")), "CuesSetting.json");
    g.cueStatus = parsed(KaldorJsonParser::parseCueStatus(page("CuesStatus.json")), "CuesStatus.json");
    g.presets = parsed(KaldorJsonParser::parseKaldorPresets(page("Presets.json")), "Presets.json");
    g.userPresets = parsed(KaldorJsonParser::parseUserPresets(page(userPresetsPage)), userPresetsPage);
    g.remoteInputs = parsed(KaldorJsonParser::parseRemoteInputs(page("RemoteInputs.json")), "RemoteInputs.json");
    g.remoteInputSettings =
        parsed(KaldorJsonParser::parseRemoteInputSettings(page("RemoteInputsSetting.json")), "RemoteInputsSetting.json");
    g.emergencyCue = parsed(KaldorJsonParser::parseEmergencyCue(page("EmergencyKey.json")), "EmergencyKey.json");
    g.outputSource = parsed(KaldorJsonParser::parseOutputSource(page("OutputSource.json")), "OutputSource.json");
    g.outputPorts = parsed(KaldorJsonParser::parseOutputPorts(page("OutputPorts.json")), "OutputPorts.json");
    return g;
}

// Pairs a golden file name, relative to kGolden, with the function that builds its input. A plain
// function pointer is enough because the lambdas capture nothing. The building is put off until
// the test calls it, so a fixture failure appears under that scenario's trace, and the ajv test
// can use the names without parsing a page.
struct Scenario {
    const char* golden;
    Gateway (*build)();
};

// One table serves both the conversion test and the ajv test, so a new scenario is compared with
// its golden file and checked against the schema without a second list to maintain.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        // Universe mode 0: Art-Net universes +1, sACN ones not; the output source (sACN 42) +1; ptSource 0
        // and non-zero; the port status pair with -1 where the page lacks it; 512 levels per cue;
        // settings without switch areas carry an empty tk8.
        {"tq10_universe_mode0.json", [] { return tq10ModeZero("UserPresets_owners.json"); }},
        // Universe mode 1: nothing adjusted; every switch area of a TK8 inside settings.tk8.
        {"tk8_universe_mode1.json",
         [] {
             Gateway g;
             g.settings = parsed(KaldorJsonParser::parseSettings(page("Setting_TK8.json")), "Setting_TK8.json");
             g.qos = parsed(KaldorJsonParser::parseNetworkQoS(page("NetQosSet.json")), "NetQosSet.json");
             g.vlans = parsed(KaldorJsonParser::parseNetworkVlans(page("NetVlanSet.json")), "NetVlanSet.json");
             g.networkPorts = parsed(KaldorJsonParser::parseNetworkPorts(page("NetPortsSet.json")), "NetPortsSet.json");
             g.igmp = parsed(KaldorJsonParser::parseNetworkIgmp(page("NetIgmpSet.json")), "NetIgmpSet.json");
             g.igmpGroups =
                 parsed(KaldorJsonParser::parseNetworkIgmpGroups(page("NetIgmpGroupGet.json")), "NetIgmpGroupGet.json");
             g.igmpDefault = parsed(KaldorJsonParser::parseNetworkIgmp(page("NetIgmpDefault.json")), "NetIgmpDefault.json");
             g.portStatus =
                 parsed(KaldorJsonParser::parseNetworkPortStatus(page("NetPortsGet.json")), "NetPortsGet.json");
             g.dmxPorts = portsWithStatus("DMXPorts.json", "DMXPortsGet.json");
             g.dmxInputs = parsed(KaldorJsonParser::parseDmxInputs(page("DMXInputab.json")), "DMXInputab.json");
             g.remoteInputs = parsed(KaldorJsonParser::parseRemoteInputs(page("RemoteInputs.json")), "RemoteInputs.json");
             g.outputSource = parsed(KaldorJsonParser::parseOutputSource(page("OutputSource.json")), "OutputSource.json");
             g.outputPorts = parsed(KaldorJsonParser::parseOutputPorts(page("OutputPorts.json")), "OutputPorts.json");
             return g;
         }},
        // Settings never read: no universe adjusted; output ports without a source show protocol 0, universe 0.
        {"settings_unknown.json",
         [] {
             Gateway g;
             g.dmxPorts = portsWithStatus("DMXPorts.json", "DMXPortsGet.json");
             g.dmxInputs = parsed(KaldorJsonParser::parseDmxInputs(page("DMXInputab.json")), "DMXInputab.json");
             g.remoteInputs = parsed(KaldorJsonParser::parseRemoteInputs(page("RemoteInputs.json")), "RemoteInputs.json");
             g.outputPorts = parsed(KaldorJsonParser::parseOutputPorts(page("OutputPorts.json")), "OutputPorts.json");
             // An engaged but empty vector stands for a gateway that was asked for its cues and
             // has none. Sections left out of this scenario, such as settings and outputSource,
             // reach toRest as null instead.
             g.cues = std::vector<kaldor::Cue>{};
             return g;
         }},
        // Universe mode 0 at the edges: 65535 + 1 is 0 in 16 bits, the resend universe follows its own
        // protocol, an output source of protocol 2 keeps its universe, the remote-input fall-backs.
        {"universe_edges.json",
         [] {
             Gateway g;
             g.settings = parsed(KaldorJsonParser::parseSettings(page("Setting.json")), "Setting.json");
             // The ports are taken without a status page here, so their status fields stay as
             // parseDmxPorts leaves them.
             g.dmxPorts = parsed(KaldorJsonParser::parseDmxPorts(page("DMXPorts_edges.json")), "DMXPorts_edges.json");
             g.remoteInputs = parsed(KaldorJsonParser::parseRemoteInputs(page("RemoteInputs_fallbacks.json")),
                                     "RemoteInputs_fallbacks.json");
             g.outputSource =
                 parsed(KaldorJsonParser::parseOutputSource(page("OutputSource_none.json")), "OutputSource_none.json");
             g.outputPorts = parsed(KaldorJsonParser::parseOutputPorts(page("OutputPorts.json")), "OutputPorts.json");
             return g;
         }},
    };
    return table;
}

// KORV_UPDATE_GOLDEN=1 rewrites the golden files from the conversion (review the diff before committing).
bool updatingGolden() {
    // The null test has to come first, since building a std::string from a null pointer is
    // undefined. Only the exact value "1" switches rewriting on; "true" or "0" leaves the golden
    // files alone.
    const char* flag = std::getenv("KORV_UPDATE_GOLDEN");
    return flag != nullptr && std::string(flag) == "1";
}

TEST(KaldorRestConversion, FixturesMatchTheGoldenRecords) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.golden);
        const Gateway gateway = scenario.build();
        const model::KaldorInfo info = kaldor::toRest(gateway.sections());
        const json written = info;
        // In update mode the file is written first and then read back like any other golden file,
        // so the comparison below passes on what was just written. Only a run without the flag
        // tests the conversion against earlier results.
        if (updatingGolden()) {
            fs::create_directories(kGolden);
            kaldor_test::writeFile(kGolden + scenario.golden, written.dump(1) + "\n");
        }
        const auto goldenText = kaldor_test::readFile(kGolden + scenario.golden);
        ASSERT_FALSE(goldenText.empty()) << "missing golden file (KORV_UPDATE_GOLDEN=1 writes it)";
        // Both sides are compared as parsed JSON, so indentation and key order in the golden file
        // do not count.
        const json golden = json::parse(goldenText);
        EXPECT_EQ(written, golden) << written.dump(1);

        // The record the client reads back is the same record, also through the direct text writer.
        std::string text;
        writeJsonText(text, info);
        // This is an exact text comparison. nlohmann's default object type keeps its keys sorted,
        // so the direct writer has to emit keys in that same order and with the same compact
        // spacing as dump().
        EXPECT_EQ(text, written.dump());
        model::KaldorInfo readBack;
        from_json(json::parse(text), readBack);
        EXPECT_TRUE(readBack == info);
    }
}

// The rules the golden files hold, stated once more where a wrong value would be easy to miss.
TEST(KaldorRestConversion, UniverseNumberingAndFallbacks) {
    kaldor::DeviceSettings modeZero;
    modeZero.universeMode = 0;
    kaldor::DeviceSettings modeOne;
    modeOne.universeMode = 1;
    // Only a known mode 0 turns the +1 on. Settings that were never read count as "do not adjust",
    // the same as mode 1.
    EXPECT_TRUE(kaldor::universeBaseApplies(&modeZero));
    EXPECT_FALSE(kaldor::universeBaseApplies(&modeOne));
    EXPECT_FALSE(kaldor::universeBaseApplies(nullptr));

    struct PortCase {
        std::uint8_t protocol, resendProtocol;
        std::uint16_t universe;
        bool base;
        std::int32_t shown, shownResend;
    };
    // In each row shown follows protocol and shownResend follows resendProtocol. Row two: protocol
    // 1 keeps universe 0 as 0, while resend protocol 0 turns the same 0 into 1. Protocol 2 is
    // raised like protocol 0, so 7 becomes 8. In the last row 65535 + 1 wraps to 0.
    for (const auto& c : std::vector<PortCase>{{0, 0, 0, true, 1, 1},
                                               {1, 0, 0, true, 0, 1},
                                               {0, 1, 0, true, 1, 0},
                                               {2, 2, 7, true, 8, 8},
                                               {0, 0, 0, false, 0, 0},
                                               {0, 0, 65535, true, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "protocol " << int(c.protocol) << " resend " << int(c.resendProtocol)
                                        << " universe " << c.universe << " base " << c.base);
        kaldor::DmxPort port;
        port.protocol = c.protocol;
        port.resendProtocol = c.resendProtocol;
        // One number goes into all three fields, so a difference in the results can come only from
        // the protocols. The merge universe has no protocol of its own here and follows that of
        // the port.
        port.universe = port.mergeUniverse = port.resendUniverse = c.universe;
        const auto rest = kaldor::toRest(port, c.base);
        EXPECT_EQ(rest.getUniverse(), c.shown);
        EXPECT_EQ(rest.getMergeUniverse(), c.shown);
        EXPECT_EQ(rest.getResendUniverse(), c.shownResend);
        // No status was put into this port, and both values read -1 rather than 0, which could be
        // taken for a real reading.
        EXPECT_EQ(rest.getStatus(), -1);
        EXPECT_EQ(rest.getDeviceCount(), -1);
    }

    // A source of 0 is replaced by the mode, so 0 with mode 2 shows 2, while source 1 is shown as
    // it is. The universes keep their DmxInput defaults: under protocol 1 the first is not raised,
    // and under merge protocol 0 the second is, giving 1 and 2.
    kaldor::DmxInput input;
    input.source = 0;
    input.mode = 2;
    input.protocol = 1;
    input.mergeProtocol = 0;
    const auto restInput = kaldor::toRest(input, true);
    EXPECT_EQ(restInput.getSource(), 2);
    EXPECT_EQ(restInput.getUniverse(), 1);
    EXPECT_EQ(restInput.getMergeUniverse(), 2);
    input.source = 1;
    EXPECT_EQ(kaldor::toRest(input, true).getSource(), 1);

    kaldor::RemoteInput remote;
    // Zero in one of the two universes means "take the other", and this is decided before the +1.
    // Here 0 falls back to 5, shown as 5 or, with the base, 6. Raising first would turn 0 into 1
    // and hide the fall-back. The sACN universe 9 is never raised. Further down the roles are
    // reversed: 0 takes 7 and shows 8.
    remote.sourceArtNetUniverse = 0;
    remote.sourceUniverse = 5;
    remote.sourceSacnUniverse = 9;
    EXPECT_EQ(kaldor::toRest(remote, false).getSourceArtNetUniverse(), 5);
    EXPECT_EQ(kaldor::toRest(remote, true).getSourceArtNetUniverse(), 6);
    EXPECT_EQ(kaldor::toRest(remote, true).getSourceUniverse(), 6);
    EXPECT_EQ(kaldor::toRest(remote, true).getSourceSacnUniverse(), 9);
    remote.sourceArtNetUniverse = 7;
    remote.sourceUniverse = 0;
    EXPECT_EQ(kaldor::toRest(remote, true).getSourceUniverse(), 8);

    // The output source has its own rule, which differs from that of the DMX ports: protocol 1 is
    // raised (3 becomes 4) and protocol 2 is not (3 stays 3), whereas a port keeps its number
    // under protocol 1 and is raised under protocol 2.
    kaldor::OutputSource none{2, 3};
    kaldor::OutputSource sacn{1, 3};
    EXPECT_EQ(kaldor::toRest(kaldor::OutputPort{}, &none, true).getUniverse(), 3);
    EXPECT_EQ(kaldor::toRest(kaldor::OutputPort{}, &sacn, true).getUniverse(), 4);
    // Without a source both fields are still set, and the 0 is not raised although the base
    // applies, so clients find the keys present in either case.
    const auto unknown = kaldor::toRest(kaldor::OutputPort{}, nullptr, true);
    EXPECT_TRUE(unknown.protocolIsSet() && unknown.universeIsSet());
    EXPECT_EQ(unknown.getProtocol(), 0);
    EXPECT_EQ(unknown.getUniverse(), 0);
}

TEST(KaldorRestConversion, CueLevelsAndSettingsWithoutSwitchAreas) {
    kaldor::Cue cue;
    for (std::size_t i = 0; i < cue.dmxData.size(); ++i)
        cue.dmxData[i] = static_cast<std::uint8_t>(i * 7);
    const auto rest = kaldor::toRest(cue);
    ASSERT_EQ(rest.getDmxData().size(), 512u);
    EXPECT_EQ(rest.getDmxData()[1], 7);
    // 511 * 7 is 3577, which is 249 modulo 256. A level above 127 also shows that the bytes are
    // widened as unsigned; as signed values this one would come out as -7.
    EXPECT_EQ(rest.getDmxData()[511], (511 * 7) % 256);
    std::stringstream msg;
    EXPECT_TRUE(rest.validate(msg)) << msg.str();

    const auto settings = kaldor::toRest(kaldor::DeviceSettings{}, kaldor::SwitchAreas{});
    EXPECT_TRUE(settings.tk8IsSet());
    EXPECT_EQ(json(settings).at("tk8"), json::object());
    // The count includes the empty tk8 object, so adding or removing a settings key means changing
    // this number.
    EXPECT_EQ(json(settings).size(), 20u) << "every settings key is set";
}

// A VLAN index the REST record cannot hold leaves that one area out; the other areas stay.
TEST(KaldorRestConversion, SwitchAreaThatDoesNotFitIsLeftOut) {
    std::vector<kaldor::NetworkVlan> vlans(1);
    // The index fits an unsigned 32-bit number but lies above 2147483647, the largest signed one.
    // The QoS area beside it is valid and shows that the conversion goes on past the area it
    // drops.
    vlans[0].index = 3000000000u;
    kaldor::NetworkQoS qos;
    qos.qosMode = 2;
    kaldor::SwitchAreas areas;
    areas.vlans = &vlans;
    areas.qos = &qos;
    const auto settings = kaldor::toRest(kaldor::DeviceSettings{}, areas);
    const auto tk8 = settings.getTk8();
    EXPECT_FALSE(tk8.vlanConfigsIsSet());
    EXPECT_TRUE(tk8.getVlanConfigs().empty());
    ASSERT_TRUE(tk8.qosConfigIsSet());
    EXPECT_EQ(tk8.getQosConfig().getPtNetQosMode(), 2);
}

// The gateway's own user presets may carry owners the REST record's rule refuses: the conversion keeps
// the gateway's value, and the record's validate names the element.
TEST(KaldorRestConversion, OwnersOutsideTheRuleAreKeptAndReported) {
    // The temporary Gateway lives until the end of this full expression, so the pointers from
    // sections() are still valid while toRest runs.
    const auto info = kaldor::toRest(tq10ModeZero("UserPresets.json").sections());
    ASSERT_EQ(info.getUserPresets().size(), 3u);
    EXPECT_EQ(info.getUserPresets()[0].getOwner(), 2);
    std::stringstream msg;
    EXPECT_FALSE(info.validate(msg));
    // The text is compared whole: validate goes on after the first bad element and adds one
    // message for each, closed by a semicolon, in list order.
    EXPECT_EQ(msg.str(), "KaldorInfo.userPresets[0].userPresets.owner: must be less than or equal to 1;"
                         "KaldorInfo.userPresets[1].userPresets.owner: must be less than or equal to 1;"
                         "KaldorInfo.userPresets[2].userPresets.owner: must be less than or equal to 1;");
}

struct Run {
    // Stays -1 when the command could not be started and is also -1 when it was ended by a signal,
    // so it cannot be confused with a real exit code, which is 0 to 255.
    int status = -1;
    std::string output;
};

// Runs the ajv validator of tests/rest/node on files against the document's KaldorInfo schema.
Run validateWithAjv(const std::string& nodeDir, const std::vector<std::string>& files) {
    std::string command =
        "node '" + nodeDir + "/validate_schema.js' --closed '" + KORV_SOURCE_DIR + "/api/openapi.yaml' KaldorInfo";
    for (const auto& file : files)
        command += " '" + file + "'";
    // popen reads only standard output, so standard error is joined to it; otherwise the failure
    // messages of node would be missing from the test output.
    command += " 2>&1";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, n);
    // pclose returns a wait status, not the exit code, so the code has to be taken out with the
    // wait macros. WEXITSTATUS has a meaning only if WIFEXITED holds.
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// ajv, an outside JSON Schema validator, accepts every golden KaldorInfo against the published schema,
// closed to undeclared keys (and refuses a broken one, so a validator that accepts everything does not
// pass).
TEST(KaldorRestConversion, AjvAcceptsTheGoldenRecords) {
    const std::string nodeDir = std::string(KORV_SOURCE_DIR) + "/tests/rest/node";
    const bool ready = std::system("node --version > /dev/null 2>&1") == 0 && fs::exists(nodeDir + "/node_modules/ajv") &&
                       fs::exists(nodeDir + "/node_modules/js-yaml");
    if (!ready) KORV_NEEDS_PEER("node or tests/rest/node/node_modules (ajv, js-yaml) missing: run scripts/install-deps");
    std::vector<std::string> golden;
    for (const auto& scenario : scenarios())
        golden.push_back(kGolden + scenario.golden);
    // The files on disk are validated, not a fresh conversion; FixturesMatchTheGoldenRecords is
    // what ties the two together.
    const auto accepted = validateWithAjv(nodeDir, golden);
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    // Exit code 0 alone would also fit a validator that skipped a file, so each path has to be
    // reported as ok.
    for (const auto& file : golden)
        EXPECT_NE(accepted.output.find("ok " + file), std::string::npos) << accepted.output;

    // The process id keeps test processes that run at the same time from sharing this file.
    const std::string broken =
        (fs::temp_directory_path() / ("korv-kaldorinfo-broken-" + std::to_string(::getpid()) + ".json")).string();
    // One document breaks three rules: 3 levels instead of 512, settings without deviceType, and a
    // port key the schema does not declare. All three messages are expected from one run, so the
    // validator has to collect errors rather than stop at the first.
    kaldor_test::writeFile(broken, R"({"cues": [{"dmxData": [1, 2, 3]}], "settings": {"deviceName": "x"},
                                        "dmxPorts": [{"frameRate": 1}]})");
    const auto refused = validateWithAjv(nodeDir, {broken});
    fs::remove(broken);
    // Exactly 1 is asked for, because a shell that cannot find node gives 127 and a run ended by a
    // signal gives -1; neither would be a refusal by the schema.
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("must NOT have fewer than 512 items"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("must have required property 'deviceType'"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("must NOT have additional properties"), std::string::npos) << refused.output;
}

} // namespace
