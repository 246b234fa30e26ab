/*
 * Changes the plans of a Set's fixtures and the GDTF files they refer to. Each saving operation
 * loads the Set inside a transaction, checks that the caller's revision is still current, alters
 * the snapshot in memory, stores new definition files and then saves, which also deletes files no
 * plan names any more. Staging changes no Set: it puts the file and the resulting plan in the
 * review table under a token, which a later edit redeems. Tokens are erased after the commit, so a
 * failed edit leaves them usable. All three operations hold the set-state mutex and then the
 * review mutex.
 */
#include "mvr/SetExchangeService.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/NetworkSetRepository.h"
#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "db/StoreTransaction.h"
#include "mvr/CompactText.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/Plan.h"
#include "mvr/SetExchangeServiceInternal.h"

// Plan editing and fixture definitions: a whole draft in one transaction, a definition attached at once
// or staged for a draft, and the save that removes unused definition files.

using set_exchange_detail::atRevision;
using set_exchange_detail::isText;
using set_exchange_detail::kFirstAddress;
using set_exchange_detail::kLastAddress;
using set_exchange_detail::kNotSaved;
using set_exchange_detail::kTooMuchFixtureData;
using set_exchange_detail::ReviewLock;
using set_exchange_detail::reviewSize;
using set_exchange_detail::SetStateLock;

namespace {

using nlohmann::json;
using ks::sets::NetworkSetConflictError;

// The stale messages differ by operation because each tells the user what became of the draft.
constexpr const char* kEditStale =
    "This set changed elsewhere. Your draft has not been saved. Reopen the set before trying again.";
constexpr const char* kAttachStale = "The Set changed. Reload it before attaching a definition.";
constexpr const char* kStageStale =
    "This set changed elsewhere. Your draft is unchanged. Reopen the set before attaching a definition.";
constexpr const char* kOtherEdit = "This fixture definition belongs to a different edit. Attach it again.";
constexpr const char* kChooseFixture = "Choose a fixture from this Set.";
constexpr const char* kChooseFixtureStaged = "Choose a fixture from this set.";
constexpr const char* kAttachFirst = "Attach a fixture definition first.";
constexpr const char* kChooseMode = "Choose a mode from the attached fixture definition.";
constexpr const char* kChooseKind = "Choose a real or generic fixture definition.";
constexpr const char* kChangedOrGone = "The Set changed or is no longer available. Open it again.";

// The plan keys an edit takes over from a patch, each replaced whole.
constexpr const char* kPatchKeys[] = {"label", "fixtureId", "addresses", "gdtfMode", "definitionKind", "footprints"};

// The plan of a member, or null when the member is missing, not an object or has no plan.
json* memberPlan(json& snapshot, const std::string& memberId) {
    // The result points into the snapshot, so writing through it changes the Set being edited.
    // Callers turn null into a request to choose a fixture, which also covers devices that have no
    // plan.
    const auto members = snapshot.find("members");
    if (members == snapshot.end() || !members->is_object()) {
        return nullptr;
    }
    const auto member = members->find(memberId);
    if (member == members->end() || !member->is_object()) {
        return nullptr;
    }
    const auto plan = member->find("plan");
    return plan == member->end() ? nullptr : &*plan;
}

// The definition read from `bytes` applied to a plan: its file name, record, first mode and that mode's
// footprints. Label, fixture id and patch stay.
void applyDefinition(json& plan, const json& definition, std::string_view bytes) {
    // Read before the plan is touched, so a definition without modes raises an error and leaves
    // the plan as it was.
    const json& first = definition.at("modes").at(0);
    // The name depends on the file's content alone: the same file attached to two fixtures shares
    // one stored row, and a changed file gets a new name instead of overwriting one that another
    // fixture uses.
    plan["gdtfSpec"] = "KorvSet@" + ks::mvr::digest(bytes) + ".gdtf";
    plan["definition"] = definition;
    plan["definitionKind"] = "gdtf";
    plan["gdtfMode"] = first.at("name");
    const auto resolved = first.find("resolved");
    // Footprints are taken over when the mode is marked with a JSON true; a number 1 does not
    // compare equal to it. An unresolved mode leaves an empty object, so no footprint of the
    // previous definition survives.
    plan["footprints"] = resolved != first.end() && *resolved == true ? first.at("footprints") : json::object();
}

} // namespace

void SetExchangeService::save(const std::string& rigId, const std::string& setId, const json& snapshot,
                              const std::string& completenessState) {
    // The hook is asked again at the moment of writing, so a plan prepared for one rig is not
    // stored after another has been opened.
    if (rigId != currentRigId_()) {
        throw NetworkSetConflictError(kChangedOrGone);
    }
    // Measured before the row is replaced, so a snapshot that is too large is refused without a
    // write.
    if (ks::mvr::compactSize(snapshot) > maxSnapshotText_) {
        throw std::invalid_argument(kTooMuchFixtureData);
    }
    // The 2 matches the version that upgrade writes into the snapshot. A false result is reported
    // as a Set that changed or is gone.
    if (!repository_.replaceSnapshot(rigId, setId, 2, completenessState, snapshot)) {
        throw NetworkSetConflictError(kChangedOrGone);
    }
    // Collected from the snapshot just saved, so a file counts as used if at least one plan still
    // names it. With fixtures A and B on the same file, switching A to generic keeps it; switching
    // B as well lets it be deleted.
    std::set<std::string> used;
    for (const auto& [memberId, member] : snapshot.at("members").items()) {
        if (!member.is_object()) {
            continue;
        }
        const auto plan = member.find("plan");
        if (plan == member.end()) {
            continue;
        }
        const auto spec = plan->find("gdtfSpec");
        used.insert(spec == plan->end() ? std::string() : spec->get<std::string>());
    }
    StoreLock lock = store_.lock();
    std::vector<std::string> unused;
    {
        // The source file is excluded because it is the imported MVR itself, which no plan names
        // as its definition; without the exception each save would delete it. Names are gathered
        // first and the query is closed by the end of the block, so no row is deleted while the
        // SELECT is still stepping through the table.
        SQLite::Statement query(store_.database(),
                                "SELECT name FROM network_set_assets WHERE rigId=? AND set_id=? AND name!='source.mvr'");
        query.bind(1, rigId);
        query.bind(2, setId);
        while (query.executeStep()) {
            std::string name = query.getColumn(0).getString();
            if (!used.contains(name)) {
                unused.push_back(std::move(name));
            }
        }
    }
    for (const std::string& name : unused) {
        SQLite::Statement remove(store_.database(), "DELETE FROM network_set_assets WHERE rigId=? AND set_id=? AND name=?");
        remove.bind(1, rigId);
        remove.bind(2, setId);
        remove.bind(3, name);
        remove.exec();
    }
}

namespace {

// The stored completeness state of a loaded Set ("complete" when it has none).
std::string completenessOf(const json& set) {
    // Saving writes this state back, so editing a plan does not alter how complete the capture was
    // said to be.
    const auto state = set.find("completenessState");
    return state != set.end() && state->is_string() ? state->get<std::string>() : std::string("complete");
}

// A JSON number without a fraction (a boolean is no number here).
bool wholeNumber(const json& value) {
    if (value.is_number_integer()) {
        return true;
    }
    if (!value.is_number_float()) {
        return false;
    }
    const double number = value.get<double>();
    // Accepts 5.0 and refuses 5.5. The finite test is needed because infinity equals its own
    // floor.
    return std::isfinite(number) && std::floor(number) == number;
}

// What the export could not write as given: a fraction it would cut off, an address outside the universe,
// a label with characters XML cannot hold (NUL) or would not give back (the other controls). The plan
// checks below refuse such values only by a message that does not say which fixture is wrong.
void checkPatchValues(const json& plan, const json& patch, const std::string& memberId) {
    // Taken from the plan before the patch, so the message names the fixture as it is stored and
    // does not repeat the new label that may be at fault. A missing or empty label falls back to
    // the member id.
    const std::string label = plan.is_object() && plan.contains("label") && plan.at("label").is_string() &&
                                      !plan.at("label").get_ref<const std::string&>().empty()
                                  ? plan.at("label").get<std::string>()
                                  : memberId;
    if (const auto text = patch.find("label"); text != patch.end() && text->is_string()) {
        // Read as unsigned bytes: where char is signed, the bytes of a letter such as é (0xC3
        // 0xA9) would be negative and count as control characters.
        for (const unsigned char c : text->get_ref<const std::string&>()) {
            if (c < 0x20 || c == 0x7F) {
                throw std::invalid_argument("The label of fixture '" + label +
                                            "' holds control characters. Remove them and try again.");
            }
        }
    }
    // A missing or differently shaped value is passed over here and stays in the patch, so
    // validatePlan sees it after the merge.
    const auto addresses = patch.find("addresses");
    if (addresses == patch.end() || !addresses->is_array()) {
        return;
    }
    for (const json& entry : *addresses) {
        if (!entry.is_object()) {
            continue;
        }
        // The type is tested first, so the conversions to double run on numbers alone. 1, 512 and
        // 512.0 pass; 0, 513 and 12.5 are refused. An entry without an address is not refused at
        // this point.
        if (const auto address = entry.find("address"); address != entry.end() &&
            (!wholeNumber(*address) || address->get<double>() < kFirstAddress || address->get<double>() > kLastAddress)) {
            throw std::invalid_argument("The DMX address of fixture '" + label +
                                        "' must be a whole number from 1 to 512.");
        }
        // These two are tested for being whole, not for their range.
        for (const char* key : {"universe", "break"}) {
            if (const auto value = entry.find(key); value != entry.end() && !wholeNumber(*value)) {
                throw std::invalid_argument("The universe and break of fixture '" + label +
                                            "' must be whole numbers.");
            }
        }
    }
}

// A patch applied to a copy of a plan, checked as every stored plan is.
json patchedPlan(const json& plan, const json& patch, const std::string& memberId) {
    // Work happens on a copy, so a refused patch leaves the caller's plan unchanged. A patch that
    // is not an object changes no key, but the plan still goes through the checks below.
    json copy = plan;
    if (patch.is_object()) {
        checkPatchValues(plan, patch, memberId);
        // Other keys in the patch are ignored. A request therefore cannot set gdtfSpec or the
        // definition itself; those come from a file that was attached or staged.
        for (const char* key : kPatchKeys) {
            if (const auto value = patch.find(key); value != patch.end()) {
                copy[key] = *value;
            }
        }
    }
    const auto kind = copy.find("definitionKind");
    // A kind that is missing or not text becomes empty here and ends in the refusal at the bottom
    // of the chain.
    const std::string kindText = kind != copy.end() && kind->is_string() ? kind->get<std::string>() : std::string();
    if (kindText == "gdtf") {
        const auto definition = copy.find("definition");
        if (definition == copy.end()) {
            throw std::invalid_argument(kAttachFirst);
        }
        // A missing mode becomes a JSON null, which matches no mode whose name is text.
        const json mode = copy.contains("gdtfMode") ? copy["gdtfMode"] : json();
        bool matched = false;
        for (const json& candidate : definition->at("modes")) {
            if (candidate.is_object() && candidate.contains("name") && candidate["name"] == mode) {
                const auto resolved = candidate.find("resolved");
                // The definition decides the footprints, overriding any the patch brought along.
                // The loop runs on after a match, so if two modes shared a name the later one
                // would count.
                copy["footprints"] =
                    resolved != candidate.end() && *resolved == true ? candidate.at("footprints") : json::object();
                matched = true;
            }
        }
        if (!matched) {
            throw std::invalid_argument(kChooseMode);
        }
    } else if (kindText == "generic") {
        // Dropping the file name here lets save delete the definition file once no other fixture
        // uses it. Footprints from the patch are kept, since a generic fixture has no definition
        // to supply them.
        copy["gdtfSpec"] = "";
        copy["gdtfMode"] = "Generic";
        copy.erase("definition");
    } else if (kindText != "unresolved") {
        throw std::invalid_argument(kChooseKind);
    }
    // Run after the kind has been settled, so what is checked is the merged plan with its final
    // mode and footprints, not the raw patch.
    ks::mvr::validatePlan(copy);
    // The flag set by fixturePlan for an unpatched fixture goes away with the first address.
    // Emptying the addresses later does not bring it back.
    if (const auto addresses = copy.find("addresses"); addresses != copy.end() && !addresses->empty()) {
        copy.erase("requiresMapping");
    }
    return copy;
}

} // namespace

json SetExchangeService::edit(const std::string& setId, const json& request) {
    // The order of the two mutexes is the same in every operation here; reversing it in one place
    // could deadlock two requests.
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    const std::string rig = currentRig();
    std::vector<std::string> consumed;
    {
        StoreTransaction transaction(store_);
        // The Set is loaded inside the transaction, so the revision that is checked belongs to the
        // data that is changed and saved.
        json set = atRevision(load(setId), request.at("revision").get_ref<const std::string&>(), kEditStale);
        const std::string& setRevision = set.at("revision").get_ref<const std::string&>();
        json& snapshot = set.at("snapshot");
        const auto definitions = request.find("definitions");
        // Definitions are optional, while a request without plans raises the JSON library's error.
        // They are applied before the patches because a patch may choose a mode of the new file:
        // staging selects the first mode, and a gdtfMode in the patch is then matched against the
        // new definition.
        if (definitions != request.end()) {
            for (const auto& [memberId, token] : definitions->get_ref<const json::object_t&>()) {
                const Pending& staged = pending(token.get_ref<const std::string&>());
                // The token must have been staged for this Set, this revision and this very
                // member. A prepared export fails on its null payload and an import review on its
                // empty Set id, so neither can be used as a definition.
                if (staged.setId != setId || staged.revision != setRevision || !staged.payload ||
                    !isText(*staged.payload, "memberId", memberId)) {
                    throw NetworkSetConflictError(kOtherEdit);
                }
                json* plan = memberPlan(snapshot, memberId);
                if (plan == nullptr) {
                    throw std::invalid_argument(kChooseFixture);
                }
                *plan = staged.payload->at("plan");
                // Stored before save, whose cleanup then sees the file. If a patch in the same
                // request turns the fixture generic, the file just written is removed again within
                // the transaction.
                storeAsset(rig, setId, plan->at("gdtfSpec").get<std::string>(), staged.bytes);
                // The token is noted, not erased, because anything after this line can still fail
                // and the user may send the draft again with the same tokens.
                consumed.push_back(token.get<std::string>());
            }
        }
        for (const auto& [memberId, patch] : request.at("plans").get_ref<const json::object_t&>()) {
            json* plan = memberPlan(snapshot, memberId);
            if (plan == nullptr) {
                throw std::invalid_argument(kChooseFixture);
            }
            *plan = patchedPlan(*plan, patch, memberId);
        }
        // The rename belongs to the same transaction, so a new name and the plan changes are kept
        // together or not at all.
        if (const auto name = request.find("name"); name != request.end()) {
            const std::string& text = name->get_ref<const std::string&>();
            checkName(text);
            if (!repository_.renameSet(rig, setId, text)) {
                throw NetworkSetConflictError(kNotSaved);
            }
        }
        save(rig, setId, snapshot, completenessOf(set));
        transaction.commit();
    }
    // Reached after the commit. Erasing frees the staged files, whose bytes now live in the store.
    for (const std::string& token : consumed) {
        reviews_.erase(token);
    }
    // Read again because the revision covers both snapshot and name; the caller needs the new one
    // for its next edit.
    return load(setId);
}

json SetExchangeService::attachDefinition(const std::string& setId, const std::string& memberId,
                                          const std::string& revision, std::string bytes) {
    // The file is parsed before any mutex is taken, so a large one does not hold up other requests
    // and an unreadable one fails without touching the Set.
    const json definition = ks::mvr::readDefinition(bytes);
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    const std::string rig = currentRig();
    {
        StoreTransaction transaction(store_);
        json set = atRevision(load(setId), revision, kAttachStale);
        json& snapshot = set.at("snapshot");
        json* plan = memberPlan(snapshot, memberId);
        if (plan == nullptr) {
            throw std::invalid_argument(kChooseFixture);
        }
        applyDefinition(*plan, definition, bytes);
        // applyDefinition has just set the file name in the plan, so the stored row and the plan
        // agree on it. The save must come last because it decides which files are still in use.
        storeAsset(rig, setId, plan->at("gdtfSpec").get<std::string>(), bytes);
        save(rig, setId, snapshot, completenessOf(set));
        transaction.commit();
    }
    return load(setId);
}

json SetExchangeService::stageDefinition(const std::string& setId, const std::string& memberId,
                                         const std::string& revision, std::string bytes) {
    const json definition = ks::mvr::readDefinition(bytes);
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    // Makes room and refuses early on the file size alone, before the Set is loaded. The payload
    // is not known yet, so keep checks the full size later.
    prune(bytes.size());
    json set = atRevision(load(setId), revision, kStageStale);
    const json* plan = memberPlan(set.at("snapshot"), memberId);
    if (plan == nullptr) {
        throw std::invalid_argument(kChooseFixtureStaged);
    }
    // The definition is applied to a copy, and the loaded Set is discarded at the end; nothing is
    // stored until an edit redeems the token.
    json copy = *plan;
    applyDefinition(copy, definition, bytes);

    Pending review;
    review.rigId = currentRig();
    review.owner = sessionOwner_();
    // Moved after applyDefinition has hashed the bytes for the file name; any later use of the
    // parameter would find it emptied.
    review.bytes = std::move(bytes);
    review.setId = setId;
    // An edit compares this with the Set's current revision, so any save that changes the Set in
    // the meantime makes the staged file unusable and it has to be attached again.
    review.revision = revision;
    review.payload = std::make_unique<json>(json{{"memberId", memberId}, {"plan", copy}});
    review.created = now();
    // Computed once the bytes and payload are in place, since both count towards the size the
    // table limit is based on.
    review.size = reviewSize(review);
    // The payload above holds its own copy of the plan, so this one can be moved into the reply.
    json reply = {{"plan", std::move(copy)}};
    reply["token"] = keep(std::move(review));
    return reply;
}
