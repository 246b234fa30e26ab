/*
 * Tests changes to saved Sets through the exchange service and reads the results back from the
 * database. A definition file is either attached at once or staged for one fixture, which returns
 * a token that a later edit redeems. One edit can carry staged tokens, plan patches and a new
 * name, and they are stored together or not at all. Calls that change a Set carry the revision the
 * caller last saw, so a test that makes several changes must pass on the revision from each
 * answer.
 */
#include "SetExchangeTestSupport.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using sxtest::memberByLabel;
using sxtest::outcome;

class SetExchangeEdit : public sxtest::SetExchangeTest {
protected:
  // Returns a copy, since the loaded Set is a temporary. The Set must exist, and an unknown member
  // throws from at().
  json storedPlan(const std::string& setId, const std::string& memberId) {
    return repository->loadSet(rig, setId)->at("snapshot").at("members").at(memberId).at("plan");
  }
  // Leaves out source.mvr, the imported file itself, so an empty result means that no definition
  // file is stored for the Set.
  std::string definitionRows(const std::string& setId) {
    return sql("SELECT name, length(bytes) FROM network_set_assets WHERE set_id='" + setId +
               "' AND name!='source.mvr' ORDER BY name");
  }
};

// The name comes from a digest of the file's bytes, so the same file gets the same name whichever
// fixture it is attached to.
std::string washSpec() { return "KorvSet@" + ks::mvr::digest(mvrtest::sample("Acme@Wash.gdtf")) + ".gdtf"; }

// Changes four fixtures in four ways: one gets a staged file, one a label, one another mode and
// one a generic definition. The assertions then separate what the edit takes from the request from
// what it works out itself.
TEST_F(SetExchangeEdit, OneEditStoresStagedDefinitionPatchesAndName) {
  const json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  const std::string par = memberByLabel(set, "Fixture 5");  // its GDTF file is missing: unresolved
  const std::string spot = memberByLabel(set, "Fixture 1");
  const std::string wash = memberByLabel(set, "Fixture 3");
  const std::string dimmer = memberByLabel(set, "Fixture 4");
  // Staging returns the complete plan the fixture would get, together with the token. The first
  // mode of the file is preselected.
  const json staged = service->stageDefinition(id, par, set.at("revision"), mvrtest::sample("Acme@Wash.gdtf"));
  const json washDefinition = ks::mvr::readDefinition(mvrtest::sample("Acme@Wash.gdtf"));
  EXPECT_EQ(staged.at("plan").at("gdtfSpec"), washSpec());
  EXPECT_EQ(staged.at("plan").at("definitionKind"), "gdtf");
  EXPECT_EQ(staged.at("plan").at("gdtfMode"), washDefinition.at("modes")[0].at("name"));
  EXPECT_EQ(staged.at("plan").at("definition"), washDefinition);
  EXPECT_EQ(definitionRows(id), "");  // staging writes nothing

  // Only part of what a patch sends is used. The spot patch changes the label, while its gdtfSpec
  // and definition are ignored. The wash patch picks a mode, and its footprint of 99 gives way to
  // the one from the definition. The dimmer turns generic, so here the footprint of 2 sent with
  // the patch counts.
  const json patches = {
      {spot, {{"label", "Front 1"}, {"gdtfSpec", "ignored"}, {"definition", nullptr}, {"requiresMapping", true}}},
      {wash, {{"gdtfMode", "Pixel"}, {"footprints", {{"1", 99}}}}},
      {dimmer,
       {{"definitionKind", "generic"}, {"footprints", {{"1", 2}}}, {"addresses", {{{"break", 1}, {"universe", 2}, {"address", 100}}}}}},
  };
  // The fixture with the staged file needs no entry under plans: its token alone brings the new
  // plan. The blanks around the name are trimmed before it is stored.
  const json saved = service->edit(id, {{"revision", set.at("revision")},
                                        {"definitions", {{par, staged.at("token")}}},
                                        {"plans", patches},
                                        {"name", " Renamed "}});
  EXPECT_EQ(saved.at("name"), "Renamed");
  EXPECT_NE(saved.at("revision"), set.at("revision"));
  // The returned revision is that of the stored Set, so the caller can use it for the next edit
  // without loading the Set again.
  EXPECT_EQ(saved.at("revision"), SetExchangeService::revision(*repository->loadSet(rig, id)));

  EXPECT_EQ(storedPlan(id, par), staged.at("plan"));
  const json spotPlan = storedPlan(id, spot);
  EXPECT_EQ(spotPlan.at("label"), "Front 1");
  EXPECT_EQ(spotPlan.at("gdtfSpec"), set.at("snapshot").at("members").at(spot).at("plan").at("gdtfSpec"));
  EXPECT_EQ(spotPlan.at("definition"), set.at("snapshot").at("members").at(spot).at("plan").at("definition"));
  const json washPlan = storedPlan(id, wash);
  EXPECT_EQ(washPlan.at("gdtfMode"), "Pixel");
  // A resolved mode supplies its own footprints, and an unresolved one leaves an empty object. In
  // neither case does the number from the patch survive.
  for (const json& mode : washPlan.at("definition").at("modes")) {
    if (mode.at("name") == "Pixel") {
      EXPECT_EQ(washPlan.at("footprints"), mode.at("resolved") == true ? mode.at("footprints") : json::object());
    }
  }
  // Going generic empties the spec, sets the mode name to "Generic" and removes the definition and
  // requiresMapping keys altogether, rather than setting them to null.
  const json dimmerPlan = storedPlan(id, dimmer);
  EXPECT_EQ(dimmerPlan.at("gdtfSpec"), "");
  EXPECT_EQ(dimmerPlan.at("gdtfMode"), "Generic");
  EXPECT_EQ(dimmerPlan.at("footprints"), json({{"1", 2}}));
  EXPECT_FALSE(dimmerPlan.contains("definition"));
  EXPECT_FALSE(dimmerPlan.contains("requiresMapping"));

  // Only the staged file got a row. The fixtures that kept their definitions from the import add
  // none.
  EXPECT_EQ(definitionRows(id), washSpec() + "|" + std::to_string(mvrtest::sample("Acme@Wash.gdtf").size()));
  // The successful edit used up the token, so cancelling it now gives the same outcome as an
  // expired one.
  EXPECT_EQ(outcome([&] { service->cancel(staged.at("token")); }), sxtest::kExpiredOutcome);

  // An empty edit of a saved Set stores nothing new; renaming to its own name is fine.
  const json same = service->edit(id, {{"revision", saved.at("revision")}, {"plans", json::object()}, {"name", "Renamed"}});
  EXPECT_EQ(same.at("revision"), saved.at("revision"));
}

// Puts an address of 513 among otherwise valid changes and expects the complete edit to be undone,
// including the definition and the new name.
TEST_F(SetExchangeEdit, FailedThirdPatchLeavesRowsAndFiles) {
  const json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  std::vector<std::string> ids;
  // A json object is iterated in key order, and the plans object below has the same keys. Walking
  // it therefore meets two good patches before the bad one, which is what makes a partial write
  // possible to detect.
  for (const auto& [memberId, member] : set.at("snapshot").at("members").items()) ids.push_back(memberId);
  const json staged = service->stageDefinition(id, ids[3], set.at("revision"), mvrtest::sample("Acme@Wash.gdtf"));
  const std::string before = rows();
  const json request = {{"revision", set.at("revision")},
                        {"definitions", {{ids[3], staged.at("token")}}},
                        {"plans",
                         {{ids[0], {{"label", "First"}}},
                          {ids[1], {{"label", "Second"}}},
                          {ids[2], {{"addresses", {{{"break", 1}, {"universe", 1}, {"address", 513}}}}}}}},
                        {"name", "Renamed"}};
  // Which fixture comes third depends on the member ids, so its label is looked up instead of
  // written into the expected message.
  const std::string third = set.at("snapshot").at("members").at(ids[2]).at("plan").at("label");
  EXPECT_EQ(outcome([&] { service->edit(id, request); }),
            "invalid: The DMX address of fixture '" + third + "' must be a whole number from 1 to 512.");
  EXPECT_EQ(rows(), before);
  // The staged definition stays for another attempt.
  json retry = request;
  // Only the bad patch is removed; revision and token stay the same. Success therefore shows that
  // the failed edit neither moved the revision nor used up the token.
  retry["plans"].erase(ids[2]);
  EXPECT_EQ(service->edit(id, retry).at("name"), "Renamed");
  EXPECT_EQ(storedPlan(id, ids[1]).at("label"), "Second");
}

// Two fixtures share one stored definition file, which must stay until the last of them stops
// using it.
TEST_F(SetExchangeEdit, DefinitionFilesFollowTheFixturesThatUseThem) {
  json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  const std::string first = memberByLabel(set, "Fixture 1");
  const std::string second = memberByLabel(set, "Fixture 6");
  const std::string wash = mvrtest::sample("Acme@Wash.gdtf");
  // Each attachment moves the revision, so set is replaced by the answer before the next call.
  set = service->attachDefinition(id, first, set.at("revision"), wash);
  set = service->attachDefinition(id, second, set.at("revision"), wash);
  EXPECT_EQ(definitionRows(id), washSpec() + "|" + std::to_string(wash.size()));
  EXPECT_EQ(storedPlan(id, first).at("gdtfSpec"), washSpec());
  // Attaching keeps the patch as it was.
  EXPECT_EQ(storedPlan(id, second).at("addresses"),
            set.at("snapshot").at("members").at(second).at("plan").at("addresses"));

  // Updates set through the reference capture, so that the second call carries the revision left
  // by the first.
  const auto toGeneric = [&](const std::string& memberId) {
    set = service->edit(id, {{"revision", set.at("revision")},
                             {"plans", {{memberId, {{"definitionKind", "generic"}, {"footprints", {{"1", 4}}}}}}}});
  };
  toGeneric(first);
  // The second fixture still uses the file here, so its row stays. It goes only after the next
  // call.
  EXPECT_EQ(definitionRows(id), washSpec() + "|" + std::to_string(wash.size()));
  toGeneric(second);
  EXPECT_EQ(definitionRows(id), "");
  // The clean-up of definition files must not touch the imported file, even when no definition is
  // left.
  EXPECT_EQ(sql("SELECT count(*) FROM network_set_assets WHERE set_id='" + id + "' AND name='source.mvr'"), "1");
}

// Runs one refused operation after another against the same Set and compares the stored rows once
// at the end. This works only because no case succeeds: a stored change would move the revision
// and turn later cases into conflicts.
TEST_F(SetExchangeEdit, RefusalsChangeNothing) {
  const json set = imported("plain.mvr", "Plain");
  const json other = imported("plain.mvr", "Other");
  const std::string id = set.at("id");
  const std::string spot = memberByLabel(set, "Fixture 1");
  const std::string wash = memberByLabel(set, "Fixture 3");
  const std::string par = memberByLabel(set, "Fixture 5");
  const std::string gdtf = mvrtest::sample("Acme@Wash.gdtf");
  const std::string revision = set.at("revision");
  const std::string stale = std::string(64, '0');
  // Three live tokens that do not fit where they are used below: one is bound to another fixture
  // of this Set, one to another Set, and one comes from an import preview and not from a staged
  // definition.
  const json forSpot = service->stageDefinition(id, spot, revision, gdtf);
  const json forOther = service->stageDefinition(other.at("id"), memberByLabel(other, "Fixture 1"),
                                                 other.at("revision"), gdtf);
  const json importReview = service->preview(mvrtest::sample("plain.mvr"));
  const auto edit = [&](const json& plans, const json& definitions = json::object()) {
    // Captures by value because plans and definitions are often temporaries, gone by the time the
    // loop runs the returned function.
    return [=, this] { service->edit(id, {{"revision", revision}, {"definitions", definitions}, {"plans", plans}}); };
  };
  const std::string before = rows();

  // The name "OTHER" collides with "Other", so names are compared without regard to case, and the
  // message quotes the stored spelling. A name of blanks counts as empty after trimming. The label
  // with control characters passes its length of 5, since the zero byte would otherwise end it
  // after "a", and its literal is split so that the "c" is not read as another digit of \x07.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { service->edit(id, {{"revision", stale}, {"plans", json::object()}}); },
       "conflict: This set changed elsewhere. Your draft has not been saved. Reopen the set before trying again."},
      {[&] { service->attachDefinition(id, spot, stale, gdtf); },
       "conflict: The Set changed. Reload it before attaching a definition."},
      {[&] { service->stageDefinition(id, spot, stale, gdtf); },
       "conflict: This set changed elsewhere. Your draft is unchanged. Reopen the set before attaching a definition."},
      {edit(json::object(), {{spot, forOther.at("token")}}),
       "conflict: This fixture definition belongs to a different edit. Attach it again."},
      {edit(json::object(), {{wash, forSpot.at("token")}}),
       "conflict: This fixture definition belongs to a different edit. Attach it again."},
      {edit(json::object(), {{spot, importReview.at("token")}}),
       "conflict: This fixture definition belongs to a different edit. Attach it again."},
      {edit(json::object(), {{spot, "00000000-0000-0000-0000-000000000000"}}), sxtest::kExpiredOutcome},
      {edit({{"no-such-member", json::object()}}), "invalid: Choose a fixture from this Set."},
      {[&] { service->attachDefinition(id, "no-such-member", revision, gdtf); },
       "invalid: Choose a fixture from this Set."},
      {[&] { service->stageDefinition(id, "no-such-member", revision, gdtf); },
       "invalid: Choose a fixture from this set."},
      {edit({{spot, {{"gdtfMode", "No such mode"}}}}), "invalid: Choose a mode from the attached fixture definition."},
      {edit({{par, {{"definitionKind", "gdtf"}}}}), "invalid: Attach a fixture definition first."},
      // Values the export would write otherwise than stored: each refusal names the fixture.
      {edit({{spot, {{"addresses", {{{"break", 1}, {"universe", 1}, {"address", 1.5}}}}}}}),
       "invalid: The DMX address of fixture 'Fixture 1' must be a whole number from 1 to 512."},
      {edit({{spot, {{"addresses", {{{"break", 1}, {"universe", 1}, {"address", true}}}}}}}),
       "invalid: The DMX address of fixture 'Fixture 1' must be a whole number from 1 to 512."},
      {edit({{wash, {{"addresses", {{{"break", 1}, {"universe", 1}, {"address", 0}}}}}}}),
       "invalid: The DMX address of fixture 'Fixture 3' must be a whole number from 1 to 512."},
      {edit({{wash, {{"addresses", {{{"break", 1}, {"universe", 1.25}, {"address", 2}}}}}}}),
       "invalid: The universe and break of fixture 'Fixture 3' must be whole numbers."},
      {edit({{spot, {{"label", std::string("a\0b\x07" "c", 5)}}}}),
       "invalid: The label of fixture 'Fixture 1' holds control characters. Remove them and try again."},
      {edit({{spot, {{"label", "tab\there"}}}}),
       "invalid: The label of fixture 'Fixture 1' holds control characters. Remove them and try again."},
      {edit({{spot, {{"definitionKind", "dimmer"}}}}), "invalid: Choose a real or generic fixture definition."},
      {[&] { service->edit(id, {{"revision", revision}, {"plans", json::object()}, {"name", " \t"}}); },
       "invalid: Enter a Set name of up to 255 characters."},
      {[&] { service->edit(id, {{"revision", revision}, {"plans", json::object()}, {"name", "OTHER"}}); },
       "conflict: A set named 'Other' already exists in this Rig. Choose another name."},
      {[&] { service->attachDefinition(id, spot, revision, mvrtest::sample("Old@Par.gdtf")); },
       "invalid: Choose a GDTF 1.2 fixture definition."},
      {[&] { service->load("no-such-set"); }, "not found: This Set is no longer available in the open Rig."},
      {[&] { service->edit("no-such-set", {{"revision", revision}, {"plans", json::object()}}); },
       "not found: This Set is no longer available in the open Rig."},
  };
  for (const auto& [operation, expected] : cases) {
    EXPECT_EQ(outcome(operation), expected);
  }
  // A request without plans, or without a revision, ends in an error of the JSON library. Only the
  // prefix is compared, because the rest is the library's wording.
  EXPECT_EQ(outcome([&] { service->edit(id, {{"revision", revision}}); }).rfind("json: ", 0), 0u);
  EXPECT_EQ(outcome([&] { service->edit(id, {{"plans", json::object()}}); }).rfind("json: ", 0), 0u);
  EXPECT_EQ(rows(), before);

  // The first empty edit of an imported Set stores its plan form (a derived scene id), so the revision
  // moves once; the staged definitions were made against the old one.
  const json saved = service->edit(id, {{"revision", revision}, {"plans", json::object()}});
  // This edit succeeds and moves the revision, so it has to come after the comparison of the rows.
  EXPECT_NE(saved.at("revision"), revision);
  EXPECT_EQ(service->edit(id, {{"revision", saved.at("revision")}, {"plans", json::object()}}).at("revision"),
            saved.at("revision"));
  // The request carries the current revision, so the refusal comes from the token, which remembers
  // the revision it was staged against.
  EXPECT_EQ(outcome([&] {
              service->edit(id, {{"revision", saved.at("revision")},
                                 {"definitions", {{spot, forSpot.at("token")}}},
                                 {"plans", json::object()}});
            }),
            "conflict: This fixture definition belongs to a different edit. Attach it again.");
}

// A stored snapshot may hold the service's bound of compact text, not a byte more. The rows are written
// directly and the revision hashed from the text. The service here has a bound of 256 KiB: the checks are
// those of the 64 MiB default, and a sanitizer build parses a text of that size for minutes.
TEST_F(SetExchangeEdit, SnapshotTextBound) {
  constexpr std::size_t kBound = 256u << 10;
  // Replaces the service of the test fixture, so the edits below go through the one with the small
  // bound.
  service = std::make_unique<SetExchangeService>(*store, *repository, [this] { return rig; }, [this] { return owner; },
                                                 SetExchangeService::kDefaultSweepInterval, kBound);
  // Builds a snapshot whose compact text has exactly the given size. It measures the text with
  // empty padding and fills the difference with "x", which needs no escaping and so adds one byte
  // each. With a base of 200 bytes, for example, a size of 262144 takes 261944 letters.
  const auto padded = [&](const std::string& name, std::size_t size) {
    json snapshot = {{"version", 2},      {"origin", "mvr"},        {"members", json::object()},
                     {"devices", json::object()}, {"sceneUuid", SetExchangeService::uuidFor(name)}, {"padding", ""}};
    const std::size_t base = snapshot.dump().size();
    snapshot["padding"] = std::string(size - base, 'x');
    const std::string text = snapshot.dump();
    EXPECT_EQ(text.size(), size);
    {
      StoreLock lock = store->lock();
      SQLite::Statement insert(store->database(),
                               "INSERT INTO network_sets (id, rigId, name, created_at, updated_at, snapshot_version, "
                               "completeness_state, snapshot_json) VALUES (?, ?, ?, 't', 't', 2, 'complete', ?)");
      // The name also serves as the id, which is why the edits below can address the Sets as
      // "Fits" and "Over".
      insert.bind(1, name);
      insert.bind(2, rig);
      insert.bind(3, name);
      insert.bind(4, text);
      insert.exec();
    }
    return SetExchangeService::revision({{"name", name}, {"snapshot", nullptr}}, text);
  };
  const std::string fits = padded("Fits", kBound);
  EXPECT_EQ(outcome([&] { service->edit("Fits", {{"revision", fits}, {"plans", json::object()}}); }), "ok");
  // One byte above the bound, 262145 in all. The revision matches the stored text, so the refusal
  // is about size and not about a stale revision, and it comes even though the edit changes
  // nothing.
  const std::string over = padded("Over", kBound + 1);
  EXPECT_EQ(outcome([&] { service->edit("Over", {{"revision", over}, {"plans", json::object()}}); }),
            "invalid: This Set holds too much fixture data. Use fewer fixtures or smaller definitions.");
}

}  // namespace
