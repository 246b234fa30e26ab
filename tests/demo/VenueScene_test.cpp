// The venue scene: a small valid scene and a table of mutations, each refused with its own message; the
// loader's file errors; stable ids and their resolution.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "demo/VenueScene.h"

using nlohmann::json;
using namespace ks::demo;

namespace {

// Zero-padded lower-case form, the one the validator expects in `rdmUid`: 0x7FF7 and 0x103 give
// "7ff7:00000103". That is 13 characters plus the terminator, so 16 bytes suffice while the
// manufacturer stays within four hex digits.
std::string uidText(unsigned manufacturer, unsigned deviceId) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", manufacturer, deviceId);
    return text;
}

// The numeric form of a UID, as the responder configuration and the chains carry it. A root device
// needs this and the text of `uidText` built from the same two numbers, or the validator refuses
// the pair.
json uid(unsigned manufacturer, unsigned deviceId) { return {{"manufacturer", manufacturer}, {"device_id", deviceId}}; }

// Builds `count` entries with consecutive device ids: chain(0x1000, 2) holds 0x1000 and 0x1001.
// Callers must space their first ids so that chains do not overlap, since a UID may appear once in
// the whole scene.
json chain(unsigned firstDeviceId, size_t count) {
    // Starts as an explicit array, so a count of 0 gives [] and not null.
    json entries = json::array();
    for (size_t k = 0; k < count; ++k) entries.push_back({{"uid", uid(0x7FF7, firstDeviceId + unsigned(k))}});
    return entries;
}

// 10 gateways with 20 downstream devices each (gateway 0 splits them 2 + 18 and adds an empty chain and a
// port without one), 5 native fixtures, 4 groups, 6 generators (Art-Net and sACN 1-3, the last Sig-Net 3).
json validScene() {
    json devices = json::array();
    // Indexes 0 to 9 are gateways and 10 to 14 native fixtures. The mutations below rely on this:
    // device 3 is a gateway with a single port, device 12 a native fixture.
    for (unsigned i = 0; i < 15; ++i) {
        const bool gateway = i < 10;
        json ports = json::array();
        if (i == 0) {
            // The two filled chains run from 0x1000 to 0x1013 and add up to the 20 devices of the
            // other gateways. The empty chain and the port without a chain count as zero
            // downstream devices and must not trip the rule of 2 to 20.
            ports = json::array({{{"universe", 0}, {"rdm_devices", chain(0x1000, 2)}},
                                 {{"universe", 1}, {"rdm_devices", chain(0x1002, 18)}},
                                 {{"universe", 2}, {"rdm_devices", json::array()}},
                                 {{"universe", 3}}});
        } else if (gateway) {
            // A step of 100 with 20 ids in use keeps the gateways apart: gateway 1 has 0x1064 to
            // 0x1077, gateway 9 has 0x1384 to 0x1397. The roots at 0x100 to 0x10E lie below them
            // all.
            ports.push_back({{"universe", i}, {"rdm_devices", chain(0x1000 + 100 * i, 20)}});
        } else {
            // A native fixture has a port but no `rdm_devices` key, because it may not own
            // downstream devices.
            ports.push_back({{"universe", 20 + i}});
        }
        char mac[32];
        // The last octet is the index in hex, so device 14 ends in 0e. `doubledScene` relies on
        // this fixed width when it cuts the octet out again.
        std::snprintf(mac, sizeof mac, "02:42:00:00:01:%02x", i);
        devices.push_back({{"id", "dev-" + std::to_string(i)},
                           {"uiUuid", "uuid-" + std::to_string(i)},
                           {"ip", "10.42.0." + std::to_string(10 + i)},
                           {"mac", mac},
                           {"rdmUid", uidText(0x7FF7, 0x100 + i)},
                           {"role", gateway ? "gateway" : "ethernet_fixture"},
                           {"label", "Device " + std::to_string(i)},
                           {"kaldorId", i},
                           {"responderConfig",
                            {{"device", {{"rdm", {{"uid", uid(0x7FF7, 0x100 + i)}}}, {"artnet", {{"ports", ports}}}}}}}});
    }
    // All four groups list the same two devices, a gateway and a native fixture, and share one
    // name. Only the group ids differ, so membership in several groups and repeated names are
    // accepted.
    json groups = json::array();
    for (int g = 0; g < 4; ++g)
        groups.push_back({{"id", "g" + std::to_string(g)}, {"name", "Group"}, {"devices", {"dev-0", "dev-12"}}});
    json generators = json::array();
    // The test for k == 5 comes before the odd/even choice, otherwise the last generator would be
    // sACN. Protocol and universe by index: artnet 1, sacn 1, artnet 2, sacn 2, artnet 3, signet
    // 3. Changing generator 3 to universe 1, or generator 4 to signet, therefore makes exactly one
    // collision within a protocol.
    for (int k = 0; k < 6; ++k) {
        generators.push_back({{"sourceIp", "10.42.0." + std::to_string(200 + k)},
                              {"protocol", k == 5 ? "signet" : k % 2 ? "sacn" : "artnet"},
                              {"universe", 1 + k / 2},
                              {"waveform", {{"type", "sine"}}}});
    }
    return {{"version", 2},
            {"id", "venue"},
            {"network",
             {{"cidr", "10.42.0.0/24"}, {"mask", "255.255.255.0"}, {"serverIp", "10.42.0.1"}, {"conditions", json::object()}}},
            {"devices", devices},
            {"groups", groups},
            {"dmxGenerators", generators}};
}

// Turns the validator's exception into a text that tests can compare; an empty text means the
// scene was accepted. It catches std::exception and not only runtime errors, because a wrongly
// typed value surfaces as an exception of the JSON library.
std::string refusal(const json& scene) {
    try {
        validateVenueScene(scene);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TEST(VenueSceneTest, ValidSceneIsAccepted) {
    EXPECT_EQ(refusal(validScene()), "");
    // artnet and sacn may share a universe number: the valid scene has both on 1 and 2.
}

// The measuring seam: two copies of the valid scene in the same subnet, every identity moved.
json doubledScene() {
    json scene = validScene();
    // The loops below read from this copy while they append to `scene`. Iterating over the array
    // that is being extended would invalidate the iterators.
    const json first = scene;
    for (json device : first.at("devices")) {
        const std::string id = device.at("id").get<std::string>();
        device["id"] = id + "-copy";
        device["uiUuid"] = device.at("uiUuid").get<std::string>() + "-copy";
        // "10.42.0." is 8 characters long, so substr(8) is the host number. The copies move from
        // 10-24 to 40-54, clear of the originals, the server on 1 and the generators from 200 up.
        device["ip"] = "10.42.0." + std::to_string(std::stoi(device.at("ip").get<std::string>().substr(8)) + 30);
        // Keeps the two hex digits after the 15-character prefix and changes the fifth octet from
        // 01 to 02: 02:42:00:00:01:0e becomes 02:42:00:00:02:0e.
        device["mac"] = "02:42:00:00:02:" + device.at("mac").get<std::string>().substr(15);
        // Taken before `kaldorId` is moved by 100 below, so the copy of device 3 gets 0x203. The
        // same number then goes into the text and the numeric form of the root UID, which must
        // stay equal.
        const unsigned root = 0x200 + device.at("kaldorId").get<unsigned>();
        device["rdmUid"] = uidText(0x7FF7, root);
        device["kaldorId"] = device.at("kaldorId").get<int>() + 100;
        json& config = device["responderConfig"]["device"];
        config["rdm"]["uid"] = uid(0x7FF7, root);
        // Ports without a chain are skipped, since operator[] on them would insert a null
        // `rdm_devices`. The shift by 0x10000 moves 0x1000-0x1397 to 0x11000-0x11397, clear of the
        // original chains and of every root. The ports' own universe numbers stay as they are.
        for (json& port : config["artnet"]["ports"])
            if (port.contains("rdm_devices"))
                for (json& entry : port["rdm_devices"])
                    entry["uid"]["device_id"] = entry.at("uid").at("device_id").get<unsigned>() + 0x10000;
        scene["devices"].push_back(device);
    }
    // Only the id changes. The copied groups still name dev-0 and dev-12 of the first venue, which
    // exist in the doubled scene, so their references resolve.
    for (json group : first.at("groups")) {
        group["id"] = group.at("id").get<std::string>() + "-copy";
        scene["groups"].push_back(group);
    }
    for (json generator : first.at("dmxGenerators")) {
        // Sources 200-205 become 210-215. The universes move too, because two sACN or two Sig-Net
        // generators may not share one: the copy of the sACN generator on 1 sends on 101.
        generator["sourceIp"] = "10.42.0." + std::to_string(std::stoi(generator.at("sourceIp").get<std::string>().substr(8)) + 10);
        generator["universe"] = generator.at("universe").get<int>() + 100;
        scene["dmxGenerators"].push_back(generator);
    }
    return scene;
}

// Like `refusal`, but with the number of venues the scene is expected to hold; `refusal` leaves
// that argument to its default.
std::string refusalOf(const json& scene, size_t copies) {
    try {
        validateVenueScene(scene, copies);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TEST(VenueSceneTest, CopiesOfTheVenueAreAcceptedOnlyWhenAskedFor) {
    const json single = validScene();
    const json doubled = doubledScene();
    json clash = doubled;
    // Device 15 is the first copy, made from dev-0, and this is dev-0's own address. The scene
    // keeps its 30 devices, so the count check passes and the uniqueness check has to find the
    // clash.
    clash["devices"][15]["ip"] = "10.42.0.10";
    json outside = doubled;
    // Keeps the host number 40 the copy already had and changes only the second octet, so the
    // address is still unique and the subnet rule alone is broken.
    outside["devices"][15]["ip"] = "10.43.0.40";
    json fewerGroups = doubled;
    // Leaves 7 groups beside 12 generators; the message must still name the 8 groups asked for.
    fewerGroups["groups"].erase(fewerGroups["groups"].size() - 1);
    const struct {
        const char* what;
        // Refers to the scenes above without copying them, so those locals must outlive the table.
        const json& scene;
        size_t copies;
        std::string refusal;
    } cases[] = {
        {"two copies by default", doubled, 1, "Demo venue scene must define exactly 15 devices"},
        {"two copies asked for", doubled, 2, ""},
        {"one copy where two are asked for", single, 2, "Demo venue scene must define exactly 30 devices"},
        {"a copy on an address taken", clash, 2, "Demo venue scene identities must be present and unique"},
        {"a copy outside the subnet", outside, 2, "Demo venue scene identities must be present and unique"},
        // Every count a refusal names is the one asked for, not the single venue's.
        {"a group short of two copies", fewerGroups, 2, "Demo venue scene must define 8 groups and 12 DMX generators"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusalOf(c.scene, c.copies), c.refusal) << c.what;
}

TEST(VenueSceneTest, MutationsAreRefusedWithTheirMessage) {
    // These messages are shared by several rows and compared in full, so a change of wording in
    // the validator must be made here as well. One message often covers a family of faults: a
    // wrong version, mask or id is reported with the same text as a wrong device count.
    const std::string layout = "Demo venue scene must define exactly 15 devices";
    const std::string identities = "Demo venue scene identities must be present and unique";
    const std::string rootIdentity = "Demo venue root RDM identity must match its responder configuration";
    const std::string chainSize = "Demo venue non-empty RDM chains must contain 2 to 20 devices";
    const std::string counts = "Demo venue must define 10 gateways, 5 native fixtures, and 200 downstream devices";
    const std::string collections = "Demo venue scene must define four groups and six DMX generators";
    const std::string groupIdentities = "Demo venue group identities must be present and unique";
    const std::string sources = "Demo venue DMX sources must be unique and inside the venue subnet";
    const std::string canonical = "Demo venue addresses must be canonical IPv4 addresses from 10.42.0.1 to 10.42.0.254: ";

    struct Case {
        const char* name;
        std::function<void(json&)> mutate;
        std::string message;
    };
    // Some mutations break more than one rule, and the expected message then fixes which check
    // comes first. A sixteenth device repeats the identities of dev-0 but is reported as a wrong
    // count; a chain of 21 would also make 201 downstream devices but is reported as a chain size.
    // Removing one entry from a chain of 20 leaves a legal 19, so there the total of 200 is what
    // fails. Reordering the validator's checks can change these answers.
    const std::vector<Case> cases = {
        {"not an object", [](json& s) { s = json::array(); }, layout},
        {"14 devices", [](json& s) { s["devices"].erase(14); }, layout},
        {"16 devices", [](json& s) { s["devices"].push_back(s["devices"][0]); }, layout},
        {"version 1", [](json& s) { s["version"] = 1; }, layout},
        {"no version", [](json& s) { s.erase("version"); }, layout},
        {"other id", [](json& s) { s["id"] = "theatre"; }, layout},
        {"mask /16", [](json& s) { s["network"]["mask"] = "255.255.0.0"; }, layout},
        {"other cidr", [](json& s) { s["network"]["cidr"] = "10.42.1.0/24"; }, layout},
        {"no network", [](json& s) { s.erase("network"); }, layout},
        {"device not an object", [](json& s) { s["devices"][3] = 7; }, "Demo venue scene contains an invalid device"},
        {"no responderConfig", [](json& s) { s["devices"][3].erase("responderConfig"); },
         "Demo venue scene contains an invalid device"},
        {"empty id", [](json& s) { s["devices"][3]["id"] = ""; }, identities},
        {"no uiUuid", [](json& s) { s["devices"][3].erase("uiUuid"); }, identities},
        {"duplicate id", [](json& s) { s["devices"][3]["id"] = "dev-2"; }, identities},
        {"duplicate uiUuid", [](json& s) { s["devices"][3]["uiUuid"] = "uuid-2"; }, identities},
        {"duplicate ip", [](json& s) { s["devices"][3]["ip"] = "10.42.0.12"; }, identities},
        {"ip outside the subnet", [](json& s) { s["devices"][3]["ip"] = "10.43.0.13"; }, identities},
        {"short ip", [](json& s) { s["devices"][3]["ip"] = "10.42.0"; }, identities},
        {"ip with a leading zero", [](json& s) { s["devices"][3]["ip"] = "10.42.0.012"; }, canonical + "10.42.0.012"},
        {"broadcast ip", [](json& s) { s["devices"][3]["ip"] = "10.42.0.255"; }, canonical + "10.42.0.255"},
        {"network ip", [](json& s) { s["devices"][3]["ip"] = "10.42.0.0"; }, canonical + "10.42.0.0"},
        {"duplicate mac", [](json& s) { s["devices"][3]["mac"] = "02:42:00:00:01:02"; }, identities},
        {"duplicate rdmUid", [](json& s) { s["devices"][3]["rdmUid"] = uidText(0x7FF7, 0x102); }, identities},
        {"duplicate kaldorId", [](json& s) { s["devices"][3]["kaldorId"] = 2; },
         "Demo venue scene KALDOR identities must be unique"},
        {"unknown role", [](json& s) { s["devices"][3]["role"] = "fixture"; },
         "Demo venue devices must have a supported role"},
        {"upper-case rdmUid", [](json& s) { s["devices"][3]["rdmUid"] = "7FF7:00000103"; }, rootIdentity},
        {"rdmUid without padding", [](json& s) { s["devices"][3]["rdmUid"] = "7ff7:103"; }, rootIdentity},
        {"no artnet", [](json& s) { s["devices"][3]["responderConfig"]["device"].erase("artnet"); }, rootIdentity},
        {"no ports", [](json& s) { s["devices"][3]["responderConfig"]["device"]["artnet"].erase("ports"); }, rootIdentity},
        {"device not an object", [](json& s) { s["devices"][3]["responderConfig"]["device"] = "x"; }, rootIdentity},
        {"chain as object",
         [](json& s) { s["devices"][3]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"] = json::object(); },
         "Demo venue RDM chains must be arrays"},
        {"chain on a native fixture",
         [](json& s) { s["devices"][12]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"] = chain(0x9000, 2); },
         "Demo venue native fixtures cannot own downstream RDM devices"},
        {"chain of 1",
         [](json& s) { s["devices"][3]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"] = chain(0x9000, 1); },
         chainSize},
        {"chain of 21",
         [](json& s) { s["devices"][3]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"] = chain(0x9000, 21); },
         chainSize},
        {"gateway UID in another gateway's chain",
         [](json& s) {
             // 0x100 is the root UID of gateway 0, placed in a chain of gateway 1. It shows that
             // uniqueness holds across devices and between roots and children, not just within one
             // chain.
             s["devices"][1]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"][5]["uid"] = uid(0x7FF7, 0x100);
         },
         "Demo venue root and child RDM identities must be globally unique"},
        {"chain UID out of range",
         [](json& s) {
             // 0x17FF7 needs 17 bits, and its low 16 bits are the valid 0x7FF7. A check made after
             // narrowing to 16 bits would see an ordinary UID and accept it.
             s["devices"][1]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"][5]["uid"]["manufacturer"] = 0x17FF7;
         },
         "Demo venue RDM UID is out of range"},
        {"199 downstream devices",
         [](json& s) { s["devices"][3]["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"].erase(0); }, counts},
        {"11 gateways",
         [](json& s) { s["devices"][12]["role"] = "gateway"; }, counts},
        {"server on a device address", [](json& s) { s["network"]["serverIp"] = "10.42.0.12"; },
         "Demo server and responder IPs must be unique"},
        {"no serverIp", [](json& s) { s["network"].erase("serverIp"); }, "Demo venue scene is missing serverIp"},
        {"serverIp not canonical", [](json& s) { s["network"]["serverIp"] = "10.42.0.01"; }, canonical + "10.42.0.01"},
        {"no groups", [](json& s) { s.erase("groups"); }, "Demo venue scene is missing groups"},
        {"no generators", [](json& s) { s.erase("dmxGenerators"); }, "Demo venue scene is missing dmxGenerators"},
        {"3 groups", [](json& s) { s["groups"].erase(0); }, collections},
        {"7 generators", [](json& s) { s["dmxGenerators"].push_back(s["dmxGenerators"][0]); }, collections},
        {"5 generators", [](json& s) { s["dmxGenerators"].erase(5); }, collections},
        {"duplicate group id", [](json& s) { s["groups"][1]["id"] = "g0"; }, groupIdentities},
        {"group without a name", [](json& s) { s["groups"][1].erase("name"); }, groupIdentities},
        {"group without devices", [](json& s) { s["groups"][1].erase("devices"); }, "Demo venue scene is missing devices"},
        {"unknown group member", [](json& s) { s["groups"][1]["devices"].push_back("dev-99"); },
         "Demo venue group references an unknown device"},
        {"group member not a text", [](json& s) { s["groups"][1]["devices"].push_back(3); },
         "type must be string, but is number"},
        {"generator protocol", [](json& s) { s["dmxGenerators"][2]["protocol"] = "dmx"; },
         "Demo venue DMX generator protocol must be artnet, sacn or signet"},
        {"generator on the server", [](json& s) { s["dmxGenerators"][2]["sourceIp"] = "10.42.0.1"; }, sources},
        {"generator on a device", [](json& s) { s["dmxGenerators"][2]["sourceIp"] = "10.42.0.11"; }, sources},
        {"generators share a source", [](json& s) { s["dmxGenerators"][2]["sourceIp"] = "10.42.0.200"; }, sources},
        {"generator outside the subnet", [](json& s) { s["dmxGenerators"][2]["sourceIp"] = "10.42.1.9"; }, sources},
        {"generator without a source", [](json& s) { s["dmxGenerators"][2].erase("sourceIp"); }, sources},
        {"generator address not canonical", [](json& s) { s["dmxGenerators"][2]["sourceIp"] = "10.42.0.0200"; },
         canonical + "10.42.0.0200"},
        {"two sacn generators on universe 1", [](json& s) { s["dmxGenerators"][3]["universe"] = 1; }, sources},
        {"sacn universe 0",
         [](json& s) { s["dmxGenerators"][1]["universe"] = 0; },
         "Demo venue sACN generator universe must be 1 to 63999: 0"},
        {"sacn universe 64000",
         [](json& s) { s["dmxGenerators"][1]["universe"] = 64000; },
         "Demo venue sACN generator universe must be 1 to 63999: 64000"},
        {"two signet generators on universe 3", [](json& s) { s["dmxGenerators"][4]["protocol"] = "signet"; }, sources},
        {"signet universe 0",
         [](json& s) { s["dmxGenerators"][5]["universe"] = 0; },
         "Demo venue Sig-Net generator universe must be 1 to 63999: 0"},
        {"signet universe 64000",
         [](json& s) { s["dmxGenerators"][5]["universe"] = 64000; },
         "Demo venue Sig-Net generator universe must be 1 to 63999: 64000"},
        {"artnet universe 32768",
         [](json& s) { s["dmxGenerators"][0]["universe"] = 32768; },
         "Demo venue Art-Net generator universe must be 0 to 32767: 32768"},
        {"fractional universe", [](json& s) { s["dmxGenerators"][0]["universe"] = 1.5; },
         "Demo venue DMX generator universe must be a whole number: 1.5"},
        {"fractional version", [](json& s) { s["version"] = 2.5; }, layout},
        {"huge version", [](json& s) { s["version"] = 1e300; }, layout},
        {"fractional kaldorId", [](json& s) { s["devices"][3]["kaldorId"] = 0.5; },
         "Demo venue scene KALDOR identities must be whole numbers"},
        {"kaldorId as text", [](json& s) { s["devices"][3]["kaldorId"] = "7"; }, "type must be number, but is string"},
        {"artnet universe -1",
         [](json& s) { s["dmxGenerators"][0]["universe"] = -1; },
         "Demo venue Art-Net generator universe must be 0 to 32767: -1"},
    };
    for (const Case& test : cases) {
        // A fresh scene for each row, so one mutation cannot hide or cause the refusal of the
        // next.
        json scene = validScene();
        test.mutate(scene);
        const std::string message = refusal(scene);
        // These texts come from the JSON library, which puts its own exception name and number in
        // front. They are therefore searched for within the message, while the validator's own
        // messages must match exactly.
        if (test.message.starts_with("type must be"))
            EXPECT_NE(message.find(test.message), std::string::npos) << test.name << ": " << message;
        else
            EXPECT_EQ(message, test.message) << test.name;
    }
}

// The counterpart of the refusals: scenes at the edge of a rule that must still pass, such as the
// highest universe of each protocol, one below the first value refused above.
TEST(VenueSceneTest, AcceptedVariations) {
    struct Case {
        const char* name;
        std::function<void(json&)> mutate;
    };
    const std::vector<Case> cases = {
        {"ports as an object",
         [](json& s) {
             json& artnet = s["devices"][3]["responderConfig"]["device"]["artnet"];
             // Turns the array of ports into an object with the single member "a". The port is
             // copied into the new value before the old array is replaced. Its chain of 20 must
             // still be counted, or the scene would fall short of 200 downstream devices.
             artnet["ports"] = {{"a", artnet["ports"][0]}};
         }},
        {"sacn universe 63999", [](json& s) { s["dmxGenerators"][1]["universe"] = 63999; }},
        {"signet universe 63999", [](json& s) { s["dmxGenerators"][5]["universe"] = 63999; }},
        {"signet beside artnet and sacn on universe 1", [](json& s) { s["dmxGenerators"][5]["universe"] = 1; }},
        {"artnet universe 32767", [](json& s) { s["dmxGenerators"][0]["universe"] = 32767; }},
        {"generator protocol defaults to artnet",
         [](json& s) {
             s["dmxGenerators"][0].erase("protocol");
             // No other generator uses universe 9, so the missing protocol is the only thing this
             // row puts to the test.
             s["dmxGenerators"][0]["universe"] = 9;
         }},
        {"no kaldorId", [](json& s) { s["devices"][3].erase("kaldorId"); }},
        {"sets are not checked", [](json& s) { s["sets"] = 5; }},
    };
    for (const Case& test : cases) {
        json scene = validScene();
        test.mutate(scene);
        EXPECT_EQ(refusal(scene), "") << test.name;
    }
}

// Gives each test a directory of its own, so files cannot be confused between tests or between
// processes running side by side.
class VenueSceneFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place with the name it chose.
        char pattern[] = "/tmp/demo-scene-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Each call overwrites the same venue.json, so a path returned earlier then shows the newer
    // text. The stream is a temporary that ends with its statement, which flushes and closes the
    // file before the path is returned.
    std::filesystem::path write(const std::string& text) {
        const auto path = dir / "venue.json";
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(VenueSceneFileTest, LoadsAValidFileAndReadsNothingAfterTheValue) {
    // The loader must stop at the end of the JSON value: the text after it is not JSON, and
    // parsing the whole file strictly would fail on it.
    const json loaded = loadVenueScene(write(validScene().dump(2) + "\n trailing text"));
    EXPECT_EQ(loaded, validScene());
}

TEST_F(VenueSceneFileTest, BadFilesGiveClearErrors) {
    const auto missing = dir / "absent.json";
    try {
        loadVenueScene(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to open demo venue scene: " + missing.string());
    }
    // A directory exists, unlike the missing file, but holds nothing to read as a scene. It must
    // give a runtime error; the JSON library's parse error is not derived from that type and would
    // not satisfy the check.
    EXPECT_THROW(loadVenueScene(dir), std::runtime_error);

    const std::string text = validScene().dump();
    // In order: a file cut off halfway, a trailing comma, a comment before the value, and an empty
    // file. Text before the value is refused although text after it is ignored.
    for (const std::string& bad : {text.substr(0, text.size() / 2), std::string("{\"version\": 2,}"),
                                   std::string("// comment\n") + text, std::string()}) {
        EXPECT_THROW(loadVenueScene(write(bad)), json::parse_error) << bad.substr(0, 40);
    }
    // A well-formed file that is no venue is refused by the validator.
    EXPECT_THROW(loadVenueScene(write("{}")), std::runtime_error);
}

TEST(VenueSceneTest, StableIdsAndTheirResolution) {
    // The stable id is "rdm:" followed by the UID in upper case, while scenes carry it in lower
    // case.
    EXPECT_EQ(stableIdForDevice({{"rdmUid", "1a2b:000000c3"}}), "rdm:1A2B:000000C3");
    try {
        stableIdForDevice({{"rdmUid", "abc"}});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid demo RDM UID");
    }
    // A missing or wrongly typed `rdmUid` surfaces as the JSON library's exception, not as the
    // "Invalid demo RDM UID" given for a text that is no UID.
    EXPECT_THROW(stableIdForDevice(json::object()), json::out_of_range);
    EXPECT_THROW(stableIdForDevice({{"rdmUid", 5}}), json::type_error);

    const json scene = validScene();
    // 0x104 is the root UID of device 4, and the answer is that device's `uiUuid`, not its `id`.
    // The lookup is exact: the same UID in lower case finds nothing, just as an unknown one does.
    EXPECT_EQ(resolveSceneDeviceId(scene, "rdm:7FF7:00000104"), "uuid-4");
    EXPECT_EQ(resolveSceneDeviceId(scene, "rdm:7ff7:00000104"), std::nullopt);
    EXPECT_EQ(resolveSceneDeviceId(scene, "rdm:7FF7:00000999"), std::nullopt);

    // The index gives the same answers, for every device of a larger scene too.
    for (const json& each : {scene, doubledScene()}) {
        // Built anew for each scene. The size check catches devices that fall together under one
        // key, which the lookups alone might not make obvious.
        const SceneDeviceIndex index(each);
        EXPECT_EQ(index.size(), each.at("devices").size());
        for (const json& device : each.at("devices"))
            EXPECT_EQ(index.deviceId(stableIdForDevice(device)), device.at("uiUuid").get<std::string>());
    }
    const SceneDeviceIndex index(scene);
    EXPECT_EQ(index.deviceId("rdm:7ff7:00000104"), std::nullopt);
    EXPECT_EQ(index.deviceId("rdm:7FF7:00000999"), std::nullopt);
}

}  // namespace
