/*
 * Tests the process-wide configuration: loading JSON from a file or a string, reading it through
 * typed getters and dotted keys, and the packet capture values kept beside it. The settings()
 * table ties a key to its getter and default; nested() turns the key into a document, load()
 * writes that to the test's own directory and loads it, and the getter's answer is compared. Later
 * tests cover edge cases of numbers, key lookup, failed loads, nesting depth, logging and reading
 * while another thread loads.
 */
#include "foundation/NXConfig.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CapturedLog.h"

namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// The singleton is shared by every test of the binary: each test starts from an empty document.
class NXConfigTest : public testing::Test {
protected:
    // Loading the text null replaces whatever document an earlier test left. ASSERT_TRUE stops the
    // test if that fails, since defaults could not be checked on top of old settings. The process
    // id and test name in the path keep test processes that run at the same time out of each
    // other's files.
    void SetUp() override {
        config = NXConfig::instance();
        std::ostringstream ignored;
        ASSERT_TRUE(config->loadFromString("null", "reset", ignored));
        dir = std::filesystem::temp_directory_path() /
              ("korv-config-test-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        std::ostringstream ignored;
        config->loadFromString("null", "reset", ignored);  // leave no settings behind for other tests
    }

    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before the path is returned. Opening truncates an existing file, which lets
    // load() reuse one name many times in a test. Binary mode keeps the bytes as given.
    std::string writeFile(const std::string& name, const std::string& text) {
        const auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Takes the full route through a file rather than loadFromString, so the tests built on it
    // cover reading as well as parsing. The report text is dropped; callers see just success or
    // failure.
    bool load(const json& document) {
        std::ostringstream report;
        return config->loadFromFile(writeFile("korvset.json", document.dump()), report);
    }
    // Builds {"a":{"b":{"c":value}}} for the dotted key a.b.c.
    static json nested(const std::string& key, const json& value) {
        json document = json::object();
        json* at = &document;
        std::string rest = key;
        // For a.b.c the first pass steps into a and leaves b.c, the second steps into b and leaves
        // c, and the loop ends because no dot remains. The non-const operator[] creates a missing
        // member as null, which becomes an object when the next name is set in it. A key without a
        // dot skips the loop and is set directly in the root.
        for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1)) {
            at = &(*at)[rest.substr(0, dot)];
        }
        (*at)[rest] = value;
        return document;
    }

    NXConfig* config = nullptr;
    std::filesystem::path dir;
};

// One typed getter of the table: its key, its default, a value of its own type that differs from the
// default, and what the getter returns for it.
struct Setting {
    const char* key;
    // Returning json lets one comparison serve bool, int and string getters, and std::function
    // also takes the lambdas that pass extra arguments such as a parameter name or a fallback.
    std::function<json(const NXConfig&)> get;
    json defaultValue;
    json setValue;
    json expected;
};

// Three tests walk this table, so a row added here is checked for its default with nothing loaded,
// for reading its key, and for ignoring values of the wrong type.
std::vector<Setting> settings() {
    // The three helpers differ in the return type of the member pointer they take. The inner
    // lambda captures that pointer by value, so the returned function stays usable after
    // settings() has returned.
    auto b = [](bool (NXConfig::*getter)() const) { return [getter](const NXConfig& c) { return json((c.*getter)()); }; };
    auto i = [](int (NXConfig::*getter)() const) { return [getter](const NXConfig& c) { return json((c.*getter)()); }; };
    auto s = [](std::string (NXConfig::*getter)() const) {
        return [getter](const NXConfig& c) { return json((c.*getter)()); };
    };
    // Where the getter takes a fallback argument, the default column has to repeat the one passed
    // in the lambda, such as 60, "slow" or 9. The value -7 for protocols.rdm.timeout_ms shows that
    // this getter passes negative numbers through, unlike server.tick_interval_ms, which is tested
    // further down.
    return {
        {"protocols.llrp.enabled", b(&NXConfig::protocolLlrpEnabled), true, false, false},
        {"protocols.llrp.responder.enabled", b(&NXConfig::protocolLlrpResponderEnabled), false, true, true},
        {"protocols.llrp.proberequest.enabled", b(&NXConfig::protocolLlrpProbeRequestEnabled), true, false, false},
        {"protocols.llrp.proberequest.interval_ms", i(&NXConfig::protocolLlrpProbeRequestIntervalMs), 15000, 7, 7},
        {"protocols.llrp.timeout_ms", i(&NXConfig::protocolLlrpTimeoutMs), 20000, 7, 7},
        {"protocols.rdm.queries_enabled", b(&NXConfig::protocolRdmQueriesEnabled), true, false, false},
        {"protocols.rdm.timeout_ms", i(&NXConfig::protocolRdmTimeoutMs), 32000, -7, -7},
        {"protocols.rdm.polling.request_timeout_ms", i(&NXConfig::protocolRdmPollingRequestTimeoutMs), 2000, 7, 7},
        {"protocols.artnet.todrequest.enabled", b(&NXConfig::protocolArtNetTodRequestEnabled), true, false, false},
        {"protocols.artnet.todcontrol.atc_flush.enabled", b(&NXConfig::protocolArtNetTodControlAtcFlushEnabled), true,
         false, false},
        {"protocols.artnet.todcontrol.atc_incon.enabled", b(&NXConfig::protocolArtNetTodControlAtcInconEnabled), true,
         false, false},
        {"protocols.artnet.timeout_ms", i(&NXConfig::protocolArtNetTimeoutMs), 16000, 7, 7},
        {"protocols.artnet.tod_timeout_ms", i(&NXConfig::protocolArtNetTodTimeoutMs), 65000, 7, 7},
        {"protocols.artnet.min_packet_delay_per_ip_ms", i(&NXConfig::protocolArtNetMinPacketDelayPerIpMs), 15, 7, 7},
        {"protocols.artnet.enabled", b(&NXConfig::protocolArtNetEnabled), true, false, false},
        {"protocols.artnet.rdm.filter_enabled", b(&NXConfig::protocolArtNetRdmFilterEnabled), false, true, true},
        {"protocols.artnet.artpoll.enabled", b(&NXConfig::protocolArtNetArtPollEnabled), true, false, false},
        {"protocols.artnet.artpoll.interval_ms", i(&NXConfig::protocolArtNetArtPollIntervalMs), 2900, 7, 7},
        {"protocols.kaldor.timeout_ms", i(&NXConfig::protocolKaldorTimeoutMs), 32000, 7, 7},
        {"protocols.kaldor.default_refresh_interval_s", i(&NXConfig::protocolKaldorDefaultRefreshIntervalS), 30, 7, 7},
        {"protocols.kaldor.active_refresh_interval_s", i(&NXConfig::protocolKaldorActiveRefreshIntervalS), 3, 7, 7},
        {"hal.usbcoap.probe_all_com_ports", b(&NXConfig::halUsbCoapProbeAllComPorts), false, true, true},
        {"server.venue_central_mode", b(&NXConfig::serverVenueCentralMode), false, true, true},
        {"server.tick_interval_ms", i(&NXConfig::serverTickIntervalMs), 10, 7, 7},
        {"server.protocol_tick_max_duration_ms", i(&NXConfig::serverProtocolTickMaxDurationMs), 4, 7, 7},
        {"server.running_delay_ms", i(&NXConfig::serverRunningDelayMs), 200, 7, 7},
        {"server.packet_capture_window_s", i(&NXConfig::serverPacketCaptureWindowS), 900, 7, 7},
        {"server.logging.level", s(&NXConfig::serverLoggingLevel), "debug", "warning", "warning"},
        {"server.usb_coap_scan_interval_ms", i(&NXConfig::serverUsbCoapScanIntervalMs), 1000, 7, 7},
        {"server.device_profiles.path", s(&NXConfig::serverDeviceProfilesPath), "data/profiles/device_profiles.json",
         "x.json", "x.json"},
        {"server.logging.ws_payload.enabled", b(&NXConfig::serverWsPayloadEnabled), true, false, false},
        {"server.logging.ws_payload.network_live_interval_ms", i(&NXConfig::serverWsPayloadNetworkLiveIntervalMs),
         30000, 7, 7},
        {"server.logging.ws_payload.max_payload_bytes", i(&NXConfig::serverWsPayloadMaxPayloadBytes), 65536, 7, 7},
        {"protocols.rdm.polling.pids.SENSOR_VALUE.enabled",
         [](const NXConfig& c) { return json(c.protocolRdmPollingPidEnabled("SENSOR_VALUE", true)); }, true, false,
         false},
        {"protocols.rdm.polling.pids.SENSOR_VALUE.type",
         [](const NXConfig& c) { return json(c.protocolRdmPollingPidType("SENSOR_VALUE", "slow")); }, "slow", "fast",
         "fast"},
        {"protocols.rdm.polling.pids.SENSOR_VALUE.interval_s",
         [](const NXConfig& c) { return json(c.protocolRdmPollingPidIntervalS("SENSOR_VALUE", 60)); }, 60, 5, 5},
        {"protocols.kaldor.refresh_interval_s.cues",
         [](const NXConfig& c) { return json(c.protocolKaldorRefreshIntervalS(NXConfig::KaldorRefreshTarget::cues)); },
         30, 5, 5},
        {"protocols.artnet.color", [](const NXConfig& c) { return json(c.protocolPresentationColor("artnet")); },
         "#008800", "#ff0000", "#ff0000"},
        {"protocols.artnet.order", [](const NXConfig& c) { return json(c.protocolPresentationOrder("artnet", 9)); }, 9, 2,
         2},
    };
}

// A value of another JSON type than the setting's own.
json wrongType(const json& value) {
    if (value.is_boolean()) return "true";
    // An integer becomes its own digits as text, so 7 turns into "7". A getter that converted
    // strings would return 7 instead of the default and be caught.
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    return 1;
}

TEST_F(NXConfigTest, NothingLoadedGivesEveryDefault) {
    EXPECT_TRUE(config->getFullConfig().is_null());
    for (const auto& setting : settings()) {
        EXPECT_EQ(setting.get(*config), setting.defaultValue) << setting.key;
        // This runs after the getter was called, so it also shows that answering with a default
        // does not add the key to the document.
        EXPECT_FALSE(config->hasKey(setting.key)) << setting.key;
    }
}

TEST_F(NXConfigTest, EveryGetterReadsItsKey) {
    for (const auto& setting : settings()) {
        // The document holds this one key and nothing else. A getter that looked under another
        // name would find nothing and return its default, which differs from the expected value in
        // the table.
        ASSERT_TRUE(load(nested(setting.key, setting.setValue))) << setting.key;
        EXPECT_EQ(setting.get(*config), setting.expected) << setting.key;
    }
}

TEST_F(NXConfigTest, WrongTypesAndNullGiveTheDefault) {
    for (const auto& setting : settings()) {
        // Two of the values wrap the correct one in an array and in an object, so a getter that
        // unpacked containers would fail here. For server.tick_interval_ms the values are "7",
        // null, [7], {"value":7} and 1.5, and the answer stays 10 for all five; 1.5 is not cut
        // down to 1.
        for (const json& value : {wrongType(setting.setValue), json(nullptr), json::array({setting.setValue}),
                                  json::object({{"value", setting.setValue}}), json(1.5)}) {
            ASSERT_TRUE(load(nested(setting.key, value))) << setting.key;
            EXPECT_EQ(setting.get(*config), setting.defaultValue) << setting.key << " = " << value.dump();
        }
    }
}

TEST_F(NXConfigTest, NonObjectDocumentsGiveTheDefaults) {
    for (const char* text : {"[1,2,3]", "\"text\"", "42", "true", "null", "{}"}) {
        std::ostringstream report;
        // These texts are valid JSON, so the load itself succeeds even when the root is an array
        // or a scalar. The lookups then find no member to step into and fall back, which means
        // that a successful load does not promise an object at the root.
        ASSERT_TRUE(config->loadFromFile(writeFile("doc.json", text), report)) << text;
        EXPECT_THAT(report.str(), StartsWith("Configuration loaded successfully from: ")) << text;
        EXPECT_EQ(config->serverTickIntervalMs(), 10) << text;
        EXPECT_EQ(config->serverLoggingLevel(), "debug") << text;
        EXPECT_TRUE(config->protocolLlrpEnabled()) << text;
        EXPECT_FALSE(config->hasKey("server")) << text;
    }
}

TEST_F(NXConfigTest, ClampedIntegerSettings) {
    struct Case {
        json value;
        int expected;
    };
    // Values out of range give the default, not the nearest allowed number: -5 becomes 10, not 1.
    // The text "50" and the float 50.5 are not converted to 50 either. At the upper end 2147483647
    // is the largest int and is kept, while 2147483648 is one more and gives 10.
    const Case cases[] = {
        {0, 10},          {-5, 10},           {"50", 10},   {50.5, 10}, {50, 50}, {true, 10},
        {4294967306LL, 10}, {2147483648LL, 10}, {2147483647, 2147483647},
    };
    for (const auto& [value, expected] : cases) {
        ASSERT_TRUE(load(nested("server.tick_interval_ms", value)));
        EXPECT_EQ(config->serverTickIntervalMs(), expected) << value.dump();
    }
    // The same rule with a fallback supplied by the caller: the stored -1 is ignored and 45 comes
    // back.
    ASSERT_TRUE(load(nested("protocols.rdm.polling.pids.DMX_START_ADDRESS.interval_s", -1)));
    EXPECT_EQ(config->protocolRdmPollingPidIntervalS("DMX_START_ADDRESS", 45), 45);
}

// Art-Net timings of zero or less would poll on every pass or never, or expire every node at once: they
// give the default, with one warning while the value stays.
TEST_F(NXConfigTest, ArtNetTimingsOfZeroOrLessGiveTheDefaultWithAWarning) {
    struct Key {
        const char* key;
        int (NXConfig::*get)() const;
        int defaultValue;
    };
    const Key keys[] = {
        {"protocols.artnet.timeout_ms", &NXConfig::protocolArtNetTimeoutMs, 16000},
        {"protocols.artnet.tod_timeout_ms", &NXConfig::protocolArtNetTodTimeoutMs, 65000},
        {"protocols.artnet.artpoll.interval_ms", &NXConfig::protocolArtNetArtPollIntervalMs, 2900},
    };
    for (const Key& key : keys) {
        // Zero is the boundary, as the rule asks for values above 0, and -1 stands for the
        // negatives. Moving from 0 to -1 changes the value, so a new warning is expected in the
        // second round.
        for (const int value : {0, -1}) {
            SCOPED_TRACE(std::string(key.key) + " = " + std::to_string(value));
            ASSERT_TRUE(load(nested(key.key, value)));
            // Capturing starts after the load, so the lines counted come from the two reads below.
            // The first read warns and the second stays silent; a warning on each read would make
            // the count 2.
            CapturedLog log;
            // The parentheses around config->*key.get are required, because a function call binds
            // tighter than the ->* operator.
            EXPECT_EQ((config->*key.get)(), key.defaultValue);
            EXPECT_EQ((config->*key.get)(), key.defaultValue);
            EXPECT_EQ(korvtest::linesWith(log, std::string(key.key) + " is " + std::to_string(value) +
                                         ", but must be above 0: using the default " +
                                         std::to_string(key.defaultValue)),
                      1u);
        }
        ASSERT_TRUE(load(nested(key.key, 7)));
        EXPECT_EQ((config->*key.get)(), 7) << key.key;
    }
}

TEST_F(NXConfigTest, IntegersOutsideIntGiveTheDefault) {
    struct Case {
        const char* text;  // parsed as written, so large values keep their JSON type
        int expected;
    };
    // The fallback 99 is far from the limits and from 10, so a wrapped or truncated number cannot
    // pass for it. The lowest int is written as -2147483647 - 1 because the literal 2147483648
    // does not fit an int.
    const Case cases[] = {
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 99},
        {"-2147483649", 99},
        {"4294967306", 99},  // low 32 bits would be 10
        {"9223372036854775807", 99},
        {"-9223372036854775808", 99},
        {"18446744073709551615", 99},
        {"1e3", 99},  // a float, even when integral
    };
    for (const auto& [text, expected] : cases) {
        std::ostringstream report;
        // The number is pasted in without quotes, so the JSON parser picks its type: signed,
        // unsigned or float. The value 18446744073709551615 fits only an unsigned 64-bit integer,
        // so the range check has to cope with both integer kinds.
        ASSERT_TRUE(config->loadFromString(std::string("{\"n\":") + text + "}", "inline", report)) << text;
        EXPECT_EQ(config->ivalue("n", 99), expected) << text;
    }
}

TEST_F(NXConfigTest, TypedLookupsDoNotCoerce) {
    ASSERT_TRUE(load({{"i", 3},
                      {"u", 4000000000U},
                      {"f", 2.5},
                      {"s", "15"},
                      {"t", true},
                      {"n", nullptr},
                      {"z", false},
                      {"o", {{"x", 1}}}}));
    // fvalue accepts integers as well as floats, because widening 3 to 3.0 loses nothing. The
    // unsigned 4000000000 is above the int range and still arrives exactly. Text and booleans are
    // refused, so "15" gives the fallback -1.0.
    EXPECT_EQ(config->fvalue("i", -1.0), 3.0);
    EXPECT_EQ(config->fvalue("u", -1.0), 4000000000.0);
    EXPECT_EQ(config->fvalue("f", -1.0), 2.5);
    EXPECT_EQ(config->fvalue("s", -1.0), -1.0);
    EXPECT_EQ(config->fvalue("t", -1.0), -1.0);
    EXPECT_EQ(config->ivalue("s", -1), -1);
    EXPECT_EQ(config->svalue("i", "d"), "d");
    EXPECT_EQ(config->svalue("s", "d"), "15");
    // The number 3 would count as true if it were converted, so the result false shows that the
    // fallback was used.
    EXPECT_EQ(config->bvalue("i", false), false);
    EXPECT_EQ(config->bvalue("t", false), true);
    EXPECT_EQ(config->svalue("o", "d"), "d");

    // A member holding null counts as absent, which matches the getters giving their default for
    // null. A member holding false counts as present, so hasKey tells whether there is a value,
    // not whether it is true.
    EXPECT_FALSE(config->hasKey("n"));
    EXPECT_TRUE(config->hasKey("z"));
    EXPECT_TRUE(config->hasKey("o"));
    EXPECT_TRUE(config->hasKey("o.x"));
    EXPECT_FALSE(config->hasKey("o.y"));
    EXPECT_FALSE(config->hasKey("O.x"));  // case-sensitive
    EXPECT_EQ(config->getValue("o"), json({{"x", 1}}));
    EXPECT_TRUE(config->getValue("missing").is_null());
}

TEST_F(NXConfigTest, DottedWalkNeverIndexesArraysAndMatchesEmptySegments) {
    // Here llrp is an array whose element carries enabled set to false. If the walk looked inside
    // arrays, protocolLlrpEnabled would return that false instead of its default true.
    ASSERT_TRUE(load({{"protocols", {{"llrp", json::array({{{"enabled", false}}})}}},
                      {"a", {{"", 5}, {"b", 7}}},
                      {"", {{"x", 6}}},
                      {"s", "scalar"},
                      {"list", json::array({1, 2})}}));
    EXPECT_TRUE(config->protocolLlrpEnabled());
    EXPECT_EQ(config->ivalue("a.", 0), 5);      // trailing dot: the member named ""
    EXPECT_EQ(config->ivalue(".x", 0), 6);      // leading dot
    EXPECT_EQ(config->ivalue("a..b", 0), 0);    // "" inside a is 5, not an object
    EXPECT_EQ(config->ivalue("a.b", 0), 7);
    EXPECT_EQ(config->ivalue("s.x", 0), 0);     // through a scalar
    EXPECT_EQ(config->ivalue("list.0", 0), 0);  // never into arrays
    EXPECT_EQ(config->ivalue("", 0), 0);
}

TEST_F(NXConfigTest, KaldorRefreshIntervalFallsBackToTheDefaultInterval) {
    using Target = NXConfig::KaldorRefreshTarget;
    // The answer is searched in three steps: the target's own key, then
    // default_refresh_interval_s, then the built-in 30. The loads below add the steps from the
    // back, giving 30, then 12, then 5 for cues, while presets has no key of its own and stays at
    // 12.
    EXPECT_EQ(config->protocolKaldorRefreshIntervalS(Target::cues), 30);
    ASSERT_TRUE(load(nested("protocols.kaldor.default_refresh_interval_s", 12)));
    EXPECT_EQ(config->protocolKaldorRefreshIntervalS(Target::cues), 12);
    ASSERT_TRUE(load({{"protocols",
                       {{"kaldor", {{"default_refresh_interval_s", 12}, {"refresh_interval_s", {{"cues", 5}}}}}}}}));
    EXPECT_EQ(config->protocolKaldorRefreshIntervalS(Target::cues), 5);
    EXPECT_EQ(config->protocolKaldorRefreshIntervalS(Target::presets), 12);

    EXPECT_STREQ(NXConfig::kaldorRefreshTargetSuffix(Target::index), "index");
    EXPECT_STREQ(NXConfig::kaldorRefreshTargetSuffix(Target::networkDefaultIgmp), "networkDefaultIgmp");
    EXPECT_STREQ(NXConfig::kaldorRefreshTargetSuffix(Target::outputPorts), "outputPorts");
    // A value without a suffix gives a null pointer, not an empty text, so a caller that casts
    // from a number has to check the result before using it as a string.
    EXPECT_EQ(NXConfig::kaldorRefreshTargetSuffix(static_cast<Target>(22)), nullptr);
}

TEST_F(NXConfigTest, FailedLoadsKeepThePreviousDocument) {
    // The 50 differs from the default 10, so a failed load that cleared the document would show up
    // as 10 in the loop below.
    const std::string good = writeFile("good.json", R"({"server":{"tick_interval_ms":50}})");
    std::ostringstream report;
    ASSERT_TRUE(config->loadFromFile(good, report));
    EXPECT_EQ(report.str(), "Configuration loaded successfully from: " + good + "\n");
    EXPECT_EQ(config->getFilePath(), good);

    struct Case {
        std::string path;
        const char* expectedReport;
    };
    // The files are written while this array is built, so they exist before the first load. A
    // directory is reported like a missing file, not as a parse error. The 1000 nested arrays are
    // well-formed JSON, so that row fails because of the nesting limit and not the syntax.
    const Case cases[] = {
        {(dir / "missing.json").string(), "Configuration file not found: "},
        {dir.string(), "Configuration file not found: "},  // a directory
        {"", "Configuration file not found: "},
        {writeFile("broken.json", R"({"server":{"tick_interval_ms":)"), "Failed to parse configuration file: "},
        {writeFile("empty.json", ""), "Failed to parse configuration file: "},
        {writeFile("comment.json", "// note\n{\"server\":{}}"), "Failed to parse configuration file: "},
        {writeFile("trailing.json", R"({"server":{}} x)"), "Failed to parse configuration file: "},
        {writeFile("deep.json", std::string(1000, '[') + std::string(1000, ']')), "Failed to parse configuration file: "},
    };
    for (const auto& [path, expectedReport] : cases) {
        std::ostringstream failure;
        EXPECT_FALSE(config->loadFromFile(path, failure)) << path;
        EXPECT_THAT(failure.str(), StartsWith(expectedReport)) << path;
        EXPECT_THAT(failure.str(), testing::EndsWith("\n")) << path;
        EXPECT_EQ(config->serverTickIntervalMs(), 50) << path;
        // The path has to keep naming the file whose settings are in force. If it moved to the
        // failed file while the old document stayed, the two would disagree.
        EXPECT_EQ(config->getFilePath(), good) << path;
    }
}

TEST_F(NXConfigTest, NestingUpToTheLimitLoads) {
    const int depth = NXConfig::kMaxNestingDepth;
    std::ostringstream report;
    // Brackets inside strings do not count.
    const std::string text = "{\"s\":\"[[[[[[\"," + std::string("\"d\":") + std::string(depth - 1, '[') +
                             std::string(depth - 1, ']') + "}";
    EXPECT_TRUE(config->loadFromString(text, "inline", report)) << report.str();
    // One array more than the limit is refused, although its brackets are balanced.
    EXPECT_FALSE(config->loadFromString(std::string(depth + 1, '[') + std::string(depth + 1, ']'), "inline", report));
}

TEST_F(NXConfigTest, PacketCaptureTexts) {
    // The stored text is cut to 511 characters and the call does not fail: 600 go in and the first
    // 511 come back. The session id test at the end uses 512, one more than fits, to check the
    // same boundary.
    config->setPacketCapturePath(std::string(600, 'p').c_str());
    EXPECT_EQ(std::string(config->getPacketCapturePath()), std::string(511, 'p'));
    // Null clears the path in this setter, whereas configurePacketCapture below treats null as a
    // request to keep the current text. The two must not be swapped carelessly.
    config->setPacketCapturePath(nullptr);
    EXPECT_STREQ(config->getPacketCapturePath(), "");

    config->configurePacketCapture(false, "/tmp/cap", "session-1");
    EXPECT_FALSE(config->isPacketCaptureEnabled());
    config->configurePacketCapture(true, nullptr, nullptr);
    EXPECT_TRUE(config->isPacketCaptureEnabled());
    EXPECT_STREQ(config->getPacketCapturePath(), "/tmp/cap");
    EXPECT_STREQ(config->getPacketCaptureSessionId(), "session-1");
    // The session id is left out here and stays session-1, so omitting it has the same effect as
    // passing null.
    config->configurePacketCapture(false, "/tmp/other");
    EXPECT_STREQ(config->getPacketCapturePath(), "/tmp/other");
    EXPECT_STREQ(config->getPacketCaptureSessionId(), "session-1");
    config->setPacketCaptureSessionId(std::string(512, 's').c_str());
    EXPECT_EQ(std::string(config->getPacketCaptureSessionId()), std::string(511, 's'));
}

TEST_F(NXConfigTest, PacketCaptureLogsOnlyChanges) {
    // Puts known values in place before capturing begins. SetUp makes no packet capture call, so
    // without this line the first call below might be a change after all, and its own log line
    // must not be counted either.
    config->configurePacketCapture(false, "/tmp/cap", "s1");
    CapturedLog log;
    config->setPacketCaptureEnabled(false);  // unchanged: nothing
    EXPECT_TRUE(log.lines().empty());
    config->setPacketCaptureEnabled(true);
    config->setPacketCapturePath("/tmp/x");
    config->setPacketCaptureSessionId("s2");
    // The two nulls keep /tmp/x and s2, and the log line shows those kept values rather than the
    // arguments.
    config->configurePacketCapture(false, nullptr, nullptr);
    // ElementsAre demands exactly these four lines in this order, so an extra line from any of the
    // setters would fail the test.
    EXPECT_THAT(log.lines(), testing::ElementsAre(HasSubstr("Packet capture enabled with path: /tmp/cap"),
                                                  HasSubstr("Packet capture path set to: /tmp/x"),
                                                  HasSubstr("Packet capture session ID set to: s2"),
                                                  HasSubstr("Packet capture configured: disabled, path: /tmp/x, "
                                                            "session: s2")));
}

TEST_F(NXConfigTest, ReadersSeeWholeDocumentsWhileLoading) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The readers count problems in an atomic and leave the checking to the main thread after
        // the join, so that there is a single result to compare at the end.
        readers.emplace_back([&] {
            while (!stop) {
                const int tick = config->serverTickIntervalMs();
                // The documents carry 1 to 200, and the default 10 that applies before the first
                // load lies in the same range, so a number outside it can come only from a broken
                // read.
                if (tick < 1 || tick > 200) ++bad;
                // Both fields have to be taken from one copy. Two separate getter calls could fall
                // on either side of a load and differ without any error. The null check covers
                // readers that start before the first document is in place.
                json full = config->getFullConfig();
                if (!full.is_null() && full["server"]["tick_interval_ms"] != full["server"]["running_delay_ms"]) ++bad;
            }
        });
    }
    for (int i = 1; i <= 200; ++i) {
        std::ostringstream report;
        const std::string text = "{\"server\":{\"tick_interval_ms\":" + std::to_string(i) +
                                 ",\"running_delay_ms\":" + std::to_string(i) + "}}";
        // EXPECT_TRUE is used here because ASSERT_TRUE would return from the test with the threads
        // still joinable, and destroying a joinable std::thread ends the process.
        EXPECT_TRUE(config->loadFromString(text, "inline", report));
    }
    // The flag must be set before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(config->serverTickIntervalMs(), 200);
}

}  // namespace
