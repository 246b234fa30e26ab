/*
 * Checks how a saved Set becomes an MVR file: which fixtures block it, which warnings come with
 * it, and how long a download token is good. A test saves a Set, calls prepareExport with its
 * revision and a list of excluded member ids, and hands the returned token to download. The table
 * test compares whole replies for hand-built members, the round trip rereads a downloaded archive,
 * and the last test measures the size limit on stored definition files. Order matters, because
 * changing the Set after prepareExport makes its token stale.
 */
#include "SetExchangeTestSupport.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;
using sxtest::genericMember;
using sxtest::outcome;

class SetExchangeExport : public sxtest::SetExchangeTest {};

// The member gets no plan, unlike the fixtures below. Its hardware id equals its member id until a
// test replaces it to reach a captured device.
json infrastructure(const std::string& memberId) {
  return {{"memberId", memberId}, {"exportUuid", SetExchangeService::uuidFor(memberId)}, {"hardwareId", memberId}};
}

// One entry in universe 1. A footprint of n channels ends at address + n - 1, so patch(1, 499)
// with 14 channels ends at 512, the last channel of a DMX universe.
json patch(int breakNumber, int address) {
  return json::array({{{"break", breakNumber}, {"universe", 1}, {"address", address}}});
}

// Compares complete replies, so a missing, extra or reordered warning or blocker fails its case. A
// token is expected exactly where the blockers are empty; warnings alone hold nothing back.
TEST_F(SetExchangeExport, BlockersAndWarnings) {
  // Every warning names its device.
  const auto generic = [](const std::string& label) {
    return "\u201C" + label + "\u201D has a generic definition, which describes its patch footprint only.";
  };
  // The fixtures with a generic definition fold into one warning: by name up to five, past them by count.
  const auto q = [](const std::string& label) { return "\u201C" + label + "\u201D"; };
  // Has no full stop because two endings follow it: "." after a list of names, or ": " and the
  // first names when the sentence opens with a count.
  const std::string folded = " have generic definitions, which describe their patch footprints only";
  // Addresses advance by 5 and start over after 100 fixtures: i = 100 gives 99 * 5 + 1 = 496,
  // whose 4 channels end at 499, and i = 101 gives 1 again. The 194-fixture case thereby also
  // shows that shared addresses are no blocker.
  const auto generics = [](int count, const char* prefix) {
    json members = json::object();
    for (int i = 1; i <= count; ++i) {
      // Without the added 1000, "m-10" would sort before "m-2" and the names in the folded warning
      // would come in another order.
      const std::string id = "m-" + std::to_string(1000 + i);  // member ids sort as their numbers
      members[id] = genericMember(id, prefix + std::to_string(i), patch(1, (i - 1) % 100 * 5 + 1), {{"1", 4}});
    }
    return members;
  };
  const auto infrastructureWarning = [](const std::string& name) {
    return "\u201C" + name + "\u201D is infrastructure: it and its network settings are not included in MVR export.";
  };
  // This hardware id matches an entry in captured, so the warning shows that entry's deviceName.
  // The other infrastructure member matches none and appears as m-1.
  json gateway = infrastructure("m-2");
  gateway["hardwareId"] = "kaldor:10.0.0.9";
  const char* unpatched = "Choose the MVR universe and start address.";
  json unresolved = genericMember("m-u", "Unresolved", patch(1, 1), {{"1", 1}});
  unresolved["plan"]["definitionKind"] = "unresolved";
  // Patched at address 1, yet the table expects the unpatched message: with requiresMapping set,
  // the existing patch does not count as chosen.
  json mapped = genericMember("m-r", "Mapping", patch(1, 1), {{"1", 1}});
  mapped["plan"]["requiresMapping"] = true;
  // Fixtures that use no DMX channel: a captured device that reported a footprint of 0, a definition mode
  // without channels. Beside each, one of the same kind that uses channels.
  json sensor = genericMember("m-s", "Sensor", json::array(), json::object());
  // The hardware id ties the member to its captured entry. The footprint of 0 there lifts the
  // demand for a patch that requiresMapping makes on dimmer.
  sensor["hardwareId"] = "rdm:1:5";
  sensor["plan"]["requiresMapping"] = true;
  json dimmer = genericMember("m-d", "Dimmer", json::array(), json::object());
  dimmer["hardwareId"] = "rdm:1:6";
  dimmer["plan"]["requiresMapping"] = true;
  const json captured = {{"rdm:1:5", {{"display", {{"dmxFootprint", 0}}}}},
                          {"rdm:1:6", {{"display", {{"dmxFootprint", 2}}}}},
                          {"kaldor:10.0.0.9", {{"display", {{"deviceName", "Gateway A"}}}}}};
  // gdtfMode picks one of the definition's two modes: Net has no footprints and needs no patch,
  // while Dmx uses 3 channels on break 1 and does.
  json noChannels = genericMember("m-n", "Network", json::array(), json::object());
  noChannels["plan"]["definitionKind"] = "gdtf";
  noChannels["plan"]["gdtfMode"] = "Net";
  noChannels["plan"]["definition"] = {
      {"modes", {{{"name", "Net"}, {"resolved", true}, {"footprints", json::object()}},
                 {{"name", "Dmx"}, {"resolved", true}, {"footprints", {{"1", 3}}}}}}};
  // The copy still has the ids of m-n, so memberId and exportUuid are both replaced to agree with
  // the key m-c it is saved under.
  json channels = noChannels;
  channels["memberId"] = "m-c";
  channels["exportUuid"] = SetExchangeService::uuidFor("m-c");
  channels["plan"]["label"] = "Channels";
  channels["plan"]["gdtfMode"] = "Dmx";
  struct Case {
    const char* name;
    json members;
    // Member ids sent with the request. An id the Set does not have is ignored, as "not-a-member"
    // shows.
    json excluded;
    json reply;  // without "token"
    bool token;
  };
  // Warnings and blockers come back in member id order, however a case lists its members: m-r,
  // m-u, m-e yields blockers for m-e, m-r, m-u. A fixture without a patch or definition gets a
  // blocker and no generic warning, whereas one with a footprint problem, such as "Over", gets
  // both. Infrastructure is not counted in included. Of 194 fixtures, excluding W2 leaves 193:
  // five named and 188 more.
  const std::vector<Case> cases = {
      {"every fixture excluded",
       {{"m-a", genericMember("m-a", "A", patch(1, 1), {{"1", 4}})}},
       {"m-a"},
       {{"included", 0}, {"warnings", json::array()},
        {"blockers", {{{"memberId", ""}, {"label", "Set"}, {"message", "Include at least one fixture."}}}}},
       false},
      {"two infrastructure devices and a generic fixture",
       {{"m-1", infrastructure("m-1")}, {"m-2", gateway},
        {"m-3", genericMember("m-3", "Par", patch(1, 1), {{"1", 4}})}},
       json::array(),
       {{"included", 1},
        {"warnings",
         {infrastructureWarning("m-1"), infrastructureWarning("Gateway A"), generic("Par")}},
        {"blockers", json::array()}},
       true},
      {"last channel 513 and 512",
       {{"m-a", genericMember("m-a", "Over", patch(1, 500), {{"1", 14}})},
        {"m-b", genericMember("m-b", "Fits", patch(1, 499), {{"1", 14}})}},
       json::array(),
       {{"included", 2}, {"warnings", {q("Over") + " and " + q("Fits") + folded + "."}},
        {"blockers", {{{"memberId", "m-a"}, {"label", "Over"}, {"message", "The fixture footprint extends beyond this universe."}}}}},
       false},
      {"break 0 looks up footprint 1, a missing break blocks",
       {{"m-a", genericMember("m-a", "Zero", patch(0, 1), {{"1", 4}})},
        {"m-b", genericMember("m-b", "Two", patch(2, 1), {{"1", 4}})}},
       json::array(),
       {{"included", 2}, {"warnings", {q("Zero") + " and " + q("Two") + folded + "."}},
        {"blockers",
         {{{"memberId", "m-b"}, {"label", "Two"}, {"message", "Enter a footprint for each DMX break or exclude the fixture."}}}}},
       false},
      // Counted from 0, MVR break 1 is the second break: it needs a footprint of its own.
      {"breaks 0 and 1 look up footprints 1 and 2",
       {{"m-a", genericMember("m-a", "Split", json::array({{{"break", 0}, {"universe", 1}, {"address", 1}},
                                                           {{"break", 1}, {"universe", 1}, {"address", 100}}}),
                              {{"1", 4}})},
        {"m-b", genericMember("m-b", "Both", json::array({{{"break", 0}, {"universe", 1}, {"address", 1}},
                                                          {{"break", 1}, {"universe", 1}, {"address", 500}}}),
                              {{"1", 4}, {"2", 14}})}},
       json::array(),
       {{"included", 2}, {"warnings", {q("Split") + " and " + q("Both") + folded + "."}},
        {"blockers",
         {{{"memberId", "m-a"}, {"label", "Split"}, {"message", "Enter a footprint for each DMX break or exclude the fixture."}},
          {{"memberId", "m-b"}, {"label", "Both"}, {"message", "The fixture footprint extends beyond this universe."}}}}},
       false},
      {"mapping required, unpatched, unresolved",
       {{"m-r", mapped}, {"m-u", unresolved}, {"m-e", genericMember("m-e", "Empty", json::array(), {{"1", 1}})}},
       json::array(),
       {{"included", 3}, {"warnings", json::array()},
        {"blockers",
         {{{"memberId", "m-e"}, {"label", "Empty"}, {"message", unpatched}},
          {{"memberId", "m-r"}, {"label", "Mapping"}, {"message", unpatched}},
          {{"memberId", "m-u"}, {"label", "Unresolved"},
           {"message", "Attach a fixture definition or choose a generic footprint."}}}}},
       false},
      {"no DMX channel, no patch needed",
       {{"m-s", sensor}, {"m-n", noChannels}},
       json::array(),
       {{"included", 2}, {"warnings", {generic("Sensor")}}, {"blockers", json::array()}},
       true},
      {"fixtures that use channels still need their patch",
       {{"m-d", dimmer}, {"m-c", channels}},
       json::array(),
       {{"included", 2}, {"warnings", json::array()},
        {"blockers",
         {{{"memberId", "m-c"}, {"label", "Channels"}, {"message", unpatched}},
          {{"memberId", "m-d"}, {"label", "Dimmer"}, {"message", unpatched}}}}},
       false},
      {"five generic fixtures, each named",
       generics(5, "P"),
       json::array(),
       {{"included", 5},
        {"warnings", {q("P1") + ", " + q("P2") + ", " + q("P3") + ", " + q("P4") + " and " + q("P5") + folded + "."}},
        {"blockers", json::array()}},
       true},
      {"194 generic fixtures: their count and the first five",
       generics(194, "W"),
       {"m-1002"},
       {{"included", 193},
        {"warnings",
         {"193 fixtures" + folded + ": " + q("W1") + ", " + q("W3") + ", " + q("W4") + ", " + q("W5") + ", " + q("W6") +
          " and 188 more."}},
        {"blockers", json::array()}},
       true},
      {"an excluded unresolved fixture is not counted",
       {{"m-u", unresolved}, {"m-a", genericMember("m-a", "A", patch(1, 1), {{"1", 4}})}},
       {"m-u", "not-a-member"},
       {{"included", 1}, {"warnings", {generic("A")}}, {"blockers", json::array()}},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The captured devices beside every Set: only members that name one by hardware id use it.
    const std::string id = planSet("Set " + std::to_string(++n), c.members, captured);
    const json set = service->load(id);
    json reply = service->prepareExport(id, {{"revision", set.at("revision")}, {"excluded", c.excluded}});
    EXPECT_EQ(reply.contains("token"), c.token) << c.name;
    if (c.token) {
      // A Set without an imported file exports a new scene.
      EXPECT_FALSE(service->download(reply.at("token")).empty()) << c.name;
    }
    // The token's value cannot be predicted, so it is taken out before the comparison. Erasing an
    // absent key does nothing, so blocked replies pass through here as well.
    reply.erase("token");
    EXPECT_EQ(reply, c.reply) << c.name;
  }
}

// Follows the tokens of one Set: preparing again retires the earlier token, a successful download
// uses its token up, and a changed Set makes the file stale without using it up.
TEST_F(SetExchangeExport, DownloadOnceReadsBackAndFollowsTheSet) {
  if (const std::string missing = korvtest::missingProgram({"python3"}); !missing.empty()) KORV_NEEDS_PEER(missing);
  json set = imported("scene.mvr", "Scene");
  const std::string id = set.at("id");
  const json request = sxtest::exportRequest(set);
  EXPECT_EQ(outcome([&] { service->prepareExport(id, {{"revision", std::string(64, '0')}}); }),
            "conflict: The Set changed. Review its export again.");
  // A request without its keys ends in a json error. rfind from position 0 compares just the
  // start, so the rest of the message may vary.
  EXPECT_EQ(outcome([&] { service->prepareExport(id, json::object()); }).rfind("json: ", 0), 0u);

  const json first = service->prepareExport(id, request);
  const json second = service->prepareExport(id, request);
  EXPECT_EQ(second.at("included"), 30 - static_cast<int>(request.at("excluded").size()));
  EXPECT_EQ(second.at("blockers"), json::array());
  EXPECT_EQ(outcome([&] { service->download(first.at("token")); }), sxtest::kExpiredOutcome);
  const std::string file = service->download(second.at("token"));
  EXPECT_EQ(outcome([&] { service->download(second.at("token")); }), sxtest::kExpiredOutcome);

  // python3 reads the archive; mvr-tool imports it again to the same plans.
  korvtest::PrivateTempDir dir("korv-sx-export");
  const auto outside = mvrtest::readOutside(dir, file, "download");
  ASSERT_TRUE(outside.result.is_object());
  // Python's testzip returns None when no entry fails its checksum, which arrives here as null.
  EXPECT_TRUE(outside.result.at("testzip").is_null());
  EXPECT_TRUE(outside.result.at("entries").contains("GeneralSceneDescription.xml"));
  const std::string reread = korvtest::shellOutput(std::string(KORV_BINARY_DIR) + "/tests/tools/mvr-tool import '" +
                                                   dir.path().string() + "/download.mvr'");
  // With exceptions off, unreadable output becomes a discarded value, so the next check fails and
  // prints what the tool wrote.
  const json again = json::parse(reread, nullptr, false);
  ASSERT_TRUE(again.is_object()) << reread;
  const auto before = mvrtest::membersByUuid(set.at("snapshot"));
  const auto after = mvrtest::membersByUuid(again.at("snapshot"));
  EXPECT_EQ(after.size(), before.size() - request.at("excluded").size());
  // Walks the reread members because the excluded fixtures are missing there; at throws if the
  // file has a UUID the Set lacks.
  for (const auto& [uuid, member] : after) {
    EXPECT_EQ(member.at("plan"), before.at(uuid).at("plan")) << uuid;
  }

  // A rename between preparation and download makes the file stale; the token stays until it expires.
  const json third = service->prepareExport(id, request);
  // Changing the name alone is enough, since the revision covers the name as well as the snapshot.
  set = service->edit(id, {{"revision", set.at("revision")}, {"plans", json::object()}, {"name", "Renamed"}});
  EXPECT_EQ(outcome([&] { service->download(third.at("token")); }),
            "conflict: The Set changed. Review the export again.");
  // Getting the same answer again, not the expired one, shows that the refused download left the
  // token in place.
  EXPECT_EQ(outcome([&] { service->download(third.at("token")); }),
            "conflict: The Set changed. Review the export again.");
  // Tokens of other kinds are no downloads.
  const json preview = service->preview(mvrtest::sample("plain.mvr"));
  EXPECT_EQ(outcome([&] { service->download(preview.at("token")); }),
            "conflict: The Set changed. Review the export again.");
}

// The Set's definition files are read only while they stay within 100 MiB.
TEST_F(SetExchangeExport, DefinitionFilesPastTheirBudgetAreNotRead) {
  const json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  // 35 MiB of filler that is no GDTF archive; its size is what counts. Two files make 70 MiB and
  // pass, three make 105 MiB and exceed the limit.
  const std::string third(35u << 20, 'x');
  for (const char* name : {"KorvSet@1.gdtf", "KorvSet@2.gdtf"}) service->storeAsset(rig, id, name, third);
  EXPECT_EQ(outcome([&] { service->prepareExport(id, sxtest::exportRequest(set)); }), "ok");
  // Storing a file this way leaves the revision alone, so the repeated request is refused for its
  // size and not as stale.
  service->storeAsset(rig, id, "KorvSet@3.gdtf", third);
  EXPECT_EQ(outcome([&] { service->prepareExport(id, sxtest::exportRequest(set)); }),
            "invalid: The MVR file would be too large. Export a smaller selection.");
}

}  // namespace
