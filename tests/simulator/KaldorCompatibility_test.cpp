// The emulated gateway's pages and forms, read back with the server's own page parsers (the client's
// reading of every page).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/KaldorJsonParser.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/KaldorCompatibility.h"

namespace {

using Response = KaldorCompatibility::Response;

ResponderConfig gatewayConfig(bool enabled = true) {
    nlohmann::json document = nlohmann::json::parse(responder::defaultConfigDocument());
    // The switch lies under protocols, while the gateway's own description lies under device.
    document["protocols"]["kaldor"]["enabled"] = enabled;
    document["device"]["kaldor"] = {{"device_name", "Pit Gateway"}, {"device_type", "KALDOR TQ10"}, {"device_id", 7},
                                    {"firmware_version", "2.1.0"},    {"web_version", "1.4"},         {"boot_version", "0.9"}};
    // Replaces the default ports by one input and one output. The mixed case of "Input" is
    // deliberate: the direction must be read without regard to case.
    document["device"]["artnet"]["ports"] = nlohmann::json::array(
        {{{"universe", 3}, {"direction", "Input"}}, {{"universe", 4}, {"direction", "output"}}});
    std::ostringstream errors;
    auto config = ResponderConfig::loadFromJson(document, "gateway.json", errors);
    EXPECT_TRUE(config) << errors.str();
    // Set on the loaded configuration and not in the document, so the UID on the index page is a
    // known one.
    config->rdm.uid = RdmUid{0x7FF7, 0x0000ABCD};
    return *config;
}

struct HookLog {
    int reboots = 0;
    int resets = 0;
    std::vector<std::pair<IPv4, IPv4>> addresses;
    std::vector<bool> identify;
    // What each hook returns; setting it to false makes all the actions fail.
    bool result = true;
};

class GatewayPages : public ::testing::Test {
protected:
    // Starts over with an empty log and a new gateway. The hooks read log.result when they are
    // called, so a test may change it after this, but not before, because the log is replaced
    // here.
    void build(bool enabled = true) {
        log = HookLog{};
        KaldorCompatibility::Hooks hooks;
        hooks.applyIpConfig = [this](IPv4 ip, IPv4 mask) {
            log.addresses.emplace_back(ip, mask);
            return log.result;
        };
        hooks.reboot = [this] {
            ++log.reboots;
            return log.result;
        };
        hooks.factoryReset = [this] {
            ++log.resets;
            return log.result;
        };
        hooks.setIdentify = [this](bool on) {
            log.identify.push_back(on);
            return log.result;
        };
        pages = std::make_unique<KaldorCompatibility>(gatewayConfig(enabled), std::move(hooks), &clock);
        pages->setNetworkState(IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 255, 255, 0),
                               MacAddress(0x02, 0xAB, 0x00, 0x10, 0x20, 0xFE));
    }
    void SetUp() override { build(); }

    // Gives no value when the gateway does not take the path, which tests of missing pages rely
    // on.
    std::optional<Response> get(const std::string& path) { return pages->handleRequest("GET", path, "", "", "10.0.0.9"); }
    Response post(const std::string& path, const std::string& body) {
        auto response = pages->handleRequest("POST", path, "application/x-www-form-urlencoded", body, "10.0.0.9");
        EXPECT_TRUE(response) << path;
        // An unanswered post is already recorded as a failure; the default Response lets the
        // caller go on reading status and body without dereferencing nothing.
        return response.value_or(Response{});
    }
    // Reads the error as a client would, from the status page, so each call needs an enabled
    // gateway.
    std::string lastError() { return nlohmann::json::parse(get("/Status.json")->body)["lastError"]; }

    // Neither start value is zero, yet a new gateway must show "0s": on-time counts from the
    // gateway's start and is not the clock's reading.
    NXManualSystemTime clock{1'700'000'000'000'000, 5'000'000};
    HookLog log;
    std::unique_ptr<KaldorCompatibility> pages;
};

TEST_F(GatewayPages, EveryPageParsesWithTheClientsParser) {
    const auto index = kaldor::KaldorJsonParser::parseIndex(get("/index.json")->body);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->firmwareVersion, "2.1.0");
    EXPECT_EQ(index->webVersion, "1.4");
    EXPECT_EQ(index->bootVersion, "0.9");
    // The MAC address is printed in lower case and the RDM UID below in upper case.
    EXPECT_EQ(index->macAddress, "02:ab:00:10:20:fe");
    EXPECT_EQ(index->rdmUid, "7FF7:0000ABCD");
    EXPECT_EQ(index->onTime, "0s");

    const auto settings = kaldor::KaldorJsonParser::parseSettings(get("/Setting.json")->body);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->deviceName, "Pit Gateway");
    EXPECT_EQ(settings->deviceType, "KALDOR TQ10");
    EXPECT_EQ(settings->deviceId, 7);
    // This value and the two after it are not in the configuration above; they are what a gateway
    // shows when nothing has been set.
    EXPECT_EQ(settings->globalRdmMode, 1);
    EXPECT_EQ(settings->signalLossFadeTime, 5);
    EXPECT_EQ(settings->startupCueNumber, 1);

    const auto ip = kaldor::KaldorJsonParser::parseIpConfig(get("/IP.json")->body);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->ipAddress, "10.0.0.2");
    EXPECT_EQ(ip->subnetMask, "255.255.255.0");
    // No gateway address was supplied, and the page must still parse with the field empty.
    EXPECT_EQ(ip->gateway, "");
    EXPECT_FALSE(ip->isDhcp);

    const auto ports = kaldor::KaldorJsonParser::parseDmxPorts(get("/DMXPorts.json")->body);
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->size(), 2u);
    EXPECT_EQ((*ports)[0].universe, 3);
    EXPECT_EQ((*ports)[0].mode, 1);  // "Input" in any case
    EXPECT_EQ((*ports)[1].universe, 4);
    EXPECT_EQ((*ports)[1].mode, 2);
    EXPECT_EQ((*ports)[1].rdm, 1);
    EXPECT_EQ((*ports)[1].resendProtocol, 2);

    // This gateway has no DMX inputs. Its page is then an empty array and not a missing page, and
    // the parser must accept that.
    EXPECT_EQ(get("/DMXInputab.json")->body, "[]");
    ASSERT_TRUE(kaldor::KaldorJsonParser::parseDmxInputs(get("/DMXInputab.json")->body));
    // The merger page answers under both spellings; the client reads the second.
    for (const char* path : {"/DMXInputmerger.json", "/DMXInputMerger.json"}) {
        const auto merge = kaldor::KaldorJsonParser::parseDmxMerge(get(path)->body);
        ASSERT_TRUE(merge) << path;
        EXPECT_EQ(merge->rangeTo, 512) << path;
        EXPECT_EQ(merge->offsetAddr, 1) << path;
    }
    const auto identify = get("/Identify.json");
    EXPECT_EQ(identify->body, "{\"IdentifyStatus\":0}");
    const auto status = nlohmann::json::parse(get("/Status.json")->body);
    // Compares the whole object, so a key added to the page or removed from it fails here.
    EXPECT_EQ(status, (nlohmann::json{{"lastError", ""}, {"online", true}, {"uptime", 0}}));
    for (const char* path : {"/index.json", "/Setting.json", "/Status.json", "/IP.json", "/DMXPorts.json",
                             "/DMXInputab.json", "/DMXInputmerger.json", "/Identify.json"}) {
        const auto page = get(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->contentType, "application/json; charset=utf-8") << path;
        // The pages carry no extra headers; the content type is a field of its own.
        EXPECT_TRUE(page->headers.empty()) << path;
    }
}

TEST_F(GatewayPages, OnlyExactMethodsAndPathsAreTaken) {
    // Method and path are matched by exact spelling: a lower-case "get", a query string or another
    // case in the path is not taken. A form path does not answer GET, nor a page path POST.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/dmxports.json"}, {"GET", "/index.json?x=1"}, {"get", "/index.json"}, {"POST", "/index.json"},
             {"GET", "/save_info"}, {"PUT", "/save_setting"}, {"GET", "/"}, {"GET", "/upload.cgi"}}) {
        EXPECT_FALSE(pages->handleRequest(method, path, "", "", "")) << method << " " << path;
    }
    // A disabled gateway answers neither pages nor forms.
    build(false);
    EXPECT_FALSE(get("/index.json"));
    EXPECT_FALSE(pages->handleRequest("POST", "/save_setting", "", "DeviceName=x", ""));
}

TEST_F(GatewayPages, OnTimeAndUptimeFollowTheClock) {
    // The seconds count from the start of the test and not from the row before.
    struct Case {
        int64_t seconds;
        const char* onTime;
    };
    int64_t elapsed = 0;
    // On-time is cut down to its largest unit: 3599 s is 59 whole minutes, and 90000 / 3600 gives
    // 25 hours, as there is no unit for days.
    for (const Case& c : {Case{59, "59s"}, Case{60, "1m"}, Case{3599, "59m"}, Case{3600, "1h"}, Case{90000, "25h"}}) {
        // The clock moves by the difference alone: from 59 to 60 it advances one second.
        clock.advance(std::chrono::seconds(c.seconds - elapsed));
        elapsed = c.seconds;
        EXPECT_EQ(kaldor::KaldorJsonParser::parseIndex(get("/index.json")->body)->onTime, c.onTime) << c.seconds;
        // The status page gives the same time as an uncut number of seconds.
        EXPECT_EQ(nlohmann::json::parse(get("/Status.json")->body)["uptime"], c.seconds);
    }
    // Without a clock the gateway still answers, and its on-time stays at zero.
    KaldorCompatibility unclocked(gatewayConfig());
    EXPECT_EQ(kaldor::KaldorJsonParser::parseIndex(unclocked.handleRequest("GET", "/index.json", "", "", "")->body)->onTime,
              "0s");
}

TEST_F(GatewayPages, SaveInfoTable) {
    struct Case {
        std::string body;
        uint16_t status;
        std::string reply;
        std::string ip;    // on /IP.json afterwards
        std::string mask;
        std::string lastError;
        bool hookCalled;
    };
    const std::vector<Case> cases = {
        // The client zero-fills every octet.
        {"ipaddress=192.168.001.050&netmask=255.255.255.000", 200, "OK\n", "192.168.1.50", "255.255.255.0", "", true},
        {"addressmode=3&ipaddress=10.0.0.%32%30&netmask=255.0.0.0&gateway=10.0.0.1", 200, "OK\n", "10.0.0.20",
         "255.0.0.0", "", true},
        // Not contiguous: passed on to the hook as it is.
        {"ipaddress=10.1.2.3&netmask=255.0.255.0", 200, "OK\n", "10.1.2.3", "255.0.255.0", "", true},
        {"addressmode=0&ipaddress=10.1.2.3&netmask=255.0.0.0", 400, "DHCP mode is not supported\n", "10.0.0.2",
         "255.255.255.0", "DHCP mode is not supported", false},
        {"ipaddress=0.0.0.0&netmask=255.0.0.0", 400, "Invalid IP configuration\n", "10.0.0.2", "255.255.255.0",
         "Invalid IP configuration", false},
        {"ipaddress=10.1.2.3", 400, "Invalid IP configuration\n", "10.0.0.2", "255.255.255.0",
         "Invalid IP configuration", false},
        {"ipaddress=10.1.2.256&netmask=255.0.0.0", 400, "Invalid IP configuration\n", "10.0.0.2", "255.255.255.0",
         "Invalid IP configuration", false},
        {"ipaddress=10.1.2.0003&netmask=255.0.0.0", 400, "Invalid IP configuration\n", "10.0.0.2", "255.255.255.0",
         "Invalid IP configuration", false},
        {"ipaddress=10.1.2&netmask=255.0.0.0", 400, "Invalid IP configuration\n", "10.0.0.2", "255.255.255.0",
         "Invalid IP configuration", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each row needs its own gateway, as an accepted row changes the address and a refused one
        // leaves an error behind.
        build();
        const Response reply = post("/save_info", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
        const auto ip = kaldor::KaldorJsonParser::parseIpConfig(get("/IP.json")->body);
        ASSERT_TRUE(ip);
        EXPECT_EQ(ip->ipAddress, c.ip);
        EXPECT_EQ(ip->subnetMask, c.mask);
        // The mode reads 3 in all rows, also after the refused request for mode 0.
        EXPECT_EQ(nlohmann::json::parse(get("/IP.json")->body)["addressmode"], 3);
        EXPECT_EQ(lastError(), c.lastError);
        // A refused form must not reach the hook at all, and an accepted one reaches it once.
        EXPECT_EQ(log.addresses.size(), c.hookCalled ? 1u : 0u);
    }
    // A hook that fails keeps the old address.
    build();
    log.result = false;
    const Response failed = post("/save_info", "ipaddress=10.9.9.9&netmask=255.0.0.0");
    // The form itself was good, so this is a 500 and not a 400. The error kept for the status page
    // is worded differently from the reply.
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Failed to apply IP configuration\n");
    EXPECT_EQ(kaldor::KaldorJsonParser::parseIpConfig(get("/IP.json")->body)->ipAddress, "10.0.0.2");
    EXPECT_EQ(lastError(), "IP configuration apply failed");
    // A settings post clears the error.
    EXPECT_EQ(post("/save_setting", "").body, "OK\n");
    EXPECT_EQ(lastError(), "");
}

TEST_F(GatewayPages, SaveSettingStoresEachValueInItsFieldsWidthOrRefusesTheForm) {
    // "+" and "%21" decode to a space and "!". An empty DeviceType is a value and is stored,
    // unlike a field that is not posted. The leading space in "%2012" is skipped, leaving 12, and
    // the unknown field is ignored.
    const Response reply =
        post("/save_setting", "DeviceName=Stage+Left%21&DeviceType=&DeviceID=65535&DisplayTimeout=255&PinNum=4464&"
                              "signallossfadetime=%2012&ArtNetSyncMaster=1&Unknown=5");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "OK\n");
    // Reads the page anew at each call, so the checks see the gateway's present state and not a
    // copy.
    const auto settings = [&] { return kaldor::KaldorJsonParser::parseSettings(get("/Setting.json")->body).value(); };
    EXPECT_EQ(settings().deviceName, "Stage Left!");
    EXPECT_EQ(settings().deviceType, "");
    // The highest value of a 16-bit field; 255 on the next line is the highest of an 8-bit one.
    EXPECT_EQ(settings().deviceId, 65535);
    EXPECT_EQ(settings().displayTimeout, 255);
    EXPECT_EQ(settings().pinNumber, 4464);
    EXPECT_EQ(settings().signalLossFadeTime, 12);
    EXPECT_EQ(settings().ledBrightness, 6);     // not posted: kept
    // Posting this field is not an error: the reply is OK, and the value stays as it was.
    EXPECT_EQ(settings().artNetSyncMaster, 0);  // cannot be changed
    // A value its field cannot hold, or no number, refuses the whole form: nothing changes.
    const std::pair<const char*, const char*> refusals[] = {
        {"DeviceName=Other&DeviceID=-1", "Invalid number value\n"},
        {"DeviceName=Other&DisplayTimeout=300", "Invalid number value\n"},
        {"DeviceName=Other&PinNum=70000", "Invalid number value\n"},
        {"DeviceName=Other&LEDBrightness=bright", "Invalid number value\n"},
        {"DeviceName=Other&LEDBrightness=3x", "Invalid number value\n"},
        {"DeviceName=%FF%FE&DeviceID=9", "Invalid text value\n"},
    };
    for (const auto& [body, refusal] : refusals) {
        const Response refused = post("/save_setting", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.body, refusal) << body;
        EXPECT_EQ(settings().deviceName, "Stage Left!") << body;
        EXPECT_EQ(settings().deviceId, 65535) << body;
        EXPECT_EQ(settings().displayTimeout, 255) << body;
        EXPECT_EQ(settings().ledBrightness, 6) << body;
    }
}

// Section forms store a number in its field's width and sign or refuse the form, and keep what they do
// not carry.
TEST_F(GatewayPages, SectionFormNumbersFitTheirFieldsOrAreRefused) {
    ResponderConfig config = gatewayConfig();
    config.kaldor.switch_ports = 1;
    // Built without hooks or clock, as section forms need neither. It replaces the gateway that
    // SetUp made, and get and post go to the new one.
    pages = std::make_unique<KaldorCompatibility>(config);
    using Parser = kaldor::KaldorJsonParser;
    const auto port = [&] { return Parser::parseDmxPorts(get("/DMXPorts.json")->body).value()[0]; };
    const auto emergency = [&] { return Parser::parseEmergencyCue(get("/EmergencyKey.json")->body).value(); };
    const auto switchPort = [&] { return Parser::parseNetworkPorts(get("/NetPortsSet.json")->body).value()[0]; };
    // Puts values other than zero in place first, so a field that is kept can be told from one
    // that was reset.
    ASSERT_EQ(post("/save_dmx_port", "idx=1&ptUniverse=9&ptPriority=77").status, 200);
    ASSERT_EQ(post("/save_emergency_key", "ptEmergencyCueNum=4&stEmergencyAction=1").status, 200);
    struct Case {
        const char* path;
        const char* body;
        int status;
        std::function<void()> check;
    };
    // The rows run in order on one gateway. Universe 9 must survive three refusals; cut to 16
    // bits, -1 would read as 65535 and 65536 as 0. In the third row the label comes before the bad
    // mode and must not be stored either.
    const std::vector<Case> cases = {
        {"/save_dmx_port", "idx=1&ptUniverse=-1", 400, [&] { EXPECT_EQ(port().universe, 9); }},
        {"/save_dmx_port", "idx=1&ptPriority=77&ptUniverse=65536", 400, [&] { EXPECT_EQ(port().universe, 9); }},
        {"/save_dmx_port", "idx=1&ptLabel=A&ptMode=256", 400, [&] { EXPECT_EQ(port().label, ""); }},
        {"/save_dmx_port", "idx=1&ptUniverse=12", 200,
         [&] {
             EXPECT_EQ(port().universe, 12);
             EXPECT_EQ(port().priority, 77);  // not posted: kept
         }},
        {"/save_emergency_key", "ptEmergencyCueNum=70000", 200,
         [&] {
             EXPECT_EQ(emergency().cueNumber, 70000);  // a 32-bit field keeps all of it
             // Left by the post before the table, as this form carries the cue number alone.
             EXPECT_EQ(emergency().action, 1);
         }},
        {"/save_emergency_key", "ptEmergencyCueNum=-2", 200, [&] { EXPECT_EQ(emergency().cueNumber, -2); }},
        {"/save_emergency_key", "ptEmergencyCueNum=4294967296", 400, [&] { EXPECT_EQ(emergency().cueNumber, -2); }},
        {"/save_emergency_key", "stEmergencyAction=x", 400, [&] { EXPECT_EQ(emergency().action, 1); }},
        {"/save_network_port", "idx=1&ptNetPseMaxWatt=100000&ptNetPortRate=2", 200,
         [&] { EXPECT_EQ(switchPort().pseMaxWatt, 100000); }},
        {"/save_network_port", "idx=1&ptNetPortRate=-1", 400, [&] { EXPECT_EQ(switchPort().rate, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        EXPECT_EQ(post(c.path, c.body).status, c.status);
        // Runs after refused posts too, where it shows that the earlier value still stands.
        c.check();
    }
}

// The section forms the gateway client posts, one after another on a gateway with both inputs; each step
// reads back the page the server's read-back parses. A refused form changes nothing.
TEST_F(GatewayPages, SectionFormsChangeWhatTheirPagesShow) {
    // A model without outputs, remote inputs or a switch has neither their pages nor their forms.
    for (const char* path : {"/OutputPorts.json", "/RemoteInputs.json", "/NetPortsSet.json", "/NetVlanSet.json"})
        EXPECT_FALSE(get(path)) << path;
    // Calls handleRequest directly, because the post helper would record the expected missing
    // answer as a failure.
    for (const char* path : {"/save_output_source", "/save_input", "/save_network_port"})
        EXPECT_FALSE(pages->handleRequest("POST", path, "", "idx=1", "10.0.0.9")) << path;
    ResponderConfig config = gatewayConfig();
    // The counts decide which sections exist and how far their indexes run: with two of each, idx
    // 3 is refused below for inputs, outputs, remote inputs and switch ports.
    config.kaldor.dmx_inputs = 2;
    config.kaldor.output_ports = 2;
    config.kaldor.remote_inputs = 2;
    config.kaldor.switch_ports = 2;
    pages = std::make_unique<KaldorCompatibility>(config);
    using Parser = kaldor::KaldorJsonParser;
    // Each of these fetches and parses its page at the time of the call. A page that is missing or
    // does not parse fails the test at the step that asked for it.
    const auto ports = [&] { return Parser::parseDmxPorts(get("/DMXPorts.json")->body).value(); };
    const auto inputs = [&] { return Parser::parseDmxInputs(get("/DMXInputab.json")->body).value(); };
    const auto merge = [&] { return Parser::parseDmxMerge(get("/DMXInputMerger.json")->body).value(); };
    const auto cues = [&] { return Parser::parseCues(get("/Cues.json")->body).value(); };
    const auto cueSettings = [&] { return Parser::parseCueSettings(get("/CuesSetting.json")->body).value(); };
    const auto running = [&] { return Parser::parseCueStatus(get("/CuesStatus.json")->body).value().runningCueName; };
    const auto presets = [&] { return Parser::parseUserPresets(get("/UserPresets.json")->body).value(); };
    const auto emergency = [&] { return Parser::parseEmergencyCue(get("/EmergencyKey.json")->body).value(); };
    const auto outputs = [&] { return Parser::parseOutputPorts(get("/OutputPorts.json")->body).value(); };
    const auto source = [&] { return Parser::parseOutputSource(get("/OutputSource.json")->body).value(); };
    const auto remotes = [&] { return Parser::parseRemoteInputs(get("/RemoteInputs.json")->body).value(); };
    const auto remoteSettings = [&] {
        return Parser::parseRemoteInputSettings(get("/RemoteInputsSetting.json")->body).value();
    };
    const auto switchPorts = [&] { return Parser::parseNetworkPorts(get("/NetPortsSet.json")->body).value(); };
    const auto qos = [&] { return Parser::parseNetworkQoS(get("/NetQosSet.json")->body).value(); };
    const auto vlans = [&] { return Parser::parseNetworkVlans(get("/NetVlanSet.json")->body).value(); };
    const auto igmp = [&] { return Parser::parseNetworkIgmp(get("/NetIgmpSet.json")->body).value(); };
    // Guards the steps below, which read the second entry by index.
    ASSERT_EQ(switchPorts().size(), 2u);
    ASSERT_TRUE(Parser::parseNetworkPortStatus(get("/NetPortsGet.json")->body));
    ASSERT_EQ(inputs().size(), 2u);
    struct Step {
        const char* path;
        const char* body;
        const char* reply;  // "OK\n" or the refusal's text (status 400)
        // Left null where the reply alone is of interest.
        std::function<void()> check;
    };
    // The steps depend on their order, since they share one gateway and later checks rely on
    // earlier posts. /save_dmx_port serves several sections, and the fields decide which:
    // ptMergeProtocol means an input, the Merger fields the merger, ptDMXAddress an output, and
    // otherwise a port. The merger answers to idx 3 on this gateway, so idx 3 is valid with
    // MergerMode but refused with ptUniverse alone.
    const std::vector<Step> steps = {
        {"/save_dmx_port", "idx=2&ptLabel=Stage&ptUniverse=9&ptPriority=77&EndFlag=1", "OK\n",
         [&] {
             // Form indexes start at 1, so idx=2 is the second entry; the first must keep its
             // universe 3.
             EXPECT_EQ(ports()[1].label, "Stage");
             EXPECT_EQ(ports()[1].universe, 9);
             EXPECT_EQ(ports()[1].priority, 77);
             EXPECT_EQ(ports()[0].universe, 3);
         }},
        {"/save_dmx_port", "idx=2&ptMergeProtocol=1&ptUniverse=12&ptLabel=B", "OK\n",
         [&] {
             EXPECT_EQ(inputs()[1].universe, 12);
             EXPECT_EQ(inputs()[1].mergeProtocol, 1);
             EXPECT_EQ(ports()[1].universe, 9);  // an input's form, not the port's
         }},
        {"/save_dmx_port", "idx=3&MergerMode=2&MergerRangeTo=256", "OK\n",
         [&] {
             EXPECT_EQ(merge().mergeMode, 2);
             EXPECT_EQ(merge().rangeTo, 256);
         }},
        {"/save_dmx_port", "idx=0&ptUniverse=5", "Invalid port index\n", [&] { EXPECT_EQ(ports()[0].universe, 3); }},
        {"/save_dmx_port", "idx=3&ptUniverse=5", "Invalid port index\n", nullptr},
        {"/save_dmx_port", "idx=65538&ptUniverse=5", "Missing or invalid idx\n", nullptr},
        {"/save_dmx_port", "ptUniverse=5", "Missing or invalid idx\n", nullptr},
        {"/save_dmx_port", "idx=3&ptMergeProtocol=0", "Invalid input index\n", nullptr},
        {"/save_dmx_port", "idx=1&MergerMode=1", "Invalid merger index\n", [&] { EXPECT_EQ(merge().mergeMode, 2); }},
        {"/save_dmx_port", "idx=1&ptLabel=%FF", "Invalid text value\n", [&] { EXPECT_EQ(ports()[0].label, ""); }},
        {"/save_cues", "CueNum=5&EndFlag=1", "OK\n",
         [&] {
             // CueNum is a count: posting 5 gives cues numbered 1 to 5 with names made from their
             // numbers.
             ASSERT_EQ(cues().size(), 5u);
             EXPECT_EQ(cues()[4].name, "Cue 5");
             EXPECT_EQ(cues()[4].index, 5);
         }},
        {"/edit_cues", "idx=5&Name=Finale&fadeTime=30&holdTime=2&linkCue=0&EndFlag=1", "OK\n",
         [&] {
             // The new name matters later, as the running cue is reported by name.
             EXPECT_EQ(cues()[4].name, "Finale");
             EXPECT_EQ(cues()[4].fadeTime, 30);
             EXPECT_EQ(cues()[4].holdTime, 2);
         }},
        {"/run_cues", "CuesResendEth=1&RunCue=5&EndFlag=1", "OK\n",
         [&] {
             EXPECT_EQ(running(), "Finale");
             EXPECT_TRUE(cueSettings().resendEthernet);
         }},
        {"/run_cues", "CuesResendEth=0&CuesFadeOffTime=12&CuesResendPri=150&EndFlag=1", "OK\n",
         [&] {
             // This form has no RunCue, so it changes settings and starts nothing: "Finale" is
             // still running when the next step is refused.
             EXPECT_FALSE(cueSettings().resendEthernet);
             EXPECT_EQ(cueSettings().fadeOffTime, 12);
             EXPECT_EQ(cueSettings().resendPriority, 150);
         }},
        {"/run_cues", "RunCue=6", "Unknown cue\n", [&] { EXPECT_EQ(running(), "Finale"); }},
        {"/edit_cues", "idx=6&Name=x", "Unknown cue\n", nullptr},
        {"/save_cues", "CueNum=0", "Invalid cue number\n", nullptr},
        {"/save_cues", "CueNum=70000", "Invalid cue number\n", [&] { EXPECT_EQ(cues().size(), 5u); }},
        {"/save_user_preset", "idx=101&name=Show&EndFlag=1", "OK\n",
         [&] {
             // The two preset forms number differently: with one preset saved under idx 101,
             // loading PresetNum 100 works and 101 is unknown, while saving under idx 100 is
             // refused.
             ASSERT_EQ(presets().size(), 1u);
             EXPECT_EQ(presets()[0].name, "Show");
         }},
        {"/load_preset_kaldor", "PresetWithIP=0&PresetNum=100&EndFlag=1", "OK\n", nullptr},
        {"/load_preset_kaldor", "PresetWithIP=0&PresetNum=101", "Unknown preset\n", nullptr},
        {"/save_user_preset", "idx=100&name=x", "Invalid preset index\n", [&] { EXPECT_EQ(presets().size(), 1u); }},
        {"/save_preset_kaldor", "idx=3&universe=1&PresetNum=3&EndFlag=1", "OK\n", nullptr},
        {"/save_preset_kaldor", "idx=3&universe=1", "Missing or invalid PresetNum\n", nullptr},
        {"/save_emergency_key", "ptEmergencyCueNum=4&stEmergencyAction=1&EndFlag=1", "OK\n",
         [&] {
             // Cue 4 must also remain after the next step, whose form carries a test request and
             // no cue number.
             EXPECT_EQ(emergency().cueNumber, 4);
             EXPECT_EQ(emergency().action, 1);
         }},
        {"/save_emergency_key", "ptEmergencyTest=1&EndFlag=1", "OK\n", [&] { EXPECT_EQ(emergency().cueNumber, 4); }},
        {"/save_output_source", "ptProtocol=1&ptUniverse=3&EndFlag=1", "OK\n", [&] { EXPECT_EQ(source().universe, 3); }},
        {"/save_dmx_port", "idx=1&ptDMXAddress=10&ptLimitLevel=90&EndFlag=1", "OK\n",
         [&] {
             // Port 1 and output 1 share idx=1 but are separate entries, so the values must show
             // on the output page.
             EXPECT_EQ(outputs()[0].dmxAddress, 10);
             EXPECT_EQ(outputs()[0].limitLevel, 90);
             EXPECT_EQ(ports()[0].label, "");  // an output's form, not the port's
         }},
        {"/save_dmx_port", "idx=3&ptDMXAddress=1", "Invalid output index\n", nullptr},
        {"/save_input", "idx=2&rmActionEvent=2&rmActCueNum=5&EndFlag=1", "OK\n",
         [&] {
             // Two remote inputs exist and idx=2 changes the second; the first keeps cue 0.
             // Without idx, the same path stores the settings common to them all, as the next step
             // shows.
             EXPECT_EQ(remotes()[1].actionEvent, 2);
             EXPECT_EQ(remotes()[1].actionCueNum, 5);
             EXPECT_EQ(remotes()[0].actionCueNum, 0);
         }},
        {"/save_input", "rmInputPriority=3&EndFlag=1", "OK\n", [&] { EXPECT_EQ(remoteSettings().inputPriority, 3); }},
        {"/save_input", "idx=3&rmActionEvent=1", "Invalid input index\n", nullptr},
        {"/save_network_port", "idx=2&ptNetPortName=Uplink&ptNetPortRate=2&EndFlag=1", "OK\n",
         [&] {
             // /save_network_port is shared like the DMX form: the steps after this one reach the
             // QoS, VLAN and IGMP pages through the fields they post.
             EXPECT_EQ(switchPorts()[1].name, "Uplink");
             EXPECT_EQ(switchPorts()[1].rate, 2);
         }},
        {"/save_network_port", "idx=3&ptNetPortRate=1", "Invalid port index\n", nullptr},
        {"/save_network_port", "ptNetQosMode=1&EndFlag=1", "OK\n", [&] { EXPECT_EQ(qos().qosMode, 1); }},
        {"/save_network_port", "idx=1&ptNetVlanId=1&ptNetVlanName=Lights&EndFlag=1", "OK\n",
         [&] {
             // Counted with ASSERT because the entry is read by index next. The count also sets
             // the base for the following step, which must bring it to two.
             ASSERT_EQ(vlans().size(), 1u);
             EXPECT_EQ(vlans()[0].name, "Lights");
         }},
        {"/save_network_port", "ptNetVlanId=20&ptNetVlanName=Video&EndFlag=1", "OK\n",
         [&] {
             ASSERT_EQ(vlans().size(), 2u);  // without idx: a new VLAN
             EXPECT_EQ(vlans()[1].vlanId, 20);
         }},
        {"/save_network_port", "idx=5&ptNetVlanId=9", "Invalid VLAN index\n", nullptr},
        {"/save_network_port", "ptNetQueryInterval=60&EndFlag=1", "OK\n",
         [&] {
             EXPECT_EQ(igmp().queryInterval, 60);
             EXPECT_EQ(igmp().autoConfig, std::optional<uint8_t>(1));  // not posted: kept
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.path) + " " + step.body);
        const Response reply = post(step.path, step.body);
        // The status follows from the expected text: a reply other than "OK\n" has to come with
        // 400.
        EXPECT_EQ(reply.status, std::string(step.reply) == "OK\n" ? 200 : 400);
        EXPECT_EQ(reply.body, step.reply);
        // An empty std::function throws when called, so the steps without a check are skipped
        // here.
        if (step.check) step.check();
    }
}

// The model's counts: the most a gateway has loads, one more is refused with its key.
TEST(GatewayForms, ModelCountsBeyondAGatewaysAreRefused) {
    // The highest count a model may have for each key. A limit changed in the loader must be
    // changed here too.
    const std::vector<std::pair<const char*, int>> counts = {
        {"dmx_inputs", 2}, {"output_ports", 64}, {"remote_inputs", 16}, {"switch_ports", 8}};
    for (const auto& [key, most] : counts) {
        // Tries the limit itself and the first value past it, such as 64 and 65 output ports.
        for (const int count : {most, most + 1}) {
            nlohmann::json document = nlohmann::json::parse(responder::defaultConfigDocument());
            // Replaces the whole section, so the count under test is the one key in it and no
            // other can cause the refusal.
            document["device"]["kaldor"] = {{key, count}};
            std::ostringstream errors;
            const auto config = ResponderConfig::loadFromJson(document, "gateway.json", errors);
            EXPECT_EQ(config.has_value(), count == most) << key << " " << count << " " << errors.str();
            // The message must name the full path of the key, for example
            // device.kaldor.dmx_inputs, so that a user can find it in the document.
            if (!config) { EXPECT_NE(errors.str().find(std::string("device.kaldor.") + key), std::string::npos); }
        }
    }
}

TEST_F(GatewayPages, IdentifyRebootAndResetCallTheirHooks) {
    struct Case {
        std::string body;
        uint16_t status;
        std::string reply;
        int identifyStatus;
    };
    // The rows share one gateway. The non-zero numbers posted, 2, -1 and +1, all read back as 2,
    // and 0 reads back as 0. The refused rows expect the 2 that the row before them left. Text
    // that is no number and a number too large get the same reply, a missing field another.
    for (const Case& c : std::vector<Case>{{"IdentifyStatus=2", 200, "OK\n", 2},
                                           {"IdentifyStatus=0", 200, "OK\n", 0},
                                           {"IdentifyStatus=-1", 200, "OK\n", 2},
                                           {"IdentifyStatus=+1", 200, "OK\n", 2},
                                           {"IdentifyStatus=abc", 400, "Invalid IdentifyStatus value\n", 2},
                                           {"IdentifyStatus=99999999999", 400, "Invalid IdentifyStatus value\n", 2},
                                           {"Identify=1", 400, "Missing IdentifyStatus field\n", 2}}) {
        SCOPED_TRACE(c.body);
        const Response reply = post("/set_identify", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        const auto identify = kaldor::KaldorJsonParser::parseIdentify(get("/Identify.json")->body);
        ASSERT_TRUE(identify);
        EXPECT_EQ(identify->status, c.identifyStatus);
    }
    // Four accepted posts give four calls, with true for the non-zero values; the three refused
    // posts add none.
    EXPECT_EQ(log.identify, (std::vector<bool>{true, false, true, true}));
    // Clears the state from within the program, without a form.
    pages->resetIdentify();
    EXPECT_EQ(get("/Identify.json")->body, "{\"IdentifyStatus\":0}");

    // The body of a reboot or reset request is not looked at, so any text or none will do.
    EXPECT_EQ(post("/Reboot_Device", "ignored").body, "OK\n");
    EXPECT_EQ(post("/Reset_Default", "").body, "OK\n");
    EXPECT_EQ(log.reboots, 1);
    EXPECT_EQ(log.resets, 1);
    // From here on the hooks still run but report failure, which must come back as a 500 with a
    // text for each action.
    log.result = false;
    const Response reboot = post("/Reboot_Device", "");
    EXPECT_EQ(reboot.status, 500);
    EXPECT_EQ(reboot.body, "Failed to execute reboot action\n");
    EXPECT_EQ(post("/Reset_Default", "").body, "Failed to execute factory reset action\n");
    const Response identify = post("/set_identify", "IdentifyStatus=0");
    EXPECT_EQ(identify.status, 500);
    EXPECT_EQ(identify.body, "Failed to apply identify state\n");
    EXPECT_EQ(get("/Identify.json")->body, "{\"IdentifyStatus\":0}");
    // These failures are told in the reply and leave no error on the status page, unlike a failed
    // IP configuration.
    EXPECT_EQ(lastError(), "");
}

TEST_F(GatewayPages, OverrideSeesEveryPathButTheRoot) {
    std::vector<std::string> offered;
    KaldorCompatibility::Hooks hooks;
    // Gets the path without its leading slash and not the method. A Response is sent as the
    // answer, while nullopt lets the gateway handle the request as usual.
    hooks.requestOverride = [&](const std::string& page) -> std::optional<Response> {
        offered.push_back(page);
        // The second name is no page of the gateway, which shows that the override is asked before
        // the path is looked up.
        if (page == "Status.json" || page == "nothing-here") return Response{503, "held\n", "text/plain", {}};
        return std::nullopt;
    };
    KaldorCompatibility overridden(gatewayConfig(), std::move(hooks), nullptr);
    EXPECT_EQ(overridden.handleRequest("GET", "/Status.json", "", "", "")->status, 503);
    EXPECT_EQ(overridden.handleRequest("POST", "/nothing-here", "", "", "")->body, "held\n");
    // The override was offered this path and declined, so the normal page follows.
    EXPECT_EQ(overridden.handleRequest("GET", "/index.json", "", "", "")->status, 200);
    EXPECT_FALSE(overridden.handleRequest("GET", "/", "", "", ""));
    // Compares order and content, so it also shows that each path is offered once and that "/" is
    // not offered.
    EXPECT_EQ(offered, (std::vector<std::string>{"Status.json", "nothing-here", "index.json"}));
}

TEST(GatewayForms, ParseFormFieldsTable) {
    struct Case {
        std::string body;
        std::unordered_map<std::string, std::string> fields;
    };
    // Empty pieces between "&" are skipped, a name without "=" gets an empty value, and the last
    // of two equal names wins. A broken or cut-off escape such as "%zz" or "%4" stays as text. The
    // split is at the first "=" and comes before decoding, so "a%3Db=c=d" is the name "a=b" with
    // the value "c=d". The NUL is built with a count, as a literal would end at it.
    for (const Case& c : std::vector<Case>{
             {"", {}},
             {"a=1&&b=x+y", {{"a", "1"}, {"b", "x y"}}},
             {"k", {{"k", ""}}},
             {"a=1&a=2", {{"a", "2"}}},
             {"ip=10.0.0.%32%30", {{"ip", "10.0.0.20"}}},
             {"p=%zz%4&q=%4a%4A", {{"p", "%zz%4"}, {"q", "JJ"}}},
             {"a%3Db=c=d", {{"a=b", "c=d"}}},
             {"n=%00", {{"n", std::string(1, '\0')}}},
         }) {
        EXPECT_EQ(KaldorCompatibility::parseFormFields(c.body), c.fields) << c.body;
    }
}

TEST(GatewayForms, ZeroFilledAddressesTable) {
    struct Case {
        const char* text;
        std::optional<IPv4> address;
    };
    // Zeros in front do not make an octet octal: "010" is 10 and "050" is 50. Each octet has one
    // to three digits and a value up to 255, so "256" and "0004" both fail. The whole text must be
    // the address: a space in front, a dot at the end, a sign or an empty octet is refused.
    for (const Case& c : {Case{"192.168.001.050", IPv4::fromOctets(192, 168, 1, 50)},
                          Case{"010.000.000.001", IPv4::fromOctets(10, 0, 0, 1)}, Case{"1.2.3.4", IPv4::fromOctets(1, 2, 3, 4)},
                          Case{"255.255.255.255", IPv4::fromOctets(255, 255, 255, 255)}, Case{"1.2.3.256", std::nullopt},
                          Case{"1.2.3.0004", std::nullopt}, Case{"1.2.3", std::nullopt}, Case{"1.2.3.4.", std::nullopt},
                          Case{" 1.2.3.4", std::nullopt}, Case{"1..2.3", std::nullopt}, Case{"", std::nullopt},
                          Case{"1.2.3.-4", std::nullopt}}) {
        EXPECT_EQ(KaldorCompatibility::parseZeroFilledIpv4(c.text), c.address) << c.text;
    }
}

}  // namespace
