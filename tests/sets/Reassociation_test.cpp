/*
 * Checks how saved devices are paired with live devices that may have taken their place, and how a
 * saved snapshot is rewritten once pairs are chosen. Entries built by fixtureEntry feed the key
 * functions first, then suggestReassociations, which proposes pairs from two maps keyed by stable
 * id, and last reassociate, which takes a snapshot, a list of pairs and the live map and returns
 * the rewritten snapshot. The suggested pairs have the same shape as the pairs reassociate
 * accepts. The fixture-based tests get a fresh snapshot and live map each, so a test can edit them
 * without affecting another.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/SetState.h"
#include "sets/Reassociation.h"

namespace {

using nlohmann::json;
using namespace ks::sets;

// Builds one device entry. The address is JSON rather than an int so that a test can pass a
// number, a string, null or a discarded value. Discarded leaves dmxAddress out altogether, while
// null stores the key with a null value, and patchKey treats those two differently.
json fixtureEntry(const std::string& stableId, const std::string& modelId, const json& address,
                  const json& universes) {
    return {{"stableId", stableId},
            {"sessionDeviceId", "session-" + stableId},
            {"display", {{"stableId", stableId}, {"rdmUid", stableId + "-uid"}, {"deviceName", "Spot"}}},
            {"configuration", address.is_discarded() ? json::object() : json{{"dmxAddress", address}}},
            {"universeKeys", universes},
            {"modelFingerprint", {{"manufacturerLabel", "Korv"}, {"modelId", modelId}, {"modelDescription", ""}}}};
}

const json kPatchArtNet1 = json::array({{{"protocol", "ARTNET"}, {"universeId", 1}}});

TEST(SetReassociationKeys, ModelPatchAndSameModel) {
    // The key joins model id and description with a bar, so an empty description leaves "7|". The
    // maker is not part of it, and a fingerprint holding just a maker gives an empty key.
    EXPECT_EQ(modelKey(fixtureEntry("a", "7", 1, kPatchArtNet1)), "7|");
    EXPECT_EQ(modelKey(json{{"modelFingerprint", {{"manufacturerLabel", "Korv"}}}}), "");
    EXPECT_EQ(patchKey(fixtureEntry("a", "7", 1, kPatchArtNet1)), "1|ARTNET:1");
    // A null address still counts as a value and is written into the key, and a string address
    // keeps its quotes, so "1" and 1 give different keys. With no address or no universes the key
    // is empty.
    EXPECT_EQ(patchKey(fixtureEntry("a", "7", nullptr, kPatchArtNet1)), "null|ARTNET:1");
    EXPECT_EQ(patchKey(fixtureEntry("a", "7", "1", kPatchArtNet1)), "\"1\"|ARTNET:1");
    EXPECT_EQ(patchKey(fixtureEntry("a", "7", json::value_t::discarded, kPatchArtNet1)), "");
    EXPECT_EQ(patchKey(fixtureEntry("a", "7", 1, json::array())), "");
    // The input lists sacn before art-net in lower case, with a hyphen. The key has ARTNET:1 ahead
    // of SACN:2, so spelling and list order do not affect a match.
    const json two = json::parse(R"([{"protocol":"sacn","universeId":2},{"protocol":"art-net","universeId":1}])");
    EXPECT_EQ(patchKey(fixtureEntry("a", "7", 1, two)), "1|ARTNET:1|SACN:2");

    struct Case {
        json a;
        json b;
        bool same;
    };
    // A field that is missing or empty on one side does not count as a difference. Placeholder ids
    // compare as hex numbers: 0x7ff0 and 0x07FF0 are one maker, 0x7ff0 and 0x7ff1 are two. Text
    // without such an id, like "Unknown (maker)", is compared as an ordinary name. A placeholder
    // excuses the maker only, so differing model ids still fail.
    const Case cases[] = {
        {json::object(), json::object(), true},
        {{{"modelId", "7"}}, {{"modelId", ""}, {"manufacturerLabel", "X"}}, true},
        {{{"modelId", "7"}}, {{"modelId", "8"}}, false},
        {{{"manufacturerLabel", "A"}}, {{"manufacturerLabel", "B"}}, false},
        // An id's placeholder text names no maker: the device may name itself since the Set was saved.
        {{{"manufacturerLabel", "Unknown (0x7ff0)"}, {"modelId", "7"}}, {{"manufacturerLabel", "Halvard"}, {"modelId", "7"}}, true},
        {{{"manufacturerLabel", "Halvard"}}, {{"manufacturerLabel", "Unknown (0x7ff0)"}}, true},
        {{{"manufacturerLabel", "Unknown (0x7ff0)"}, {"modelId", "7"}}, {{"manufacturerLabel", "Halvard"}, {"modelId", "8"}}, false},
        {{{"manufacturerLabel", "Unknown (maker)"}}, {{"manufacturerLabel", "Halvard"}}, false},
        // Two placeholders name their makers' ids: two unlisted makers are two makers.
        {{{"manufacturerLabel", "Unknown (0x7ff0)"}, {"modelId", "7"}, {"modelDescription", "Par"}},
         {{"manufacturerLabel", "Unknown (0x7ff1)"}, {"modelId", "7"}, {"modelDescription", "Par"}}, false},
        {{{"manufacturerLabel", "Unknown (0x7ff0)"}, {"modelId", "7"}}, {{"manufacturerLabel", "Unknown (0x07FF0)"}, {"modelId", "7"}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameModel(c.a, c.b), c.same) << c.a << " " << c.b;
    }
}

TEST(SetReassociationSuggestions, OnlyUniqueModelAndPatchPairs) {
    // twinA and twinB both fit twinNew, so neither is suggested. noModel has a unique patch at
    // address 9 but nothing to identify its model, so it is left out too.
    const json saved = {
        {"gone", fixtureEntry("gone", "7", 1, kPatchArtNet1)},
        {"twinA", fixtureEntry("twinA", "8", 5, kPatchArtNet1)},
        {"twinB", fixtureEntry("twinB", "8", 5, kPatchArtNet1)},
        {"noModel", fixtureEntry("noModel", "", 9, kPatchArtNet1)},
        {"both", fixtureEntry("both", "7", 1, kPatchArtNet1)},
    };
    const json live = {
        {"new", fixtureEntry("new", "7", 1, json::parse(R"([{"protocol":"Art-Net","universeId":1}])"))},
        {"twinNew", fixtureEntry("twinNew", "8", 5, kPatchArtNet1)},
        {"noModelNew", fixtureEntry("noModelNew", "", 9, kPatchArtNet1)},
        {"both", fixtureEntry("both", "7", 1, kPatchArtNet1)},
    };
    // "gone" and "new" share model and patch; "both" is on both sides, so never a candidate.
    EXPECT_EQ(suggestReassociations(saved, live),
              json::parse(R"([{"savedStableId":"gone","liveStableId":"new"}])"));
    // A live value that is not an object yields an empty list instead of an exception.
    EXPECT_EQ(suggestReassociations(saved, json::array()), json::array());
}

// A Set saved while a maker showed as its id's placeholder text still pairs the device that now names
// itself; a device of another named maker with that model and patch does not pair.
TEST(SetReassociationSuggestions, APlaceholderMakerPairsTheDeviceThatNamesItselfSince) {
    // Takes the entry by value, so the label is changed on a copy.
    const auto withMaker = [](json entry, const std::string& maker) {
        entry["modelFingerprint"]["manufacturerLabel"] = maker;
        return entry;
    };
    // "other" and "foreign" agree on model 8 and address 2, which leaves the maker as the one
    // thing that keeps them apart.
    const json saved = {
        {"old", withMaker(fixtureEntry("old", "7", 1, kPatchArtNet1), "Unknown (0x7ff0)")},
        {"other", withMaker(fixtureEntry("other", "8", 2, kPatchArtNet1), "Maker A")},
    };
    const json live = {
        {"renamed", withMaker(fixtureEntry("renamed", "7", 1, kPatchArtNet1), "Halvard Stageworks")},
        {"foreign", withMaker(fixtureEntry("foreign", "8", 2, kPatchArtNet1), "Maker B")},
    };
    EXPECT_EQ(suggestReassociations(saved, live),
              json::parse(R"([{"savedStableId":"old","liveStableId":"renamed"}])"));
    // This snapshot has no topology or members, and reassociate must accept that.
    json snapshot = {{"devices", saved}};
    const json moved = reassociate(snapshot, json::parse(R"([{"savedStableId":"old","liveStableId":"renamed"}])"), live);
    EXPECT_TRUE(moved["devices"].contains("renamed"));
    // reassociate checks the model itself, so a pair that was not suggested is still refused.
    EXPECT_THROW(reassociate(snapshot, json::parse(R"([{"savedStableId":"other","liveStableId":"foreign"}])"), live),
                 NetworkSetConflictError);
}

class SetReassociationRewrite : public ::testing::Test {
protected:
    // Returns the exception kind and its message as one string, so a case pins both. Any other
    // exception type escapes and fails the test.
    std::string refusal(const json& pairs) {
        try {
            reassociate(snapshot, pairs, live);
            return "accepted";
        } catch (const NetworkSetNotFoundError& e) {
            return std::string("not found: ") + e.what();
        } catch (const NetworkSetConflictError& e) {
            return std::string("conflict: ") + e.what();
        }
    }

    // C is also in the live map, which makes it a device already in the set. The number 3 among
    // the ids and m3 without a hardwareId are values the rewrite has to leave alone.
    json snapshot = {
        {"devices", {{"A", fixtureEntry("A", "7", 1, kPatchArtNet1)}, {"C", fixtureEntry("C", "7", 2, kPatchArtNet1)},
                     {"N", fixtureEntry("N", "", 0, kPatchArtNet1)}}},
        {"topology", json::parse(R"([{"sourceStableId":"N","portIndex":0,"stableDeviceIds":["A","C",3]},
                                    {"sourceStableId":"A","stableDeviceIds":["C"]}])")},
        {"members", json::parse(R"({"m1":{"memberId":"m1","hardwareId":"A"},"m2":{"memberId":"m2","hardwareId":"C"},
                                    "m3":{"memberId":"m3"}})")},
    };
    // For saved device A, X is the same model, Z contradicts it with model 9, and Y has no model
    // id, which is no contradiction.
    json live = {
        {"X", fixtureEntry("X", "7", 1, kPatchArtNet1)},
        {"Y", fixtureEntry("Y", "", 4, kPatchArtNet1)},
        {"Z", fixtureEntry("Z", "9", 1, kPatchArtNet1)},
        {"C", fixtureEntry("C", "7", 2, kPatchArtNet1)},
    };
};

TEST_F(SetReassociationRewrite, RefusalsComeBeforeAnyChange) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json::parse(R"([{"savedStableId":"Q","liveStableId":"X"}])"),
         "not found: This saved device is no longer in the set. Compare again."},
        {json::parse(R"([{"savedStableId":"A","liveStableId":"offline"}])"),
         "conflict: The chosen device is no longer on the network. Compare again and choose another device."},
        {json::parse(R"([{"savedStableId":"A","liveStableId":"C"}])"),
         "conflict: The chosen device is already part of this set."},
        {json::parse(R"([{"savedStableId":"A","liveStableId":"X"},{"savedStableId":"C","liveStableId":"X"}])"),
         "conflict: The chosen device is already part of this set."},
        {json::parse(R"([{"savedStableId":"A","liveStableId":"Z"}])"),
         "conflict: The chosen device is a different model from the saved one."},
        {json::parse(R"([{"savedStableId":"A","liveStableId":"Y"}])"), "accepted"},
    };
    // The cases share one snapshot. In the fourth, A to X is valid and the second pair is refused;
    // the next case still finds A and gets the model message rather than "not found", so the first
    // pair left no trace.
    for (const auto& [pairs, expected] : cases) {
        EXPECT_EQ(refusal(pairs), expected) << pairs;
    }
    // The pair here is an array, not an object, so looking up its ids raises the JSON library's
    // type_error.
    EXPECT_THROW(reassociate(snapshot, json::array({json::array()}), live), json::type_error);
}

TEST_F(SetReassociationRewrite, TheLivePartnerTakesTheSavedEntry) {
    // Only the live entry gets this field, so finding it in the result shows that display data
    // came from the live side.
    live["X"]["display"]["macAddress"] = "aabbccddeeff";
    // A is paired twice, and the later pair wins: X takes the entry and Y must not appear.
    const json result = reassociate(
        snapshot, json::parse(R"([{"savedStableId":"A","liveStableId":"Y"},{"savedStableId":"A","liveStableId":"X"}])"),
        live);
    const json& devices = result["devices"];
    EXPECT_FALSE(devices.contains("A"));
    EXPECT_FALSE(devices.contains("Y"));
    const json& moved = devices.at("X");
    EXPECT_EQ(moved["stableId"], "X");
    EXPECT_EQ(moved["display"]["stableId"], "X");
    EXPECT_EQ(moved["display"]["rdmUid"], "X-uid");
    EXPECT_EQ(moved["display"]["macAddress"], "aabbccddeeff");
    EXPECT_EQ(moved["display"]["deviceName"], "Spot");
    // The session id is dropped, not carried over from either side.
    EXPECT_FALSE(moved.contains("sessionDeviceId"));
    // Reads A from the input after the call, so this also needs reassociate to leave its snapshot
    // argument intact.
    EXPECT_EQ(moved["configuration"], snapshot["devices"]["A"]["configuration"]);
    // A is replaced both as a source and inside the id lists, while order, portIndex and the
    // number 3 stay as they were.
    EXPECT_EQ(result["topology"], json::parse(R"([{"sourceStableId":"N","portIndex":0,"stableDeviceIds":["X","C",3]},
                                                  {"sourceStableId":"X","stableDeviceIds":["C"]}])"));
    EXPECT_EQ(result["members"]["m1"]["hardwareId"], "X");
    EXPECT_EQ(result["members"]["m2"]["hardwareId"], "C");
    EXPECT_FALSE(result["members"]["m3"].contains("hardwareId"));
}

} // namespace
