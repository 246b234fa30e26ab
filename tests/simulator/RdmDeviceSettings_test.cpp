/*
 * Checks how RDM settings in JSON turn into a ResponderConfig or into one line of error text. Most
 * documents go through load, which wraps loadFromJson, while the PID and file transfer parsers are
 * also called directly. Small builders make documents with fixtures on a single port, so that a
 * test spells out only the setting it is about. The first tests cover accepted input: normalised
 * names, numbers cut to their field width, and what a fixture takes from the root. The last one
 * runs a table of rejected documents and compares each message in full.
 */
#include "simulator/RdmDeviceSettings.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace responder;

namespace {

// The error text is replaced on each call, also on success, so one string can serve several loads
// without keeping old messages.
std::optional<ResponderConfig> load(const json& doc, std::string& errors) {
    std::ostringstream out;
    auto config = ResponderConfig::loadFromJson(doc, "sim.json", out);
    errors = out.str();
    return config;
}

// The device settings go in first and the port list is added to them, so the root's other settings
// survive. The port list itself is replaced.
json withFixtures(json fixtures, json device = json::object()) {
    json doc;
    doc["device"] = std::move(device);
    doc["device"]["artnet"]["ports"] = json::array({{{"universe", 0}, {"rdm_devices", std::move(fixtures)}}});
    return doc;
}

// Tests need to choose only the device id; it has to differ from the other fixtures and from the
// root's default 7ff7:10000001.
json fixture(uint32_t deviceId) { return {{"uid", {{"manufacturer", 0x7FF7}, {"device_id", deviceId}}}}; }

// Counts up from 0, so each entry is a valid id and only the length of the list is under test.
json productDetails(size_t n) {
    json list = json::array();
    for (size_t i = 0; i < n; ++i)
        list.push_back(i);
    return list;
}

}  // namespace

TEST(RdmDeviceSettings, DisabledPidsAreNormalisedSortedAndUnique) {
    std::ostringstream errors;
    // Case, spaces, dashes and underscores make no difference: the first three entries are one
    // name, and four entries give two.
    auto names = parseDisabledPids(json::array({"device label", "Device-Label", "DEVICE_LABEL", "identify device"}), errors);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"DEVICE_LABEL", "IDENTIFY_DEVICE"}));
    EXPECT_EQ(errors.str(), "");

    // Numbers keep their low 16 bits: 70000 - 65536 = 4464. That the result is no known PID does
    // not matter here.
    EXPECT_EQ(parseRdmPid(json(70000)), 4464);
    EXPECT_EQ(parseRdmPid(json("ftc-commit")), 0x1202);
    EXPECT_FALSE(parseRdmPid(json(-1)));
    // A floating-point number is refused even when it is whole, and so is a number written as hex
    // text, as the next check shows.
    EXPECT_FALSE(parseRdmPid(json(32.0)));
    EXPECT_FALSE(parseRdmPid(json("0x0082")));
    // Pins the size of the table, so adding or removing a PID means changing this number too.
    EXPECT_EQ(knownPids().size(), 29u);
}

TEST(RdmDeviceSettings, FixturesInheritFromTheRoot) {
    // The two lists of disabled PIDs have different scopes: the one under rdm is for the root
    // alone, the one under rdm_defaults is for fixtures without a list of their own.
    json root = json::parse(R"({"rdm":{"manufacturer_label":"Acme","model_id":77,"product_details":[1,2],
        "personality_count":2,"identify_state":1,"disabled_pids":["DEVICE_INFO"],
        "sensors":[{"description":"Root only"}]},
        "rdm_defaults":{"disabled_pids":["sensor value"]}})");
    json own = fixture(5);
    own["personality_count"] = 3;
    own["current_personality"] = 3;
    own["dmx_footprint"] = 12;
    own["disabled_pids"] = json::array({"FTC_FILELIST"});
    std::string errors;
    // The first fixture sets nothing but its UID and shows what is inherited; the second overrides
    // several settings.
    auto c = load(withFixtures(json::array({fixture(4), own}), root), errors);
    ASSERT_TRUE(c) << errors;
    EXPECT_EQ(c->rdm.disabled_pids, std::vector<std::string>{"DEVICE_INFO"});
    ASSERT_EQ(c->rdm.sensors.size(), 1u);
    const auto& inherited = c->artnet.ports.at(0).rdm_devices.at(0);
    EXPECT_EQ(inherited.manufacturer_label, "Acme");
    EXPECT_EQ(inherited.model_id, 77);
    EXPECT_EQ(inherited.product_details, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(inherited.personality_count, 2);
    EXPECT_EQ(inherited.identify_state, 0);  // the root's identify is the node's own: a fixture starts off
    // Sensors stay with the root, unlike labels, model and product details.
    EXPECT_TRUE(inherited.sensors.empty());
    EXPECT_EQ(inherited.disabled_pids, std::vector<std::string>{"SENSOR_VALUE"});
    // The flag tells a list taken from the defaults from one in the fixture's own entry; the
    // contents alone would not show it.
    EXPECT_FALSE(inherited.hasOwnDisabledPids);
    const auto& explicitOne = c->artnet.ports.at(0).rdm_devices.at(1);
    // The fixture's own list replaces the default one, so SENSOR_VALUE is not in it.
    EXPECT_EQ(explicitOne.disabled_pids, std::vector<std::string>{"FTC_FILELIST"});
    EXPECT_TRUE(explicitOne.hasOwnDisabledPids);
    // No personalities are listed, so they are built from the count of 3, with labels numbered
    // from 1 and the fixture's own footprint of 12.
    ASSERT_EQ(explicitOne.personalities.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(explicitOne.personalities[i].label, "Personality " + std::to_string(i + 1));
        EXPECT_EQ(explicitOne.personalities[i].dmx_footprint, 12);
    }

    // 115 product details fit; identify given as a boolean.
    json details = fixture(6);
    // Each id takes two bytes, so 115 of them need 230 of the 231 bytes that RDM allows as
    // parameter data. One more would need 232.
    details["product_details"] = productDetails(115);
    details["identify"] = true;
    auto c2 = load(withFixtures(json::array({details}), root), errors);
    ASSERT_TRUE(c2) << errors;
    EXPECT_EQ(c2->artnet.ports[0].rdm_devices[0].product_details.size(), 115u);
    EXPECT_EQ(c2->artnet.ports[0].rdm_devices[0].identify_state, 1);  // its own file turns it on
}

TEST(RdmDeviceSettings, FileTransferSettings) {
    std::ostringstream errors;
    ResponderConfig::RdmFtcConfig current;
    // The JSON below names no directory, so the value from the current settings has to come
    // through.
    current.directory = "/srv/update";
    auto ftc = parseRdmFtcConfig(json::parse(R"({"timing":{"upload_block_size":480,"inter_packet_delay_ms":70000},
        "files":[{"file_id":3,"path":"fw/main.bin","capabilities":5,"download_key":"k","download_key_required":true},
                 {"file_id":4,"path":"notes.txt","writable":false}]})"),
                                 current, errors);
    ASSERT_TRUE(ftc) << errors.str();
    EXPECT_EQ(ftc->directory, "/srv/update");
    // 224 is what the low 8 bits of 480 leave (480 - 256), just inside the valid range. The delay
    // keeps 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(ftc->upload_block_size, 224);
    EXPECT_EQ(ftc->inter_packet_delay_ms, 4464);
    ASSERT_EQ(ftc->files.size(), 2u);
    EXPECT_EQ(ftc->files[0].capabilities, 5u);
    // Capabilities are optional, so a file that does not state them differs from one that states
    // 0.
    EXPECT_FALSE(ftc->files[1].capabilities);
    EXPECT_FALSE(ftc->files[1].writable);
    // The text a file gets when its entry has no description.
    EXPECT_EQ(ftc->files[1].description, "Software update");
}

// Each row is a document with one fault and the whole text it must produce. The small functions
// below put a value in its place, so a row shows little more than the fault itself.
TEST(RdmDeviceSettings, EachFailureWritesItsOneLine) {
    auto root = [](const char* key, json value) {
        json doc;
        doc["device"]["rdm"][key] = std::move(value);
        return doc;
    };
    // Queued message rules, like the file transfer settings below, are read from protocols.rdm and
    // not from device.rdm.
    auto rules = [](json value) {
        json doc;
        doc["protocols"]["rdm"]["queued_messages"] = std::move(value);
        return doc;
    };
    auto ftc = [](const char* text) {
        json doc;
        doc["protocols"]["rdm"]["ftc"] = json::parse(text);
        return doc;
    };
    // Takes the fixture by value and returns the changed copy, so it can wrap a call to fixture
    // directly in a row.
    auto withField = [](json f, const char* key, json value) {
        f[key] = std::move(value);
        return f;
    };
    // Some rows depend on numbers being cut before they are checked. PID 70000 becomes 4464,
    // passes as a PID and fails on the missing delay. File id 256 becomes 0 and is out of range,
    // while 257 becomes 1 and collides with the file before it. Other rows sit one step past a
    // limit: 116 product details, an initial delay of 4194305 or a key of 17 bytes. A fixture
    // without a uid takes the root's, and so is reported as a duplicate.
    const struct {
        json doc;
        std::string message;
    } cases[] = {
        {root("disabled_pids", "DEVICE_LABEL"), "disabled_pids must be an array of PID names\n"},
        {root("disabled_pids", json::array({130})), "disabled_pids entries must be strings\n"},
        {root("disabled_pids", json::array({"RESET_DEVICE"})), "Unknown or non-toggleable PID in disabled_pids: RESET_DEVICE\n"},
        {root("disabled_pids", json::array({"0x0082"})), "Unknown or non-toggleable PID in disabled_pids: 0x0082\n"},
        {[] { json d; d["device"]["rdm_defaults"]["disabled_pids"] = json::array({"reset device"}); return d; }(),
         "Unknown or non-toggleable PID in disabled_pids: reset device\n"},
        {root("product_details", json::object()), "Invalid RDM product_details (expected array of E1.20 product detail ids)\n"},
        {root("product_details", productDetails(116)), "Too many RDM product_details (max 115)\n"},
        {root("product_details", json::array({65536})), "Invalid RDM product_details entry (expected 0..65535)\n"},
        {root("product_details", json::array({-1})), "Invalid RDM product_details entry (expected 0..65535)\n"},
        {root("product_details", json::array({1.5})), "Invalid RDM product_details entry (expected 0..65535)\n"},
        {root("sensors", json::object()), "Invalid RDM sensors (expected array)\n"},
        {root("personalities", json::object()), "Invalid RDM personalities (expected array)\n"},
        {root("personalities", json::array({json::object(), json::object()})),
         "RDM personalities length must match personality_count\n"},
        {root("personalities", json::array({1})), "Invalid RDM personality entry (expected object)\n"},
        {root("personality_count", 256), "Invalid device.rdm.personality_count (supported range: 1..255)\n"},
        {root("current_personality", 2), "Invalid device.rdm.current_personality (must be within 1..personality_count)\n"},
        {[] { json d; d["device"]["rdm"]["uid"] = {{"manufacturer", 0xFFFF}, {"device_id", 0xFFFFFFFFu}}; return d; }(),
         "Invalid device.rdm.uid\n"},
        {rules(json::object()), "Invalid protocols.rdm.queued_messages (expected array)\n"},
        {rules(json::array({{{"delay_ms", 5}}})), "Invalid protocols.rdm.queued_messages entry (expected object with pid)\n"},
        {rules(json::array({{{"pid", "NOT_A_PID"}}})), "Invalid protocols.rdm.queued_messages pid\n"},
        {rules(json::array({{{"pid", "queued message"}, {"delay_ms", 5}}})),
         "protocols.rdm.queued_messages cannot delay QUEUED_MESSAGE\n"},
        {rules(json::array({{{"pid", 70000}}})), "Invalid protocols.rdm.queued_messages delay_ms (must be > 0)\n"},
        {withFixtures(json::array({json::object()})), "Duplicate RDM UID in configuration: 7ff7:10000001\n"},
        {withFixtures(json::array({fixture(4), fixture(4)})), "Duplicate RDM UID in configuration: 7ff7:4\n"},
        {withFixtures(json::array({fixture(0) /* manufacturer stays */, json(7)})),
         "Invalid port rdm_devices entry (expected object)\n"},
        {withFixtures(json::array({{{"uid", {{"manufacturer", 0}, {"device_id", 0}}}}})),
         "Invalid RDM uid in port rdm_devices entry\n"},
        {withFixtures(json::array({withField(fixture(4), "personality_count", 0)})),
         "Invalid personality_count (must be >= 1)\n"},
        {withFixtures(json::array({withField(fixture(4), "current_personality", 2)})),
         "Invalid current_personality (must be within 1..personality_count)\n"},
        {withFixtures(json::array({withField(fixture(4), "sensors", json::array({{{"type", 300}}}))})),
         "Invalid RDM sensor type\n"},
        {withFixtures(json::array({withField(fixture(4), "product_details", json::array({"x"}))})),
         "Invalid RDM product_details entry (expected 0..65535)\n"},
        {withFixtures(json::array({withField(fixture(4), "personalities", json::array())})),
         "RDM personalities length must match personality_count\n"},
        {ftc("[]"), "Invalid protocols.rdm.ftc (expected object)\n"},
        {ftc(R"({"timing":1})"), "Invalid protocols.rdm.ftc.timing (expected object)\n"},
        {ftc(R"({"timing":{"upload_block_size":0}})"),
         "Invalid protocols.rdm.ftc.timing.upload_block_size (valid range: 1..224)\n"},
        {ftc(R"({"timing":{"download_block_size":224}})"),
         "Invalid protocols.rdm.ftc.timing.download_block_size (valid range: 1..223)\n"},
        {ftc(R"({"timing":{"initial_delay_ms":4194305}})"),
         "Invalid protocols.rdm.ftc.timing.initial_delay_ms (valid range: 0..4194304)\n"},
        {ftc(R"({"files":{}})"), "Invalid protocols.rdm.ftc.files (expected array)\n"},
        {ftc(R"({"files":[]})"), "Invalid protocols.rdm.ftc.files (at least one file is required)\n"},
        {ftc(R"({"files":[3]})"), "Invalid protocols.rdm.ftc.files entry (expected object)\n"},
        {ftc(R"({"files":[{"file_id":255}]})"), "Invalid protocols.rdm.ftc.files file_id (valid range: 1..254)\n"},
        {ftc(R"({"files":[{"file_id":256}]})"), "Invalid protocols.rdm.ftc.files file_id (valid range: 1..254)\n"},
        {ftc(R"({"files":[{"file_id":1,"path":"a"},{"file_id":257,"path":"b"}]})"),
         "Duplicate protocols.rdm.ftc.files file_id: 1\n"},
        {ftc(R"({"files":[{"path":"a/../b"}]})"),
         "Invalid protocols.rdm.ftc.files path: a/../b (must be relative and stay inside directory)\n"},
        {ftc(R"({"files":[{"path":"/etc/passwd"}]})"),
         "Invalid protocols.rdm.ftc.files path: /etc/passwd (must be relative and stay inside directory)\n"},
        {ftc(R"({"files":[{"path":""}]})"),
         "Invalid protocols.rdm.ftc.files path:  (must be relative and stay inside directory)\n"},
        {ftc(R"({"files":[{"download_key":"0123456789abcdefX"}]})"),
         "Invalid protocols.rdm.ftc.files download_key (maximum is 16 bytes)\n"},
        {ftc(R"({"files":[{"download_key_required":true}]})"),
         "Invalid protocols.rdm.ftc.files download_key_required (download_key must be set)\n"},
    };
    for (const auto& c : cases) {
        std::string errors;
        EXPECT_FALSE(load(c.doc, errors)) << c.doc.dump();
        // Comparing the whole text also proves that loading stops at the first fault and adds no
        // second line. The dumped document tells which row failed.
        EXPECT_EQ(errors, c.message) << c.doc.dump();
    }
}
