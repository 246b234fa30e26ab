/*
 * Checks the parts of the Set exchange that need no store or rig: the revision hash of a Set,
 * uuids derived from text, and the upgrade of a captured snapshot to version 2 with members and
 * plans. Each test builds JSON in memory, hands it to SetExchangeService or isCompactDump and
 * compares the result. Expected revisions and ids are computed through digest and uuidFor, so the
 * tests pin how inputs are combined and not the hash values themselves.
 */
#include "mvr/SetExchangeService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mvr/CompactText.h"
#include "mvr/Digest.h"

namespace {

using nlohmann::json;

// A null footprint leaves dmxFootprint out altogether, which keeps an unknown footprint apart from
// one of 0. The universes go in as given, so a test can also pass malformed entries.
json upgradeFixture(const json& address, const json& universes, const json& footprint, const char* nodeType = "Fixture") {
    json device = {{"display", {{"nodeType", nodeType}, {"deviceName", "Spot"}}},
                   {"configuration", {{"dmxAddress", address}}},
                   {"universeKeys", universes}};
    if (!footprint.is_null()) {
        device["display"]["dmxFootprint"] = footprint;
    }
    return device;
}

json liveKey(const char* protocol, int id) { return {{"protocol", protocol}, {"universeId", id}}; }

// Takes the member by position, so callers need not derive its key first. It returns a copy, which
// stays valid when the snapshot passed in was a temporary.
json onlyUpgradedMember(const json& snapshot) {
    EXPECT_EQ(snapshot["members"].size(), 1u);
    return snapshot["members"].begin().value();
}

TEST(SetExchangeRevision, DigestOfCompactSnapshotAndName) {
    const json set = {{"name", "Show"}, {"snapshot", {{"b", 1}, {"a", "é"}}}};
    // The JSON object keeps its keys sorted, so a snapshot built as b, a is dumped with a first.
    // The name follows the dump without a separator, and é is hashed as raw UTF-8, not as an
    // escape.
    EXPECT_EQ(SetExchangeService::revision(set), ks::mvr::digest("{\"a\":\"é\",\"b\":1}Show"));
    json renamed = set;
    renamed["name"] = "Show 2";
    EXPECT_NE(SetExchangeService::revision(renamed), SetExchangeService::revision(set));
    EXPECT_THROW(SetExchangeService::revision(json{{"name", 1}, {"snapshot", json::object()}}), json::type_error);
    EXPECT_THROW(SetExchangeService::revision(json{{"name", "x"}}), json::out_of_range);
    // The byte C3 opens a two-byte UTF-8 sequence that never ends, so dumping the snapshot throws
    // instead of hashing replaced text.
    EXPECT_THROW(SetExchangeService::revision(json{{"name", "x"}, {"snapshot", "\xC3"}}), json::type_error);
}

// The stored text is hashed directly only when it is exactly the dump; every other text gives the same
// revision through the dump.
TEST(SetExchangeRevision, StoredTextHashedOnlyWhenItIsTheDump) {
    // The first group is byte for byte what the dump writes. In the second, {"é":1,"z":2} fails on
    // key order, because keys sort by byte and é starts with C3, above the 7A of z. Numbers change
    // their spelling: 1e2 is dumped as 100.0 and -0 as 0.
    const std::vector<std::string> texts = {
        R"({})",
        R"({"a":[],"b":{},"c":[1,-2,0,true,false,null,"x"]})",
        R"({"devices":{"rdm:7A70:00000001":{"display":{"deviceName":"Spot \"1\" \\ é ☃"}}},"version":2})",
        "{\"t\":\"\\b\\f\\n\\r\\t\\u0000\\u001f\\u000b\x7f\"}",
        R"({"big":18446744073709551615,"low":-9223372036854775808,"f":1.5,"g":1e+100,"h":-0.25})",
        R"({"A":1,"B":2,"a":3,"é":4})",
        // Not the dump: blanks, key order, repeated keys, escapes the dump does not write, number spellings.
        R"({ "a":1})",
        R"({"a": 1})",
        "{\"a\":1}\n",
        R"({"b":1,"a":2})",
        R"({"a":1,"a":2})",
        R"({"é":1,"z":2})",
        R"({"a":"\/"})",
        R"({"a":"\u0041"})",
        R"({"a":"\u00e9"})",
        R"({"a":"\u001F"})",
        R"({"a":"\u000a"})",
        R"({"a":"\ud83d\ude00"})",
        R"({"\u0061":1})",
        R"({"a":-0})",
        R"({"a":1E2})",
        R"({"a":1e2})",
        R"({"a":1.50})",
        R"({"a":1.0e0})",
        R"({"a":-9223372036854775809})",
        R"({"a":[1 ,2]})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const json set = {{"name", "Show"}, {"snapshot", json::parse(text)}};
        // The expected answer comes from the dump itself, so a new text may join either group. A
        // wrong yes would hash a text that differs from the dump and give one Set two revisions.
        EXPECT_EQ(ks::mvr::isCompactDump(text), set["snapshot"].dump() == text);
        EXPECT_EQ(SetExchangeService::revision(set, text), SetExchangeService::revision(set));
    }
    const json set = {{"name", "Show"}, {"snapshot", {{"a", 1}}}};
    EXPECT_EQ(SetExchangeService::revision(set, ""), SetExchangeService::revision(set));
    // Passing a stored text does not bypass the checks: name and snapshot must be well formed even
    // when the text could be hashed as it is.
    EXPECT_THROW(SetExchangeService::revision(json{{"name", 1}, {"snapshot", json::object()}}, "{}"), json::type_error);
    EXPECT_THROW(SetExchangeService::revision(json{{"name", "x"}}, "{}"), json::out_of_range);
    // A text nested far deeper than any recursion could follow.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_TRUE(ks::mvr::isCompactDump(deep));
    // With one closing bracket too few, the text ends at depth 1, which must not count as a
    // complete dump.
    EXPECT_FALSE(ks::mvr::isCompactDump(std::string(200000, '[') + std::string(199999, ']')));
}

TEST(SetExchangeUuid, DerivedShape) {
    const std::string h = ks::mvr::digest("set:rdm:1");
    const std::string uuid = SetExchangeService::uuidFor("set:rdm:1");
    // Digest characters 12 and 16 are skipped, and the version digit 4 and the variant digit 8
    // stand in their places. That makes 30 digest characters, 2 fixed digits and 4 hyphens: 36.
    EXPECT_EQ(uuid, h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" +
                        h.substr(20, 12));
    EXPECT_EQ(uuid.size(), 36u);
}

TEST(SetExchangeUpgrade, CapturedDevicesBecomeMembers) {
    const json empty = SetExchangeService::upgrade({{"devices", json::object()}, {"version", 1}}, "S");
    // With nothing captured, members is still an empty object rather than absent, so readers can
    // iterate it without a check.
    EXPECT_EQ(empty["members"], json::object());
    EXPECT_EQ(empty["version"], 2);
    EXPECT_EQ(empty["origin"], "capture");
    EXPECT_EQ(empty["sceneUuid"], SetExchangeService::uuidFor("S:scene"));

    const json snapshot = {{"devices", {{"rdm:7A70:00000001", upgradeFixture(1, json::array({liveKey("SACN", 3)}), 16)}}},
                           {"topology", json::array()}};
    const json once = SetExchangeService::upgrade(snapshot, "S");
    // Repeating the upgrade must give identical JSON, so nothing random or taken from a clock may
    // enter the ids.
    EXPECT_EQ(once, SetExchangeService::upgrade(snapshot, "S"));
    const json member = onlyUpgradedMember(once);
    EXPECT_EQ(member["memberId"], SetExchangeService::uuidFor("S:rdm:7A70:00000001"));
    EXPECT_EQ(member["exportUuid"], SetExchangeService::uuidFor("S:mvr:rdm:7A70:00000001"));
    EXPECT_EQ(member["hardwareId"], "rdm:7A70:00000001");
    // The captured footprint 16 lands under break 1, and sACN universe 3 at address 1 becomes that
    // break's address.
    EXPECT_EQ(member["plan"], json::parse(R"({"label":"Spot","fixtureId":"","gdtfSpec":"","gdtfMode":"Generic",
        "definitionKind":"generic","footprints":{"1":16},"addresses":[{"break":1,"universe":3,"address":1}]})"));
    EXPECT_EQ(once["topology"], json::array());
    // The second argument is mixed into both ids, so the same hardware in two Sets does not share
    // a member or export uuid.
    const json other = onlyUpgradedMember(SetExchangeService::upgrade(snapshot, "T"));
    EXPECT_NE(other["memberId"], member["memberId"]);
    EXPECT_NE(other["exportUuid"], member["exportUuid"]);
}

TEST(SetExchangeUpgrade, PlanPatchInMvrNumbering) {
    struct Case {
        const char* name;
        json device;
        json addresses;  // null: requiresMapping
        json footprints;
    };
    // Art-Net counts universes from 0 and the plan from 1, so Art-Net 0 becomes 1, while sACN
    // numbers stay as they are. An address needs exactly one usable universe and a start from 1 to
    // 512. A footprint of 512 is kept, while 0, 513 and a missing one leave footprints empty.
    const Case cases[] = {
        {"Art-Net 0 is plan universe 1", upgradeFixture(10, json::array({liveKey("ARTNET", 0)}), 512),
         json::parse(R"([{"break":1,"universe":1,"address":10}])"), {{"1", 512}}},
        {"sACN 0 is no universe", upgradeFixture(10, json::array({liveKey("SACN", 0)}), 0), nullptr, json::object()},
        {"other protocol", upgradeFixture(10, json::array({liveKey("KALDOR", 4)}), 513), nullptr, json::object()},
        {"two universes", upgradeFixture(1, json::array({liveKey("SACN", 1), liveKey("SACN", 2)}), nullptr), nullptr, json::object()},
        {"address 0", upgradeFixture(0, json::array({liveKey("SACN", 1)}), nullptr), nullptr, json::object()},
        {"address 513", upgradeFixture(513, json::array({liveKey("SACN", 1)}), nullptr), nullptr, json::object()},
    };
    for (const Case& c : cases) {
        const json plan = onlyUpgradedMember(SetExchangeService::upgrade({{"devices", {{"d", c.device}}}}, "S"))["plan"];
        EXPECT_EQ(plan["footprints"], c.footprints) << c.name;
        if (c.addresses.is_null()) {
            EXPECT_EQ(plan["requiresMapping"], true) << c.name;
            EXPECT_EQ(plan["addresses"], json::array()) << c.name;
        } else {
            // The flag is absent, not false, when the patch could be mapped, so the test looks for
            // the key.
            EXPECT_FALSE(plan.contains("requiresMapping")) << c.name;
            EXPECT_EQ(plan["addresses"], c.addresses) << c.name;
        }
    }
    // The device still becomes a member, only without a plan. The node type is matched by case:
    // FIXTURE gets no plan, though Fixture did above.
    for (const char* kind : {"FIXTURE", "dimmer", "Node"}) {
        EXPECT_FALSE(onlyUpgradedMember(SetExchangeService::upgrade(
                                    {{"devices", {{"d", upgradeFixture(1, json::array({liveKey("SACN", 1)}), 1, kind)}}}}, "S"))
                         .contains("plan"))
            << kind;
    }
}

TEST(SetExchangeUpgrade, ImportedPlansKeepMembersAndBadDevicesAreRefused) {
    const json imported = {{"members", {{"m", {{"memberId", "m"}}}}}, {"origin", "mvr"}, {"version", 7}};
    const json upgraded = SetExchangeService::upgrade(imported, "S");
    EXPECT_EQ(upgraded["members"], imported["members"]);
    EXPECT_EQ(upgraded["origin"], "mvr");
    // The version is overwritten and not merely raised: 7 becomes 2 as well.
    EXPECT_EQ(upgraded["version"], 2);
    EXPECT_EQ(upgraded["sceneUuid"], SetExchangeService::uuidFor("S:scene"));

    EXPECT_THROW(SetExchangeService::upgrade({{"devices", json::array({1})}}, "S"), json::type_error);
    // A bare number in place of a universe key refuses the whole upgrade; the device is not
    // skipped or half converted.
    EXPECT_THROW(SetExchangeService::upgrade({{"devices", {{"d", upgradeFixture(1, json::array({3}), 1)}}}}, "S"),
                 json::type_error);
}

} // namespace
