/*
 * Runs the command runner against gateways the test controls and checks the forms it posts, the
 * sections it reads back and the files it uploads. The base fixture swaps the HTTP client factory
 * for a scripted wire, registers one unified device, and pumps the gateway's callbacks so that a
 * command moves on only when the test lets it. The form tables pair an arranged `info` with an
 * action and the posts it must give, and a write fixture plays them one post at a time. The upload
 * fixture puts the production client back and aims a new gateway object at a local recorder.
 */
#pragma once
// The fixtures of the gateway runner's tests (KaldorCommandRunner_test.cpp, KaldorRunner*_test.cpp): the
// runner against scripted gateway clients (the real coordinator, a device object whose exchanges the test
// answers, and the unified device found again by id in every step), the form tables of the section writes
// and actions, and the uploads over the production transport.
#include <map>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "CommandTestSupport.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "kaldor/KaldorRestConversion.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXLogging.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorEndpoint.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDevice.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorNetworkPort.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorRunCue.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorSaveUserPreset.h"
#include "support/NullNetworkManagers.h"
#include "support/FilesAndWaits.h"
#include "support/ScriptedGatewayClient.h"
#include "../kaldor/GatewayRecorder.h"
#include "http/DeviceHttpNX.h"
#include "support/Eventually.h"

// A named namespace: the tests of each file must find the same fixture classes.
namespace kaldorrunnertest {

using json = nlohmann::json;
using kaldor::HttpResult;
using SettingsUpdate = org::openapitools::server::model::KaldorDeviceSettingsUpdate;
using IpUpdate = org::openapitools::server::model::KaldorIpConfigUpdate;

// The prefix serve() puts before a path. The device made in SetUp has the same host and port 80,
// which an http URL implies when it names none.
constexpr const char* kGatewayUrl = "http://127.0.0.1";

// What the runner asked of the gateway manager, as "clear:<ip>:<section>" and "inflight:<ip>:<0|1>".
struct RecordingKaldorGateway : kaldor::IKaldorGateway {
    // One list for every kind of call, so a test can check order across kinds, such as a poll time
    // cleared before or after a mark was released.
    std::vector<std::string> calls;
    void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint e) override {
        calls.push_back("clear:" + ip + ":" + std::to_string(int(e)));
    }
    void clearAllPollTimes(const std::string& ip) override { calls.push_back("clearAll:" + ip); }
    // The duration is not recorded; a test can see that polling was suppressed, but not for how
    // long.
    void suppressPolling(const std::string& ip, std::chrono::milliseconds) override { calls.push_back("suppress:" + ip); }
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) override {
        calls.push_back("inflight:" + ip + ":1");
        // Pre-increment makes the first mark 1, so 0 is not handed out here. With marks 1 for
        // address A and 2 for address B, releasing 2 logs "inflight:B:0", whatever the order of
        // release.
        markIps[++lastMark] = ip;
        limits.push_back(limit);
        return lastMark;
    }
    // A release names the address its mark was given for.
    void releaseCommandMark(std::uint64_t mark) override { calls.push_back("inflight:" + markIps[mark] + ":0"); }
    // Entries stay after a release, so a second release of the same mark shows up as a second call
    // with its address. A mark that was not given out logs an empty address, because operator[]
    // adds a blank entry.
    std::map<std::uint64_t, std::string> markIps;
    std::uint64_t lastMark = 0;
    // Filled in step with the marks: the limit of mark n is at position n - 1.
    std::vector<std::chrono::milliseconds> limits;
    // Not the device's own default: what an upload's long limit must return to.
    std::chrono::milliseconds requestTimeout() const override { return std::chrono::milliseconds(32000); }
};

// The scripted wire outlives the coordinator, whose pending commands keep the gateway's scripted client.
struct KaldorRunnerWire {
    korvtest::ManagerWire wire;
};

// The order of the bases matters: they are built left to right and destroyed right to left, so the
// wire is there before the stage is built and is still there while the stage is torn down. The
// derived fixtures rely on SetUp and TearDown here being called from their own.
class KaldorRunnerTest : public ::testing::Test,
                         protected KaldorRunnerWire,
                         protected commandtest::GatewayRunnerStage {
protected:
    void SetUp() override {
        // Saved before the factory is replaced, as TearDown hands this value back and tests
        // outside this fixture depend on it.
        previousFactory = kaldor::getHttpClientFactory();
        // The wire and the factory are in place before the device is made, so a client it asks for
        // is a scripted one whether it asks in its constructor or later.
        korvtest::gManagerWire = &wire;
        kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
        gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", 80, "");
        // Zeroed apart from the first and last byte: a fixed id that is not all zeros, so the
        // device id is the same in every run.
        UUIDv4 uuid{};
        uuid[0] = 0x4B;
        uuid[15] = 0x07;
        UnifiedDevice device;
        device.setUuid(uuid);
        // The addresses of the fixture's own members are registered. Cases that change `info`
        // after SetUp thereby change what the runner finds cached.
        device.addDevice(UnifiedDevice::KALDOR, &info);
        device.addDevice(UnifiedDevice::RDM, &rdm);
        // A failure here ends SetUp before the lookup result is dereferenced. GoogleTest then
        // skips the test body but still runs TearDown.
        ASSERT_TRUE(devices.addDevice(device));
        // Looked up again in the manager rather than taken from the local `device`, which ends
        // with this function.
        resolved.unifiedDevice = devices.findDeviceByUuid(uuid);
        resolved.deviceId = resolved.unifiedDevice->getIdAsString();
        resolved.networkManagers = &network;
        // `resolved` and `gateway` share one device object: commands go through the first and
        // pump() drives the second.
        resolved.kaldorDevice = gateway;
    }
    // Both references are dropped first, so that a device nobody else holds is destroyed while the
    // wire pointer is still set. Only then are the factory and the pointer put back.
    void TearDown() override {
        gateway.reset();
        resolved.kaldorDevice.reset();
        kaldor::setHttpClientFactory(previousFactory);
        korvtest::gManagerWire = nullptr;
    }

    // Runs the completions the gateway has ready, and those their steps queue in turn.
    void pump() {
        // A completion may queue another step, so one pass is not enough. The fixed bound keeps a
        // step that queues itself again from hanging the test; a chain longer than eight rounds
        // goes on at the next pump.
        for (int round = 0; round < 8; ++round) gateway->processPendingCallbacks();
    }
    // Answers the oldest unanswered exchange whose URL holds `part`, then runs what follows.
    void answer(const std::string& part, HttpResult result, std::string body = {}) {
        // `part` may match anywhere in the URL, so a short one can hit an older exchange than the
        // one meant. A test with several open exchanges should pass enough of the path to tell
        // them apart.
        for (size_t i = 0; i < wire.exchanges.size(); ++i) {
            if (!wire.exchanges[i].answered && wire.exchanges[i].url.find(part) != std::string::npos) {
                // The body is moved out, so the function must return after the first match.
                // Returning also means that exchanges opened by pump() stay open for the next
                // call.
                wire.answer(i, result, std::move(body));
                pump();
                return;
            }
        }
        // Not fatal: the test is marked as failed and runs on, with nothing answered.
        ADD_FAILURE() << "no open exchange for " << part;
    }
    void serve(const std::string& path, HttpResult result, const std::string& body = {}) {
        wire.serve(std::string(kGatewayUrl) + path, result, body);
    }
    // The read-back of one section for a waiting command of its own; its verdict.
    CommandCheckResult verifySection(kaldor::KaldorEndpoint section, const json& expected) {
        // The read-back reports to a command by device and request id, so one is submitted first.
        // Both ids here must equal those given to verifySectionUpdate below.
        Command c;
        c.requestId = "req-readback";
        c.deviceId = resolved.deviceId;
        c.timeout = 10000;
        // Reports success without sending anything, which leaves the command waiting for the
        // verdict of the read-back.
        c.send = [] { return std::expected<void, CommandError>(); };
        c.completion = std::make_unique<NoopCompletion>();
        EXPECT_TRUE(coordinator.submit(std::move(c)).has_value());
        // Counted after submit, so that the check below sees just what the read-back completed.
        const size_t before = observer.completed.size();
        // The test gets no turn between this call and the check, so what the section's read is to
        // return has to be arranged beforehand, for example with serve().
        runner.verifySectionUpdate(section, {resolved.deviceId, "req-readback", &network, {}}, gateway, expected);
        pump();
        // Exactly one completion is expected. If none came, the failure is recorded and the value
        // returned is that of an earlier command, or the blank one.
        EXPECT_EQ(observer.completed.size(), before + 1);
        return lastVerdict();
    }
    const CommandCheckResult& lastVerdict() {
        // The function returns a reference, so the blank verdict must be static. Otherwise the
        // reference points into observer.completed; a caller that will run more completions should
        // copy it first, as verifySection does by returning a value.
        static const CommandCheckResult none;
        return observer.completed.empty() ? none : observer.completed.back().second;
    }
    std::string requestIdOf(const CommandResult& result) {
        EXPECT_TRUE(result.has_value());
        // The expectation above does not stop the function, so a refused command has to be caught
        // here before it is dereferenced; it yields an empty id.
        return result ? commandResultRequestId(*result) : std::string();
    }

    kaldor::HttpClientFactory previousFactory = nullptr;
    RecordingKaldorGateway gatewayAdapter;
    // Declared after gatewayAdapter because members are built in this order and the runner takes
    // the adapter in its constructor.
    KaldorCommandRunner runner{gatewayAdapter, coordinator};
    kaldor::KaldorDeviceInfo info;
    RdmDevice rdm{RdmUid(0x4B44, 1)};
    std::shared_ptr<kaldor::KaldorDevice> gateway;
    ResolvedDevice resolved;
};

namespace model = org::openapitools::server::model;

// Malformed text makes json::parse throw, so a typo in a case fails the test instead of passing as
// an empty record.
template <class T>
T recordOf(const char* text) {
    return json::parse(text).get<T>();
}
// The text must be a JSON array. For ports and inputs the position counts: in [{},{"mode":2}] the
// empty first element leaves port 1 alone and makes the second one port 2.
template <class T>
std::vector<T> listOf(const char* text) {
    return json::parse(text).get<std::vector<T>>();
}

// Values are compared as text, so "5" does not match "05". If a name occurs more than once, one
// matching pair is enough.
inline bool formHas(const kaldor::IHttpClient::FormFields& form, const std::string& name, const std::string& value) {
    for (const auto& [k, v] : form)
        if (k == name && v == value) return true;
    return false;
}
// Looks at the name only: a field sent with an empty value still counts as sent, which is what the
// absent list needs.
inline bool formNames(const kaldor::IHttpClient::FormFields& form, const std::string& name) {
    for (const auto& [k, v] : form)
        if (k == name) return true;
    return false;
}

// One post the write must make: its path, pairs it carries, and names it must leave out.
struct ExpectedPost {
    // Looked for as a part of the URL, not compared with the whole of it.
    const char* path;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The default lets a case that forbids no field leave out the third brace.
    std::vector<std::string> absent = {};
};

// The form table and what its cases arrange.
class KaldorFormTables : public KaldorRunnerTest {
protected:
    // Every section a write lays itself over as read from a gateway that lists nothing and holds the
    // start values: the forms show the records' defaults, and no write reads first.
    void knownWithStartValues() {
        // Clears everything first, including the device type and the VLAN list, which get no value
        // below. After that an optional that holds an empty list means "read, and nothing there",
        // while an unset one means "not read".
        info = kaldor::KaldorDeviceInfo{};
        info.settings = kaldor::DeviceSettings{};
        info.dmxPorts = std::vector<kaldor::DmxPort>{};
        info.dmxInputs = std::vector<kaldor::DmxInput>{};
        info.dmxMerge = kaldor::DmxMerge{};
        info.cues = std::vector<kaldor::Cue>{};
        info.remoteInputs = std::vector<kaldor::RemoteInput>{};
        info.remoteInputSettings = kaldor::RemoteInputSettings{};
        info.outputSource = kaldor::OutputSource{0, 0};
        info.outputPorts = std::vector<kaldor::OutputPort>{};
        info.emergencyCue = kaldor::EmergencyCue{};
    }
    // With universeMode 0 the cases expect universes of protocol 0 to go out one lower: 5 is
    // posted as 4. The whole settings record is replaced, so a type set by model() before this
    // call is lost.
    void offsetOne() {
        kaldor::DeviceSettings settings;
        settings.universeMode = 0;
        info.settings = settings;
    }
    // Keeps the other settings and changes only the type. The factory preset cases depend on it:
    // "KALDOR TQ10" posts universeA and universeB, while "OTHER", given a universeA, posts just
    // universe 0. The remote input case sets info.deviceType instead, which is another field.
    void model(const char* type) {
        kaldor::DeviceSettings settings = info.settings.value_or(kaldor::DeviceSettings{});
        settings.deviceType = type;
        info.settings = settings;
    }
    // The place in the list decides the posted idx, not the id. With ids 1, 2, 3 and 40, an update
    // with id 40 and the name of the first entry must give idx 4, because the id is tried before
    // the name.
    static kaldor::NetworkVlan vlan(int32_t id, const char* name) {
        kaldor::NetworkVlan v;
        v.vlanId = id;
        v.name = name;
        return v;
    }
    // Every operation's posts, in order, with the pairs they must carry: one table for the scripted
    // wire and for the recording gateway.
    struct FormCase {
        // Put into every failure message by expectPosts, as the table's lambdas give no other hint
        // of which case failed.
        const char* name;
        // Runs before `act` and writes to `info`. Cases that arrange nothing count on the start
        // values, so a loop over the table has to call knownWithStartValues() before each one;
        // otherwise the device type or ports of one case leak into the next.
        std::function<void()> arrange;
        std::function<CommandResult()> act;
        // Order matters here, both between posts and because each is expected only after the one
        // before it was answered.
        std::vector<ExpectedPost> posts;
    };
    static kaldor::DmxPort cachedPort(int protocol) {
        kaldor::DmxPort p;
        p.protocol = uint8_t(protocol);
        // Differs from the start value 100, so a posted 77 proves that the field came from the
        // cached port.
        p.priority = 77;
        return p;
    }
    // The lambdas capture the fixture by reference, so the table must not outlive it. Numbering
    // differs by operation: ports, inputs and remote inputs go out as position or index + 1, cue
    // numbers go out as given, and user preset 1 is loaded as 100 but saved as 101.
    std::vector<FormCase> formCases() {
        using P = std::vector<std::pair<std::string, std::string>>;
        // The listed pairs are a minimum, and a form may carry more. A field that must stay out
        // needs naming in the third brace, like ptNetIgmpAutoConfig, which is forbidden when the
        // record does not give it.
        return {
            {"port universes per protocol, two changed ports in turn",
             [&] {
                 // The same universe 5 goes to three ports: with protocol 0 it is posted as 4,
                 // with protocol 1 it stays 5. The third port is cached with protocol 2 and the
                 // update switches it to 1, so the new protocol must be in the form too.
                 offsetOne();
                 info.dmxPorts = std::vector<kaldor::DmxPort>{cachedPort(0), cachedPort(1), cachedPort(2)};
             },
             [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":5},{"universe":5},{"universe":5,"protocol":1}])")); },
             {{"/save_dmx_port", P{{"idx", "1"}, {"ptUniverse", "4"}, {"ptPriority", "77"}}},
              {"/save_dmx_port", P{{"idx", "2"}, {"ptUniverse", "5"}}},
              {"/save_dmx_port", P{{"idx", "3"}, {"ptUniverse", "5"}, {"ptProtocol", "1"}}}}},
            {"an unlisted port starts from the start values",
             [] {},
             [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{},{"label":"B"}])")); },
             {{"/save_dmx_port", P{{"idx", "2"}, {"ptLabel", "B"}, {"ptPriority", "100"}, {"ptRangeTo", "512"},
                                    {"ptResendProtocol", "2"}, {"ptEmergencyLevel", "255"}, {"ptUniverse", "1"}}}}},
            {"an input keeps its priority and is numbered position + 1",
             [&] {
                 // The offset is on, yet the cached universe 3 is expected back as 3: a universe
                 // the update leaves out is posted as it was cached and not lowered again.
                 offsetOne();
                 kaldor::DmxInput input;
                 // Not the start value 100, so that the form shows whether the cached input was
                 // used.
                 input.priority = 42;
                 input.universe = 3;
                 info.dmxInputs = std::vector<kaldor::DmxInput>{input};
             },
             [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{"source":2}])")); },
             {{"/save_dmx_port", P{{"idx", "1"}, {"ptPriority", "42"}, {"ptMode", "2"}, {"ptUniverse", "3"}}}}},
            {"an unlisted input under the offset",
             [&] { offsetOne(); },
             [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{},{"label":"x"}])")); },
             {{"/save_dmx_port", P{{"idx", "2"}, {"ptPriority", "100"}, {"ptUniverse", "0"}, {"ptMergeUniverse", "0"}}}}},
            {"a merger with its start values",
             [] {},
             [&] { return runner.setDmxMerge(resolved, recordOf<model::KaldorDmxMergeUpdate>(R"({"mergeMode":1})")); },
             {{"/save_dmx_port", P{{"idx", "3"}, {"MergerMode", "1"}, {"MergerOffsetAddr", "1"}, {"MergerRangeTo", "512"}}}}},
            {"an output port alone, portIndex 2",
             [] {},
             [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{},{"mode":2}])")); },
             {{"/save_dmx_port", P{{"idx", "2"}, {"ptMode", "2"}, {"ptLimitLevel", "100"}}}}},
            {"the output source before its port",
             [&] {
                 offsetOne();
                 // The cached universe 9 differs from the wanted one, so the source has to be
                 // posted before the port. The update's 1 becomes 0 under the offset, and protocol
                 // 0 is kept from here.
                 info.outputSource = kaldor::OutputSource{0, 9};
             },
             [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"universe":1}])")); },
             {{"/save_output_source", P{{"ptProtocol", "0"}, {"ptUniverse", "0"}}}, {"/save_dmx_port", P{{"idx", "1"}}}}},
            {"a send-level model's remote input: one action field",
             [&] { info.deviceType = "KALDOR TW3305R"; },
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"actionEvent":3,"actionSendLevel":7}])")); },
             {{"/save_input", P{{"rmActionEvent", "3"}, {"rmActSendLevel", "7"}}, {"rmActSendValue", "rmActPresetNum"}}}},
            {"another model's remote input: three action fields",
             [] {},
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"actionSendValue":9}])")); },
             {{"/save_input", P{{"rmActSendValue", "9"}, {"rmActPresetNum", "0"}, {"rmActUserPresetNum", "0"}}, {"rmActSendLevel"}}}},
            {"VLAN by idx 3",
             [] {},
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"idx":3,"ptNetVlanId":30,"ptNetVlanName":"c","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":1})")); },
             {{"/save_network_port", P{{"idx", "3"}, {"ptNetVlanId", "30"}}}}},
            {"VLAN by id before an earlier name",
             [&] { info.vlanConfigs = std::vector<kaldor::NetworkVlan>{vlan(1, "stage"), vlan(2, "b"), vlan(3, "c"), vlan(40, "d")}; },
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"ptNetVlanId":40,"ptNetVlanName":"stage","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})")); },
             {{"/save_network_port", P{{"idx", "4"}}}}},
            {"VLAN by name",
             [&] { info.vlanConfigs = std::vector<kaldor::NetworkVlan>{vlan(1, "stage"), vlan(2, "foh")}; },
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"ptNetVlanId":99,"ptNetVlanName":"foh","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})")); },
             {{"/save_network_port", P{{"idx", "2"}, {"ptNetVlanId", "99"}}}}},
            {"VLAN without a match goes without idx",
             [&] { info.vlanConfigs = std::vector<kaldor::NetworkVlan>{vlan(1, "stage")}; },
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"ptNetVlanId":99,"ptNetVlanName":"x","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})")); },
             {{"/save_network_port", P{{"ptNetVlanId", "99"}}, {"idx"}}}},
            {"IGMP without auto-configuration",
             [] {},
             [&] { return runner.setNetworkIgmp(resolved, recordOf<model::KaldorNetworkIgmp>(R"({"ptNetQueryInterval":125,"ptNetQueryMaxResponse":10,"ptNetQueryLastInterval":1,"ptNetQueryLastCount":2,"ptNetQueryVersion":2,"ptNetQueryIP":"10.0.0.1","ptNetIgmpSuppressEn":1})")); },
             {{"/save_network_port", P{{"ptNetQueryInterval", "125"}}, {"ptNetIgmpAutoConfig"}}}},
            {"two switch ports",
             [] {},
             [&] { return runner.setNetworkPorts(resolved, listOf<model::KaldorNetworkPort>(R"([{"ptNetPortActive":1,"ptNetPortName":"a","ptNetPortRate":2,"ptNetPortDuplex":1,"ptNetVlanTag":0,"ptNetPseSupply":0,"ptNetPseMode":0,"ptNetPseMaxWatt":30}])")); },
             {{"/save_network_port", P{{"idx", "1"}, {"ptNetPortRate", "2"}, {"ptNetPseMaxWatt", "30"}}}}},
            {"cue 5",
             [] {},
             [&] { return runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":5})")); },
             {{"/run_cues", P{{"RunCue", "5"}, {"CuesResendEth", "0"}}}}},
            {"factory preset by the TQ10 model",
             [&] { model("KALDOR TQ10"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":2,"universeA":4,"universeB":5})")); },
             {{"/save_preset_kaldor", P{{"idx", "2"}, {"universeA", "4"}, {"universeB", "5"}}}}},
            {"the TZ12's sixteenth factory preset",
             [&] { model("KALDOR TZ12"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":15,"startUniverse":1,"universe2":2,"universe3":3})")); },
             {{"/save_preset_kaldor", P{{"idx", "15"}, {"universe", "1"}, {"universe2", "2"}, {"universe3", "3"}}}}},
            {"the TZ12's preset 14 is a plain load",
             [&] { model("KALDOR TZ12"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":14,"startUniverse":6,"universe2":2})")); },
             {{"/save_preset_kaldor", P{{"idx", "14"}, {"universe", "6"}}, {"universe2"}}}},
            {"an unknown model's factory preset",
             [&] { model("OTHER"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":3,"universeA":4})")); },
             {{"/save_preset_kaldor", P{{"idx", "3"}, {"universe", "0"}}, {"universeA"}}}},
            {"user preset 1 loads as 100",
             [] {},
             [&] { return runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":1})")); },
             {{"/load_preset_kaldor", P{{"PresetNum", "100"}, {"PresetWithIP", "1"}}}}},
            {"user preset 1 saves as 101",
             [] {},
             [&] { return runner.saveUserPreset(resolved, recordOf<model::KaldorSaveUserPreset>(R"({"presetIndex":1,"name":"Show"})")); },
             {{"/save_user_preset", P{{"idx", "101"}, {"name", "Show"}}}}},
            {"cue option",
             [] {},
             [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":4,"fadeTime":3})")); },
             {{"/edit_cues", P{{"idx", "4"}, {"fadeTime", "3"}, {"Name", ""}}}}},
            {"a remote input laid over the cached one of its index",
             [&] {
                 kaldor::RemoteInput known;
                 // The index counts from 0 and the form from 1, so this entry is posted as idx 2.
                 known.index = 1;
                 known.triggerSource = 2;
                 known.sourcePort = 1;
                 // Posted as 9, unchanged. In the next case 9 also goes out, but there it is the
                 // update's 10 lowered by the offset.
                 known.sourceArtNetUniverse = 9;
                 known.sourceUniverse = 9;
                 // The blank entry in front shows a wrong match: laying the update over it would
                 // lose trigger source 2 and source port 1.
                 info.remoteInputs = std::vector<kaldor::RemoteInput>{kaldor::RemoteInput{}, known};
             },
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":1,"actionEvent":4}])")); },
             {{"/save_input", P{{"idx", "2"}, {"rmActionEvent", "4"}, {"rmTriggerSource", "2"}, {"rmSourcePort", "1"}, {"rmSourceArtNetUniverse", "9"}}}}},
            {"an unlisted remote input, its universe under the offset",
             [&] { offsetOne(); },
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"sourceUniverse":10}])")); },
             {{"/save_input", P{{"idx", "1"}, {"rmTriggerSource", "0"}, {"rmSourceArtNetUniverse", "9"}}}}},
            {"a cue option keeps the cached cue's name",
             [&] {
                 kaldor::Cue known;
                 known.index = 4;
                 // The form carries the name with every edit, and without a cached cue the earlier
                 // case posts it empty. The update here gives only a hold time, so name and fade
                 // time 7 must come from this record.
                 known.name = "Intro";
                 known.fadeTime = 7;
                 info.cues = std::vector<kaldor::Cue>{known};
             },
             [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":4,"holdTime":2})")); },
             {{"/edit_cues", P{{"idx", "4"}, {"Name", "Intro"}, {"fadeTime", "7"}, {"holdTime", "2"}}}}},
            {"an emergency cue laid over the cached one",
             [&] { info.emergencyCue = kaldor::EmergencyCue{3, 0, 200, 4, 5}; },
             [&] { return runner.setEmergencyCue(resolved, recordOf<model::KaldorEmergencyCueUpdate>(R"({"action":1})")); },
             {{"/save_emergency_key", P{{"stEmergencyAction", "1"}, {"ptEmergencyCueNum", "3"}, {"ptEmergencySendValue", "200"}, {"ptEmergencyHoldTime", "5"}}}}},
            {"save cue",
             [] {},
             [&] { return runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":8})")); },
             {{"/save_cues", P{{"CueNum", "8"}}}}},
            {"cue settings",
             [] {},
             [&] { return runner.saveCueSettings(resolved, recordOf<model::KaldorCueSettings>(R"({"fadeOffTime":2})")); },
             {{"/run_cues", P{{"CuesFadeOffTime", "2"}, {"CuesResendPri", "0"}, {"CuesResendEth", "0"}}}}},
            {"an emergency cue with its start values",
             [] {},
             [&] { return runner.setEmergencyCue(resolved, recordOf<model::KaldorEmergencyCueUpdate>(R"({"action":1})")); },
             {{"/save_emergency_key", P{{"stEmergencyAction", "1"}, {"ptEmergencyCueNum", "0"}, {"ptEmergencyHoldTime", "0"}}}}},
            {"remote input settings",
             [] {},
             [&] { return runner.setRemoteInputSettings(resolved, recordOf<model::KaldorRemoteInputSettingsUpdate>(R"({"inputPriority":9})")); },
             {{"/save_input", P{{"rmInputPriority", "9"}}}}},
            {"emergency cue test",
             [] {},
             [&] { return runner.testEmergencyCue(resolved); },
             {{"/save_emergency_key", P{{"ptEmergencyTest", "1"}}}}},
        };
    }
};

// Plays form cases on the scripted wire. Nothing is answered unless the test does it, so a post
// sent too early shows up as a second open one.
class KaldorWriteTest : public KaldorFormTables {
protected:
    // Unanswered posts, oldest first.
    std::vector<size_t> openPosts() const {
        // Gives positions rather than pointers, since answering an exchange can open others and
        // the list may move in memory.
        std::vector<size_t> open;
        // A form with fields is what tells a post from a read; open reads are left out and do not
        // disturb the count of posts.
        for (size_t i = 0; i < wire.exchanges.size(); ++i)
            if (!wire.exchanges[i].answered && !wire.exchanges[i].form.empty()) open.push_back(i);
        return open;
    }
    // Every exchange still open answered with `result` (reads included) until nothing is left.
    void drain(HttpResult result = HttpResult::Unreachable) {
        // Each round answers what is open and lets the completions open more, and the first round
        // that finds nothing ends it. After 16 rounds it returns without a failure, even if
        // exchanges are still open.
        for (int round = 0; round < 16; ++round) {
            bool any = false;
            for (size_t i = 0; i < wire.exchanges.size(); ++i)
                if (!wire.exchanges[i].answered) {
                    wire.answer(i, result);
                    any = true;
                }
            // Runs before the check, so completions that were ready without an open exchange get
            // their turn as well.
            pump();
            if (!any) return;
        }
    }
    // The posts the write made, one at a time (each answered with Success before the next may come).
    void expectPosts(const std::string& name, const std::vector<ExpectedPost>& posts) {
        // For the output source case the first turn finds /save_output_source alone. Answering it
        // with Success and pumping brings out /save_dmx_port, which the second turn then finds.
        for (const ExpectedPost& post : posts) {
            const auto open = openPosts();
            // A fatal failure leaves only this function, and the calling test goes on. It also
            // keeps open[0] below from being read on an empty list.
            ASSERT_EQ(open.size(), 1u) << name << ": one post at a time, waiting for " << post.path;
            // This reference is used only up to the answer below, which may add exchanges and so
            // move the one it refers to.
            const auto& exchange = wire.exchanges[open[0]];
            EXPECT_NE(exchange.url.find(post.path), std::string::npos) << name << ": " << exchange.url;
            for (const auto& [k, v] : post.pairs) EXPECT_TRUE(formHas(exchange.form, k, v)) << name << ": " << k << "=" << v;
            for (const auto& k : post.absent) EXPECT_FALSE(formNames(exchange.form, k)) << name << ": " << k;
            wire.answer(open[0], HttpResult::Success);
            pump();
        }
        EXPECT_TRUE(openPosts().empty()) << name << ": more posts than expected";
        // Ends what is still open after the last post, so that no exchange is carried into the
        // next case on the same wire.
        drain();
    }
};

// The uploads over the production transport, against the recording gateway.
class KaldorUploadTest : public KaldorFormTables {
protected:
    // Filled by position in the accepted callback, so a change in the order of the fields has to
    // be made there too.
    struct Accepted {
        DevicePropertyType type;
        std::string requestId;
        HttpResult result;
        std::string fileName;
    };
    void SetUp() override {
        // Comes first, since it saves the previous factory before the next line replaces it again.
        // The device it makes belongs to the scripted wire, so a test calls aimAt() or
        // startRecorder() before it uploads.
        KaldorRunnerTest::SetUp();
        kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);  // the production client from here on
        dir = korvtest::makeSharedTempDir("kaldor-upload");
        // Stops before a scenario or image could be written to a path that begins at the root;
        // TearDown checks for the empty name again.
        ASSERT_FALSE(dir.empty());
        KaldorCallbacks callbacks;
        callbacks.onUploadAccepted = [this](const std::string& id, DevicePropertyType type, const std::string& requestId,
                                            const std::string&, HttpResult result, const std::string& fileName) {
            EXPECT_EQ(id, resolved.deviceId);
            accepted.push_back({type, requestId, result, fileName});
        };
        callbacks.onUploadProgress = [this](const std::string&, uint64_t sent, uint64_t total) {
            // Only the latest report is kept; progressCalls tells how many there were.
            progress = {sent, total};
            ++progressCalls;
        };
        runner.setCallbacks(callbacks);
    }
    void TearDown() override {
        // The gateway goes before the recorder, so its client closes while the other end is still
        // running. The recorder goes before the directory, which holds its scenario and output.
        gateway.reset();
        resolved.kaldorDevice.reset();
        recorder.reset();
        if (!dir.empty()) korvtest::finishTempDir(dir, HasFailure(), "kaldor upload");
        // Last, as it puts back the factory that was in use before both replacements. The gateway
        // references are already empty, and resetting them again does nothing.
        KaldorRunnerTest::TearDown();
    }
    void aimAt(uint16_t port) {
        // Both references have to change together. If `resolved` kept the old device, commands
        // would go there while pump() ran the callbacks of the new one.
        gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", port, "");
        resolved.kaldorDevice = gateway;
    }
    // The recorder with its scenario; the gateway object aimed at it.
    void startRecorder(const json& scenario) {
        // The temporary stream closes at the end of the statement, so the scenario is complete on
        // disk before the recorder is started with it.
        std::ofstream(dir + "/scenario.json") << scenario.dump();
        recorder = std::make_unique<kaldor_test::GatewayRecorder>(
            dir, std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures", "", dir + "/scenario.json");
        const uint16_t port = recorder->waitForPort();
        // Port 0 means the recorder did not come up, and its output is shown as the reason. The
        // assertion leaves only this function, so `gateway` then still is the device it was
        // before.
        ASSERT_NE(port, 0) << korvtest::readText(dir + "/recorder.out");
        aimAt(port);
    }
    // A sparse file of `size` bytes (a marker at its start), spooled as the upload route spools it.
    std::shared_ptr<const ks::core::KaldorUploadFile> spooled(const std::string& name, uint64_t size) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "KALDOR-IMAGE";
        // Runs after the temporary stream has closed, so the marker is already in the file.
        // Growing a file fills it with zeros, so a large image needs no data written; a size below
        // 12 would cut the marker.
        std::filesystem::resize_file(path, size);
        // The size is given along with the file and must be the one it was just resized to.
        return ks::http::detail::makeSpoolUploadFile(path, name, size);
    }
    // Pumps before each look at the condition, because completions run only inside pump() and a
    // plain wait would see no progress. Returns false when the time is up, so the caller has to
    // check the result.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return korvtest::eventually(
            [&] {
                pump();
                return condition();
            },
            timeout);
    }

    std::string dir;
    std::unique_ptr<kaldor_test::GatewayRecorder> recorder;
    std::vector<Accepted> accepted;
    // Bytes sent and total, in this order; both are 0 until the first report.
    std::pair<uint64_t, uint64_t> progress;
    int progressCalls = 0;
};

}  // namespace kaldorrunnertest
