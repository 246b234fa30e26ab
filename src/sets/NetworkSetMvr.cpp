// Imported fixture plans: matching planned fixtures to live devices, the user's assignments, the review of
// the mode, address and label changes, and their apply.
#include "sets/NetworkSetService.h"

#include <set>

#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "db/NetworkSetRepository.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "mvr/Match.h"
#include "mvr/PlanChanges.h"
#include "rest/UIDevice.h"
#include "sets/JsonValues.h"
#include "sets/RecallWrites.h"

using ks::sets::NetworkSetConflictError;
using ks::sets::NetworkSetNotFoundError;
using nlohmann::json;
namespace jv = ks::sets::json_values;

namespace {

using SetLock = std::unique_lock<std::recursive_mutex>;

constexpr std::int32_t kPlanSnapshotVersion = 2;

// A snapshot without an "origin" counts as a capture and is refused, so the callers below can rely
// on having an imported plan.
void requirePlan(const json& set) {
    if (jv::textOr(set.at("snapshot"), "origin", "capture") != "mvr") {
        throw NetworkSetConflictError("Only imported fixture plans can be matched to devices.");
    }
}

// Returns a copy, and falls back only when the key is absent: a member that is null comes back as
// null, unlike with json_values::memberOr. Looping over such a null runs zero times, so the
// callers' loops need no check of their own.
json valueOr(const json& object, const char* key, json fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto found = object.find(key);
    return found != object.end() ? *found : fallback;
}

// The planned fixtures keyed by member id; a plan without members gives an empty object.
json planMembers(const json& set) { return valueOr(set.at("snapshot"), "members", json::object()); }

// The review's word on a label change: which text the device label becomes, and that it is the plan's
// fixture ID (often a bare number), not the fixture's name.
void noteLabelText(const json& changeList, const json& plan, json& notes) {
    for (const json& change : changeList) {
        // Changes to other fields, and a planned label that is not text, get no note.
        if (jv::textOr(change, "field", "") != "rdmDeviceLabel" || !change.contains("planned") ||
            !change.at("planned").is_string()) {
            continue;
        }
        const std::string& text = change.at("planned").get_ref<const std::string&>();
        const std::string name = jv::textOr(plan, "label", "");
        // With the planned text "101" and the plan label "Spot 1" the note ends in: the fixture ID
        // in the plan, not the fixture name “Spot 1”. When the name is empty or equals the text,
        // the contrast is left out and the sentence just ends.
        std::string note = "The device label will be \u201C" + text + "\u201D, the fixture ID in the plan";
        note += name.empty() || name == text ? "." : ", not the fixture name \u201C" + name + "\u201D.";
        notes.push_back(std::move(note));
    }
}

// The live device's current values as the planning table shows them.
json deviceValues(const json& live) {
    // Text the device lacks becomes an empty string, while a missing address or mode becomes null,
    // so an unknown number cannot be taken for 0.
    const json display = valueOr(live, "display", json::object());
    const json configuration = valueOr(live, "configuration", json::object());
    return {{"deviceName", jv::textOr(display, "deviceName", "")},
            {"rdmUid", jv::textOr(display, "rdmUid", "")},
            {"rdmDeviceLabel", jv::textOr(configuration, "rdmDeviceLabel", "")},
            {"dmxAddress", valueOr(configuration, "dmxAddress", nullptr)},
            {"dmxPersonalityIndex", valueOr(configuration, "dmxPersonalityIndex", nullptr)},
            {"universeKeys", valueOr(live, "universeKeys", json::array())},
            {"sessionDeviceId", jv::textOr(live, "sessionDeviceId", "")}};
}

// Review ages are measured on the monotonic clock, so setting the system time neither expires a
// review nor prolongs it.
std::chrono::microseconds monotonicNow() { return NXSystemTimeInterface::current().getMonotonicTime(); }

// Gives a reference instead of valueOr's copy. The result points into `object` or at the static
// empty array, so `object` must outlive it.
const json& memberOrEmptyArray(const json& object, const char* key) {
    static const json empty = json::array();
    const auto found = object.is_object() ? object.find(key) : object.end();
    return object.is_object() && found != object.end() ? *found : empty;
}

// Null, an empty array and an empty object mean no changes; a scalar does not count as empty.
bool emptyChanges(const json& changes) { return changes.is_null() || (changes.is_structured() && changes.empty()); }

} // namespace

// Matches the plan to the live network and adds the current values of each device the result
// names. Nothing is stored. assignMvrDevices calls this while it already holds the Set lock, which
// works because that mutex is recursive.
json NetworkSetService::matchMvrSet(const std::string& setId) const {
    SetLock lock(ks::sets::setStateMutex());
    requireActiveRig();
    const json set = getSet(setId);
    requirePlan(set);
    const json live = liveDevices(true);
    json result = ks::mvr::matchLive(planMembers(set), live);
    // A device can turn up as unplanned, as a match and as a candidate of several fixtures;
    // collecting ids in a set gives it one entry in "devices".
    std::set<std::string> ids;
    for (const json& id : valueOr(result, "unplanned", json::array())) {
        ids.insert(id.get<std::string>());
    }
    for (const json& member : valueOr(result, "members", json::array())) {
        if (member.contains("stableId")) {
            ids.insert(member.at("stableId").get<std::string>());
        }
        for (const json& candidate : valueOr(member, "candidates", json::array())) {
            ids.insert(candidate.get<std::string>());
        }
    }
    json devices = json::object();
    for (const std::string& id : ids) {
        // An id with no live entry still gets a row, with empty texts and null numbers.
        devices[id] = deviceValues(valueOr(live, id.c_str(), json::object()));
    }
    result["devices"] = std::move(devices);
    return result;
}

// Applies a batch of assignments, member id to stable device id, as one step. The edits are made
// on a local copy of the Set and stored after every check has passed, so a throw on the third
// assignment leaves the first two unsaved too.
json NetworkSetService::assignMvrDevices(const std::string& setId, const std::string& revision,
                                         const json& assignments) {
    SetLock lock(ks::sets::setStateMutex());
    requireActiveRig();
    json set = getSet(setId);
    requirePlan(set);
    // The caller must name the revision it matched against; otherwise its choices could overwrite
    // assignments made in the meantime.
    if (jv::textOr(set, "revision", "") != revision) {
        throw NetworkSetConflictError("This set changed elsewhere. Match again before assigning devices.");
    }
    if (!assignments.is_object() || assignments.empty()) {
        throw std::invalid_argument("No assignments given");
    }
    const json live = liveDevices(true);
    json& snapshot = set.at("snapshot");
    for (const auto& [memberId, value] : assignments.items()) {
        json* member = nullptr;
        if (const auto members = snapshot.find("members"); members != snapshot.end() && members->is_object()) {
            // The "plan" member is required here because the model check below reads it with at(),
            // which would raise if it were missing.
            if (const auto found = members->find(memberId);
                found != members->end() && found->is_object() && found->contains("plan")) {
                member = &*found;
            }
        }
        if (!member) {
            throw NetworkSetNotFoundError("This fixture is no longer in the set. Match again before assigning devices.");
        }
        // A null value unassigns the fixture. Fixtures the request does not name keep what they
        // have.
        if (value.is_null()) {
            member->erase("assignment");
            continue;
        }
        const std::string stableId = value.get<std::string>();
        const auto device = live.find(stableId);
        if (device == live.end()) {
            throw NetworkSetConflictError(
                "The chosen device is no longer on the network. Match again and choose another device.");
        }
        // What keeps the two apart, said as it is: a model missing on either side is no different model.
        const std::optional<std::uint32_t> plannedModel = ks::mvr::planModel(member->at("plan"));
        const std::optional<ks::mvr::Live> liveModel = ks::mvr::liveDevice(stableId, *device);
        if (!plannedModel) {
            throw NetworkSetConflictError("This planned fixture has no RDM model in its fixture definition. Attach a "
                                          "GDTF file with RDM ids to match it.");
        }
        if (!liveModel) {
            throw NetworkSetConflictError("The chosen device does not report an RDM model.");
        }
        // Both models are known at this point, so a difference here is a real mismatch and not a
        // missing value.
        if (liveModel->model != *plannedModel) {
            throw NetworkSetConflictError("The chosen device is a different model from the planned fixture.");
        }
        // The name and UID are copied as they are at assignment time; the stable id is what the
        // duplicate check below compares.
        const json display = valueOr(*device, "display", json::object());
        (*member)["assignment"] = {{"stableId", stableId},
                                   {"deviceName", jv::textOr(display, "deviceName", "")},
                                   {"rdmUid", jv::textOr(display, "rdmUid", "")}};
    }
    // Duplicates are looked for after the whole batch is in place, and over all members, not just
    // those in the request. Two fixtures can therefore swap devices in one call: A from d1 to d2
    // and B from d2 to d1 passes, though a check after the first step would have found d2 twice.
    std::set<std::string> assigned;
    for (const json& member : snapshot.value("members", json::object())) {
        if (!member.is_object() || !member.contains("assignment")) {
            continue;
        }
        if (!assigned.insert(jv::textOr(member.at("assignment"), "stableId", "")).second) {
            throw NetworkSetConflictError(
                "A device can be assigned to only one fixture. Unassign it from the other fixture first.");
        }
    }
    if (!repository.replaceSnapshot(requireRigId(), setId, kPlanSnapshotVersion,
                                    jv::textOr(set, "completenessState", "complete"), snapshot)) {
        throw NetworkSetNotFoundError("This Set is no longer available in the open Rig.");
    }
    // The Set is read again after the write rather than returning the edited copy, and the match
    // is made from the stored assignments.
    return {{"set", getSet(setId)}, {"match", matchMvrSet(setId)}};
}

// Works out what applying the plan would change on each matched device and keeps that review under
// a new token. No device is written here; applyMvr later works from the stored entries, so what it
// writes is what was reviewed.
json NetworkSetService::reviewMvrApply(const std::string& setId, bool writeLabels) {
    SetLock lock(ks::sets::setStateMutex());
    requireActiveRig();
    const json set = getSet(setId);
    requirePlan(set);
    const json live = liveDevices(true);
    const json members = planMembers(set);
    const json match = ks::mvr::matchLive(members, live);
    std::int64_t changes = 0, unchanged = 0, blocked = 0, unmatched = 0;
    json entries = json::array();
    for (const json& member : valueOr(match, "members", json::array())) {
        // Fixtures without a settled match are counted but get no entry, so an apply never touches
        // their candidates.
        if (jv::textOr(member, "status", "") != "matched") {
            ++unmatched;
            continue;
        }
        const std::string memberId = member.at("memberId").get<std::string>();
        const std::string stableId = member.at("stableId").get<std::string>();
        const json device = valueOr(live, stableId.c_str(), json::object());
        const json plan = valueOr(valueOr(members, memberId.c_str(), json::object()), "plan", json::object());
        const json planned = ks::mvr::planChanges(plan, device, writeLabels);
        json changeList = valueOr(planned, "changes", json::array());
        json notes = valueOr(planned, "notes", json::array());
        noteLabelText(changeList, plan, notes);
        std::string status = emptyChanges(changeList) ? "unchanged" : "changes";
        if (status == "changes") {
            // Writability is asked only when there is something to write, so a read-only device
            // that already fits the plan stays "unchanged". A blocked entry keeps its change list
            // for display, and applyMvr passes over it because its status is not "changes".
            const std::shared_ptr<const UIDevice> known = networkController.getDeviceByStableId(stableId);
            if (!known || known->isReadOnly()) {
                notes.push_back("This device cannot be changed from this Rig.");
                status = "blocked";
            }
        }
        (status == "changes" ? changes : status == "unchanged" ? unchanged : blocked) += 1;
        entries.push_back({{"memberId", memberId},
                           {"label", valueOr(member, "label", nullptr)},
                           {"universe", valueOr(member, "universe", nullptr)},
                           {"address", valueOr(member, "address", nullptr)},
                           {"basis", valueOr(member, "basis", nullptr)},
                           {"placement", valueOr(member, "placement", json::object())},
                           {"stableId", stableId},
                           {"deviceName", jv::textOr(valueOr(device, "display", json::object()), "deviceName", "")},
                           {"status", status},
                           {"changes", std::move(changeList)},
                           {"notes", std::move(notes)}});
    }
    const std::string token = StringFunctions::generateRandomId();
    // Taken from the entries and the live devices together; applyMvr computes it again from the
    // stored entries and a fresh live read. It has to come before the entries are moved into the
    // review below.
    const std::string fingerprint = ks::sets::mvrReviewFingerprint(entries, live);
    json review = {{"kind", "mvr"},
                   {"token", token},
                   {"writeLabels", writeLabels},
                   {"summary", {{"changes", changes}, {"unchanged", unchanged}, {"blocked", blocked}, {"unmatched", unmatched}}}};
    review["devices"] = std::move(entries);
    // Stored with everything applyMvr checks later: Rig, session, Set, revision, fingerprint and
    // age. `comparison` holds the whole review, whose "kind" tells it from a recall comparison.
    storeReview(token, ReviewedComparison{.rigId = requireRigId(),
                                          .sessionKey = currentSessionKey(),
                                          .setId = setId,
                                          .revision = jv::textOr(set, "revision", ""),
                                          .fingerprint = fingerprint,
                                          .createdAt = monotonicNow(),
                                          .comparison = std::make_shared<const json>(review)});
    return review;
}

// Carries out a stored review. The token, age, revision, session, fingerprint and later writes are
// all checked before the first command goes out, so an outdated review changes nothing. After
// that, each field is written on its own and gets its own outcome, and a failed command does not
// stop the others.
json NetworkSetService::applyMvr(const std::string& setId, const std::string& token) {
    SetLock lock(ks::sets::setStateMutex());
    requireActiveRig();
    const json set = getSet(setId);
    ReviewedComparison review;
    {
        // The state lock is held just long enough to copy the review out, so the live read and the
        // device commands below run without it.
        const std::lock_guard stateLock(stateMutex);
        const auto found = comparisons.find(token);
        // A comparison's token never serves an apply.
        if (found == comparisons.end() || found->second.setId != setId || found->second.rigId != requireRigId() ||
            !found->second.comparison || jv::textOr(*found->second.comparison, "kind", "") != "mvr") {
            throw NetworkSetConflictError("Review the planned changes before applying them.");
        }
        review = found->second;
    }
    // The Set's revision covers edits to the plan or its assignments; the fingerprint further down
    // covers changes on the devices.
    if (monotonicNow() - review.createdAt > kReviewLifetime || jv::textOr(set, "revision", "") != review.revision ||
        currentSessionKey() != review.sessionKey) {
        throw NetworkSetConflictError("The review is out of date. Review the planned changes again.");
    }
    const json live = liveDevices(true);
    // A reference into the stored review. The local `review` shares ownership of that JSON, so the
    // entries stay valid even after the token is erased at the end.
    const json& entries = memberOrEmptyArray(*review.comparison, "devices");
    if (ks::sets::mvrReviewFingerprint(entries, live) != review.fingerprint) {
        throw NetworkSetConflictError("Devices changed after the review. Review the planned changes again.");
    }
    {
        // As a recall: a write to one of these devices since this review (a recall or another apply) may
        // not show in the live network yet, so the fingerprint alone would let this apply undo it.
        const std::lock_guard stateLock(stateMutex);
        // Entries that are unchanged or blocked are left out, as nothing will be written to them.
        // One affected device refuses the entire apply, still before any write.
        for (const json& entry : entries) {
            if (jv::textOr(entry, "status", "") == "changes" &&
                writtenSinceReviewLocked(jv::textOr(entry, "stableId", ""), review, token)) {
                throw NetworkSetConflictError("Devices changed after the review. Review the planned changes again.");
            }
        }
    }
    // The Rig is noted once, and `available` compares against it on each call, so the apply cannot
    // carry on in another Rig. The device is looked up afresh each time as well, since it may have
    // vanished or become read-only between two writes.
    const std::string applyRig = requireRigId();
    const auto available = [&](const std::string& stableId) -> std::shared_ptr<const UIDevice> {
        std::shared_ptr<const UIDevice> device = networkController.getDeviceByStableId(stableId);
        if (!device || requireRigId() != applyRig || device->isReadOnly()) {
            return nullptr;
        }
        return device;
    };
    json outcomes = json::array();
    for (const json& entry : entries) {
        if (jv::textOr(entry, "status", "") != "changes") {
            continue;
        }
        const std::string stableId = jv::textOr(entry, "stableId", "");
        const std::shared_ptr<const UIDevice> device = available(stableId);
        // A device that cannot be used gets a single outcome for the field "device", whatever the
        // number of its planned changes, and so counts once in the totals.
        if (!device || !deviceController) {
            ks::sets::appendOutcome(outcomes, stableId, "device", "skipped", "The device cannot be changed from this Rig.");
            continue;
        }
        const ResolvedDevice resolved = deviceController->resolveDevice(device->getId());
        if (!resolved.unifiedDevice) {
            ks::sets::appendOutcome(outcomes, stableId, "device", "skipped", "The device is no longer available.");
            continue;
        }
        const bool rdm = resolved.hasRdmDevice();
        const bool llrpOnly = resolved.canLlrpOnly();
        struct Field {
            const char* name;
            bool writable;
            const char* refused;
            double low, high;
        };
        // The table's order is the write order: mode, then address, then label. The address has
        // the stricter condition, as a device reachable over LLRP alone is refused it. The label's
        // limits of 0 are not used, because the range test leaves labels out.
        const Field fields[] = {
            {"dmxPersonalityIndex", rdm, "The device does not accept a mode change.", 1, 255},
            {"dmxAddress", rdm && !llrpOnly, "The device does not accept a DMX address change.", 1, 512},
            {"rdmDeviceLabel", rdm, "The device does not accept a label change.", 0, 0},
        };
        for (const Field& field : fields) {
            const json& changeList = memberOrEmptyArray(entry, "changes");
            const json* change = nullptr;
            // The first change for the field is taken; a field with no change produces no outcome
            // at all.
            for (const json& candidate : changeList) {
                if (jv::textOr(candidate, "field", "") == field.name) {
                    change = &candidate;
                    break;
                }
            }
            if (!change) {
                continue;
            }
            if (!field.writable) {
                ks::sets::appendOutcome(outcomes, stableId, field.name, "skipped", field.refused);
                continue;
            }
            // Asked again before each write. At the start of a device the same finding merely
            // skips it, but here it ends the whole apply, and writes already accepted stay on
            // their devices.
            if (!available(stableId)) {
                throw NetworkSetConflictError("The Rig or device availability changed. Review the Set again.");
            }
            const json& planned = change->at("planned");
            // Never narrowed: a planned value the device cannot hold is not written.
            if (std::string(field.name) != "rdmDeviceLabel" && planned.is_number() &&
                (planned.get<double>() < field.low || planned.get<double>() > field.high)) {
                // Without this, a planned mode of 300 cast to eight bits would reach the device as
                // 44. An address of 0 or 513 is skipped for the same reason of range. A value that
                // is no number passes the test and raises in the conversion below.
                ks::sets::appendOutcome(outcomes, stableId, field.name, "skipped",
                                        "The planned value cannot be written to this device.");
                continue;
            }
            // As a recall's write step: a write that raises (a runtime that went away during it, a value
            // of the wrong type) is a failed write, and the apply goes on with the next one.
            bool accepted = false;
            try {
                if (std::string(field.name) == "rdmDeviceLabel") {
                    accepted = deviceController->setRdmDeviceLabel(resolved, planned.get<std::string>(), std::nullopt)
                                   .has_value();
                } else {
                    // Refuses a fraction such as 12.5, which lies within the limits but is no
                    // valid address; the throw is caught below and reported as a failed write. The
                    // casts that follow cannot cut anything off, because the limits were tested
                    // above.
                    const std::int64_t value = jv::wholeNumber(planned);
                    accepted = (std::string(field.name) == "dmxAddress"
                                    ? deviceController->setDmxStartAddress(resolved, static_cast<std::uint16_t>(value))
                                    : deviceController->setDmxPersonality(resolved, static_cast<std::uint8_t>(value)))
                                   .has_value();
                }
            } catch (const std::exception& error) {
                NXLOG_ERROR()
                    .kv("stableId", stableId)
                    .kv("field", field.name)
                    .errorMessage(error.what())
                    .message("Set command failed");
            }
            if (accepted) {
                {
                    // Recorded as soon as the device accepts, under this token, so that the check
                    // on later writes can refuse other reviews of the same device. The lock covers
                    // the record and not the command before it.
                    const std::lock_guard stateLock(stateMutex);
                    recordWriteLocked(stableId, token);
                }
                ks::sets::appendOutcome(outcomes, stableId, field.name, "applied", ks::sets::kChangeAccepted);
            } else {
                ks::sets::appendOutcome(outcomes, stableId, field.name, "failed", ks::sets::kCommandFailed);
            }
        }
    }
    std::int64_t applied = 0, failed = 0, skipped = 0;
    for (const json& outcome : outcomes) {
        const std::string& status = outcome.at("status").get_ref<const std::string&>();
        // Each comparison adds 1 when true and 0 otherwise.
        applied += status == "applied";
        failed += status == "failed";
        skipped += status == "skipped";
    }
    {
        const std::lock_guard stateLock(stateMutex);
        // A token serves one completed apply, even one in which every write failed; using it again
        // asks for a new review. An apply that ended in a throw does not get here, so its review
        // is still stored.
        comparisons.erase(token);
    }
    // Three applied and one failed is "partial"; one failed and two skipped, with none applied, is
    // "failed"; skips without failures are "partial" even if nothing was applied. A review with
    // nothing to write has no outcomes and is "completed".
    const char* status = failed > 0 ? (applied > 0 ? "partial" : "failed") : skipped > 0 ? "partial" : "completed";
    // Counted before the return statement, which moves the outcomes away ahead of building the
    // summary.
    const auto total = static_cast<std::int64_t>(outcomes.size());
    return {{"status", status},
            {"outcomes", std::move(outcomes)},
            {"summary", {{"applied", applied}, {"failed", failed}, {"skipped", skipped}, {"total", total}}}};
}
