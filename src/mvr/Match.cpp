/*
 * Pairs planned fixtures with live devices in passes of falling certainty: assignment, patch,
 * label, then model and universe. `matchLive` turns the JSON into a `Planned` and a `Live` vector
 * and from then on refers to their elements by index, so neither may be reordered or resized once
 * matching starts. Every pass works on what the earlier ones left: `assign` marks the device
 * `taken` and gives the fixture a status, and `pending` reads that status. The universe pass
 * settles every fixture still pending, and only then is the result JSON built.
 */
#include "mvr/Match.h"

#include "mvr/Archive.h"
#include "mvr/LiveFields.h"
#include "mvr/Plan.h"
#include "mvr/Universe.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ks::mvr {
namespace {

using nlohmann::json;

// Both halves of a model identity are 16-bit ids; anything else (a negative manufacturer, a model id
// that would run into the manufacturer's bits) gives no identity.
std::optional<std::uint32_t> identity(std::int64_t manufacturer, std::int64_t model) {
  if (manufacturer < 0 || manufacturer > 0xFFFF || model < 0 || model > 0xFFFF) return std::nullopt;
  // The manufacturer fills the upper 16 bits: 0x1234 with model 5 gives 0x12340005.
  return static_cast<std::uint32_t>(manufacturer << 16 | model);
}

// A whole text as a signed 32-bit integer in the given base (optional leading "-"), else nothing.
std::optional<std::int64_t> wholeInteger(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Checking after each digit keeps `value` small enough that the next step cannot overflow,
    // however long the text. 0x80000000 itself still passes here because it is valid with a minus
    // sign; the check after the loop refuses it without one.
    if (value > 0x80000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) return std::nullopt;
  return value;
}

// Device and fixture change together here. Nothing is checked, so the caller must know that the
// device is free and the fixture pending. `basis` is kept as a pointer and has to outlive the
// match; the callers pass literals.
void assign(Planned& planned, Live& live, const char* basis) {
  live.taken = true;
  planned.status = "matched";
  planned.basis = basis;
  planned.matchedId = live.stableId;
}

// A fixture without a model is never pending, which is why the passes may dereference `model`
// after this test.
bool pending(const Planned& planned) { return planned.model && planned.status.empty(); }

// The model takes the upper 32 bits, an address or universe the lower. The cast to unsigned keeps
// a negative value from spreading its sign bits over the model.
std::uint64_t modelKey(std::uint32_t model, std::int32_t value) {
  return static_cast<std::uint64_t>(model) << 32 | static_cast<std::uint32_t>(value);
}

// Assigns every fixture that has exactly one paired device which is paired with exactly this fixture.
void assignUnique(std::vector<Planned>& plan, std::vector<Live>& live,
                  const std::vector<std::vector<std::size_t>>& pairsOfFixture, const char* basis) {
  // Claims on each device are counted before anything is assigned, so the order of fixtures does
  // not matter: if two fixtures are both paired with device 0, its count is 2 and neither gets it.
  // A device listed twice for one fixture would also count 2, so each list must be free of
  // duplicates.
  std::vector<std::size_t> fixturesOfDevice(live.size(), 0);
  for (const auto& pairs : pairsOfFixture)
    for (const std::size_t device : pairs) ++fixturesOfDevice[device];
  for (std::size_t f = 0; f < plan.size(); ++f) {
    if (pairsOfFixture[f].size() == 1 && fixturesOfDevice[pairsOfFixture[f][0]] == 1)
      assign(plan[f], live[pairsOfFixture[f][0]], basis);
  }
}

}  // namespace

std::string normalized(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return lowerAscii(text);
}

std::optional<std::uint32_t> planModel(const json& plan) {
  const json& definition = fields::member(plan, "definition");
  if (!definition.is_object() || !definition.contains("rdm")) return std::nullopt;
  if (fields::text(plan, "definitionKind") != "gdtf") return std::nullopt;
  const json& rdm = definition.at("rdm");
  const json& manufacturer = fields::member(rdm, "manufacturerId");
  const json& model = fields::member(rdm, "deviceModelId");
  // An absent id counts as 0 and does not make the plan unidentified.
  return identity(manufacturer.is_null() ? 0 : planInteger(manufacturer), model.is_null() ? 0 : planInteger(model));
}

// The manufacturer is the hexadecimal part of the UID before the colon, the model a decimal text:
// "4144:00000001" with model "10" gives 0x4144000A. If either part is missing or unreadable, the
// device takes no part in matching.
std::optional<Live> liveDevice(const std::string& stableId, const json& device) {
  const json& display = fields::member(device, "display");
  const json& configuration = fields::member(device, "configuration");
  const std::string uid = fields::text(display, "rdmUid");
  const std::size_t colon = uid.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto manufacturer = wholeInteger(std::string_view(uid).substr(0, colon), 16);
  const auto model = wholeInteger(fields::text(display, "modelId"), 10);
  if (!manufacturer || !model) return std::nullopt;
  const auto identified = identity(*manufacturer, *model);
  if (!identified) return std::nullopt;

  Live live;
  live.stableId = stableId;
  live.model = *identified;
  // The presence of the key decides, not its content: an empty label in `configuration` still
  // hides the one in `display`.
  live.label = configuration.is_object() && configuration.contains("rdmDeviceLabel")
                   ? fields::text(configuration, "rdmDeviceLabel")
                   : fields::text(display, "rdmDeviceLabel");
  const json& address = fields::current(device, "dmxAddress");
  // An address that is not a number, or is beyond 32 bits, leaves 0, which the patch pass cannot
  // match because it skips planned addresses below 1.
  if (address.is_number()) {
    const std::int64_t wide = planInteger(address);
    live.dmxAddress = wide >= INT32_MIN && wide <= INT32_MAX ? static_cast<std::int32_t>(wide) : 0;
  }
  const json& keys = fields::member(device, "universeKeys");
  if (!keys.is_null()) {
    for (const auto& key : keys) {
      const std::int32_t universe =
          mvrUniverseFor(fields::text(key, "protocol"), fields::integer(key, "universeId", -1));
      // 0 is kept out of the set because a planned fixture without a patch point has universe 0
      // and would otherwise match on it.
      if (universe != 0) live.universes.insert(universe);
    }
  }
  return live;
}

bool deviceFitsPlan(const json& plan, const json& device) {
  const auto planned = planModel(plan);
  // The id stays empty since only the models are compared.
  const auto live = liveDevice("", device);
  return planned && live && *planned == live->model;
}

json matchLive(const json& members, const json& devices) {
  // Both are objects keyed by id; null counts as empty. An array would otherwise pass with index keys.
  for (const json* input : {&members, &devices})
    if (!input->is_null() && !input->is_object())
      throw json::type_error::create(306, "members and devices must be objects", input);
  // 1. Identified live devices in stable-id order (the object's order).
  std::vector<Live> live;
  for (const auto& [stableId, device] : devices.items())
    if (auto record = liveDevice(stableId, device)) live.push_back(std::move(*record));

  // 2. Planned fixtures in member-id order.
  std::vector<Planned> plan;
  for (const auto& [memberId, member] : members.items()) {
    // Members without a plan are left out of the result and of its counts.
    if (!member.is_object() || !member.contains("plan")) continue;
    const json& planRecord = member.at("plan");
    Planned planned;
    planned.memberId = memberId;
    planned.stableId = fields::text(fields::member(member, "assignment").is_null()
                                        ? json::object()
                                        : fields::member(member, "assignment"),
                                    "stableId");
    planned.fixtureId = fields::text(planRecord, "fixtureId");
    planned.label = fields::text(planRecord, "label");
    planned.model = planModel(planRecord);
    const json& point = fields::patchPoint(planRecord);
    if (!point.is_null()) {
      planned.universe = fields::integer(point, "universe", 0);
      planned.address = fields::integer(point, "address", 0);
    }
    planned.entry = json::object();
    if (member.contains("placement")) planned.entry["placement"] = member.at("placement");
    if (member.contains("assignment")) planned.entry["assignment"] = member.at("assignment");
    plan.push_back(std::move(planned));
  }

  // 3. Unidentified.
  for (auto& planned : plan)
    if (!planned.model) planned.status = "unidentified";

  // 4. Assigned devices.
  std::unordered_map<std::string_view, std::size_t> byStableId;
  // The keys are views of the strings inside `live`, so those strings must stay unchanged while
  // the map is in use.
  for (std::size_t d = 0; d < live.size(); ++d) byStableId.emplace(live[d].stableId, d);
  for (auto& planned : plan) {
    if (!pending(planned) || planned.stableId.empty()) continue;
    const auto found = byStableId.find(planned.stableId);
    // An assigned id that is not among the identified devices settles the fixture as "missing" at
    // once. Later passes skip it, though step 8 still lists the free devices of its model under
    // `others`.
    if (found == byStableId.end()) {
      planned.status = "missing";
    } else if (Live& device = live[found->second]; !device.taken && device.model == *planned.model) {
      // If the device is already taken by an earlier member or has another model, nothing is set
      // and the fixture goes on to the later passes.
      assign(planned, device, "assigned");
    }
  }

  // 5. Patch matches: same model, start address and universe; all pairs formed before assigning.
  {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> byModelAddress;
    for (std::size_t d = 0; d < live.size(); ++d)
      if (!live[d].taken) byModelAddress[modelKey(live[d].model, live[d].dmxAddress)].push_back(d);
    std::vector<std::vector<std::size_t>> pairs(plan.size());
    for (std::size_t f = 0; f < plan.size(); ++f) {
      const Planned& planned = plan[f];
      // Without this test, a fixture with no address would pair with devices whose address is
      // unknown, as both read as 0.
      if (!pending(planned) || planned.address <= 0) continue;
      const auto found = byModelAddress.find(modelKey(*planned.model, planned.address));
      if (found == byModelAddress.end()) continue;
      for (const std::size_t d : found->second)
        if (live[d].universes.contains(planned.universe)) pairs[f].push_back(d);
    }
    // Fixtures with no pair, or with a contested one, stay pending for the label pass.
    assignUnique(plan, live, pairs, "patch");
  }

  // 6. Label matches: the device label equals the fixture id or, failing that, the label (normalized).
  {
    std::map<std::pair<std::uint32_t, std::string>, std::vector<std::size_t>> byModelLabel;
    for (std::size_t d = 0; d < live.size(); ++d) {
      if (live[d].taken) continue;
      std::string label = normalized(live[d].label);
      // Blank labels are not indexed, so a fixture with an empty id or label finds nothing through
      // it.
      if (!label.empty()) byModelLabel[{live[d].model, std::move(label)}].push_back(d);
    }
    std::vector<std::vector<std::size_t>> pairs(plan.size());
    for (std::size_t f = 0; f < plan.size(); ++f) {
      const Planned& planned = plan[f];
      if (!pending(planned)) continue;
      const std::string byId = normalized(planned.fixtureId);
      const std::string byLabel = normalized(planned.label);
      // Both texts are looked up and their hits pooled. If the id names one device and the label
      // another, the fixture has two pairs and is not assigned here.
      for (const std::string* key : {&byId, &byLabel}) {
        if (key == &byLabel && byLabel == byId) break;
        const auto found = byModelLabel.find({*planned.model, *key});
        if (found != byModelLabel.end()) pairs[f].insert(pairs[f].end(), found->second.begin(), found->second.end());
      }
      std::sort(pairs[f].begin(), pairs[f].end());  // a device that matches both texts counts once
      pairs[f].erase(std::unique(pairs[f].begin(), pairs[f].end()), pairs[f].end());
    }
    assignUnique(plan, live, pairs, "label");
  }

  // 7. Universe groups, by (model, universe) as signed numbers.
  std::vector<bool> offered(live.size(), false);
  {
    // Groups run in key order, and the order matters: a device on universes 1 and 2 that is
    // matched in the group of universe 1 is taken when the group of universe 2 of the same model
    // is reached.
    std::map<std::pair<std::int64_t, std::int32_t>, std::vector<std::size_t>> groups;
    for (std::size_t f = 0; f < plan.size(); ++f)
      if (pending(plan[f]))
        groups[{static_cast<std::int32_t>(*plan[f].model), plan[f].universe}].push_back(f);
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> byModelUniverse;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> universeLess;
    for (std::size_t d = 0; d < live.size(); ++d) {
      // Devices without a known universe are kept apart, to be offered only where no free device
      // is on the planned universe.
      if (live[d].universes.empty()) universeLess[live[d].model].push_back(d);
      for (const std::int32_t u : live[d].universes) byModelUniverse[modelKey(live[d].model, u)].push_back(d);
    }
    for (const auto& [key, fixtures] : groups) {
      // The key holds the model as a signed number, while the indexes use the unsigned one, so it
      // is read back from a fixture of the group.
      const std::uint32_t model = *plan[fixtures.front()].model;
      std::vector<std::size_t> same;
      std::vector<std::size_t> none;
      if (const auto found = byModelUniverse.find(modelKey(model, key.second)); found != byModelUniverse.end())
        for (const std::size_t d : found->second)
          if (!live[d].taken) same.push_back(d);
      if (const auto found = universeLess.find(model); found != universeLess.end())
        for (const std::size_t d : found->second)
          if (!live[d].taken) none.push_back(d);
      // Only a device known to be on the universe is matched here. A lone device without universes
      // is merely offered, and its fixture becomes "ambiguous".
      if (fixtures.size() == 1 && same.size() == 1) {
        assign(plan[fixtures.front()], live[same.front()], "universe");
        continue;
      }
      const std::vector<std::size_t>& candidates = same.empty() ? none : same;
      for (const std::size_t d : candidates) offered[d] = true;
      // All fixtures of a group share one outcome: two fixtures and one device make both
      // "ambiguous" with the same candidate, and no device makes both "missing".
      for (const std::size_t f : fixtures) {
        plan[f].status = candidates.empty() ? "missing" : "ambiguous";
        plan[f].candidates.insert(plan[f].candidates.end(), candidates.begin(), candidates.end());
      }
    }
  }

  // 8. Other free devices of the model for ambiguous and missing fixtures; 9. the result.
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> freeByModel;
  // Built after the last pass, when `taken` no longer changes.
  for (std::size_t d = 0; d < live.size(); ++d)
    if (!live[d].taken) freeByModel[live[d].model].push_back(d);
  // Every status starts at 0 so that its key is present even when no fixture has it.
  json summary = {{"matched", 0}, {"ambiguous", 0}, {"missing", 0}, {"unidentified", 0}, {"unplanned", 0}};
  std::map<std::string, int> counts;
  json entries = json::array();
  for (auto& planned : plan) {
    json& entry = planned.entry;
    entry["memberId"] = planned.memberId;
    entry["label"] = planned.label;
    entry["universe"] = planned.universe;
    entry["address"] = planned.address;
    entry["status"] = planned.status;
    json candidates = json::array();
    for (const std::size_t d : planned.candidates) candidates.push_back(live[d].stableId);
    json others = json::array();
    // Both statuses are given only to fixtures that were pending, so `model` is set here.
    if (planned.status == "ambiguous" || planned.status == "missing") {
      if (const auto found = freeByModel.find(*planned.model); found != freeByModel.end()) {
        const std::unordered_set<std::size_t> offeredHere(planned.candidates.begin(), planned.candidates.end());
        for (const std::size_t d : found->second)
          if (!offeredHere.contains(d)) others.push_back(live[d].stableId);
      }
    }
    entry["candidates"] = std::move(candidates);
    entry["others"] = std::move(others);
    // An entry without a match has neither `basis` nor `stableId`.
    if (planned.basis) {
      entry["basis"] = planned.basis;
      entry["stableId"] = planned.matchedId;
    }
    ++counts[planned.status];
    entries.push_back(std::move(entry));
  }
  for (const auto& [status, count] : counts) summary[status] = count;
  json unplanned = json::array();
  // A device listed under `others` still counts as unplanned; being matched or offered as a
  // candidate takes it off this list.
  for (std::size_t d = 0; d < live.size(); ++d)
    if (!live[d].taken && !offered[d]) unplanned.push_back(live[d].stableId);
  // This number counts devices, while the other four count members.
  summary["unplanned"] = unplanned.size();
  return {{"summary", std::move(summary)}, {"members", std::move(entries)}, {"unplanned", std::move(unplanned)}};
}

}  // namespace ks::mvr
