/*
 * Reads, captures, renames, re-captures, reassociates and deletes the Sets of the open Rig. Reads
 * go through loadSet, which checks a kept parsed copy against the stored text and parses again
 * only when the text or the name differs. Every write but deletion validates first, stores through
 * the repository, then reads the Set back under the same hold of setStateMutex, so the reply shows
 * what was stored. The plain and the ...Reply variants share one write helper and differ only in
 * answering with a JSON tree or with text. stateMutex is the inner, non-recursive lock around the
 * kept Sets, so helpers that take it must be called with it released.
 */
#include "sets/NetworkSetService.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <stdexcept>

#include "controllers/INetworkController.h"
#include "db/NetworkSetRepository.h"
#include "db/TimeUtils.h"
#include "foundation/StringFunctions.h"
#include "mvr/SetExchangeService.h"
#include "rest/UIDevice.h"
#include "sets/JsonValues.h"
#include "sets/Reassociation.h"

using ks::sets::NetworkSetConflictError;
using ks::sets::NetworkSetDiscoveryPendingError;
using ks::sets::NetworkSetNotFoundError;
using ks::sets::NetworkSetRuntimeUnavailableError;
using nlohmann::json;

namespace {

using SetLock = std::unique_lock<std::recursive_mutex>;

// Passed to the repository with every snapshot stored here: capture, re-capture and reassociation.
constexpr std::int32_t kSnapshotVersion = 2;

// Blank as the C library sees it; bytes of 0x80 and above are content (UTF-8), never space.
bool isBlank(const std::string& name) {
    for (const char c : name) {
        // The cast matters: a plain char may be negative, and std::isspace is undefined for
        // negative values other than EOF.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // An empty name gets here without entering the loop, so it counts as blank.
    return true;
}

// Only judges the name and does not trim it: "  " is refused, while " A " passes and is stored
// with its spaces.
void requireName(const std::string& name) {
    if (isBlank(name)) {
        throw std::invalid_argument("Set name is required");
    }
}

// A snapshot without an origin counts as "capture", so it may be re-captured and reassociated;
// only "mvr" is turned away by those operations.
std::string serviceOriginOf(const json& snapshot) { return ks::sets::json_values::textOr(snapshot, "origin", "capture"); }

// The error carries the number of devices still being identified, so a caller can report progress
// or repeat the request with allowUnsettled.
void refuseUnsettled(const ks::sets::SnapshotBuild& build, bool allowUnsettled) {
    if (!allowUnsettled && !build.discovery.settled) {
        throw NetworkSetDiscoveryPendingError("Some devices are still being identified.",
                                              build.discovery.identifyingDeviceIds.size());
    }
}

// The saved plan members' identities carried over to the re-captured members of the same hardware.
json keepMemberIdentities(const json& fresh, const json& saved) {
    static const json empty = json::object();
    json members = json::object();
    // A null or scalar value has no members to carry over, so the result is an empty object.
    if (!fresh.is_structured()) {
        return members;
    }
    // Each member is copied, because its identity is rewritten before it is moved into the result.
    // Iterating works for an array as well as an object, since only the values are used.
    for (json member : fresh) {
        const std::string hardware = ks::sets::json_values::textOr(member, "hardwareId", "");
        if (saved.is_structured()) {
            for (const json& old : saved) {
                // Hardware is matched by a scan over all saved members that does not stop at a
                // hit: if two share a hardwareId, the later one decides.
                if (ks::sets::json_values::textOr(old, "hardwareId", "") != hardware) {
                    continue;
                }
                member["memberId"] = old.at("memberId");
                member["exportUuid"] = old.at("exportUuid");
                // Only when both sides have a plan are the listed keys taken from the saved one.
                // Everything else in the fresh plan stays as captured, and a key the saved plan
                // lacks keeps its fresh value.
                if (member.contains("plan") && old.contains("plan")) {
                    const json& oldPlan = old.at("plan");
                    json& plan = member["plan"];
                    for (const char* key : {"fixtureId", "definition", "definitionKind", "gdtfSpec", "gdtfMode",
                                            "footprints"}) {
                        if (oldPlan.is_object() && oldPlan.contains(key)) {
                            plan[key] = oldPlan.at(key);
                        }
                    }
                }
            }
        }
        // The key is read after the carry-over, so it agrees with the member's final identity. A
        // fresh member "m9" whose hardware was saved as "m1" is filed under "m1", and "m9"
        // disappears.
        const std::string memberId = member.at("memberId").get<std::string>();
        members[memberId] = std::move(member);
    }
    return members;
}

// The names of the definition files the plan members of a snapshot use (their "gdtfSpec").
std::set<std::string> definitionFilesOf(const json& snapshot) {
    std::set<std::string> used;
    const auto members = snapshot.find("members");
    if (members == snapshot.end() || !members->is_object()) {
        return used;
    }
    for (const json& member : *members) {
        if (!member.is_object()) {
            continue;
        }
        const auto plan = member.find("plan");
        if (plan != member.end() && plan->is_object()) {
            if (const auto spec = plan->find("gdtfSpec"); spec != plan->end() && spec->is_string()) {
                used.insert(spec->get<std::string>());
            }
        }
    }
    return used;
}

} // namespace

// The repository and the controller are held by reference and must outlive the service.
// deviceController may be null, and an empty hook is treated as "no Rig" or "not active".
NetworkSetService::NetworkSetService(INetworkSetRepository& repository, INetworkController& networkController,
                                     IDeviceController* deviceController, std::function<bool()> isRigActive,
                                     std::function<std::string()> activeRigId,
                                     std::function<std::string()> sessionKey)
    : repository(repository), networkController(networkController), deviceController(deviceController),
      isRigActive(std::move(isRigActive)), activeRigId(std::move(activeRigId)), sessionKey(std::move(sessionKey)) {}

// Asks the hook afresh each time, so two calls within one operation can give different ids.
// Operations that depend on a single Rig keep the first answer and compare.
std::string NetworkSetService::requireRigId() const {
    std::string rigId = activeRigId ? activeRigId() : std::string();
    if (rigId.empty()) {
        throw NetworkSetConflictError("Open a Rig before working with Sets.");
    }
    return rigId;
}

void NetworkSetService::requireActiveRig() const {
    // A missing hook refuses just as an inactive Rig does; the server status is looked at only
    // after that.
    if (!isRigActive || !isRigActive()) {
        throw NetworkSetRuntimeUnavailableError("An active real Rig is required");
    }
    if (networkController.getServerStatus() != ServerStatusType::RUNNING) {
        throw NetworkSetRuntimeUnavailableError("The real Rig is not ready");
    }
}

json NetworkSetService::listSets() const {
    // No set lock: the repository's list is one read transaction, and a list of many Sets would keep
    // every other Set request of the server waiting behind its JSON work.
    return repository.listSets(requireRigId());
}

// Looks up a kept entry, lets the repository compare its text with the stored one, and on a match
// reuses the parsed snapshot. Otherwise it parses, works out the revision, upgrades the snapshot
// and keeps the result if it fits the limits.
NetworkSetService::LoadedSet NetworkSetService::loadSet(const std::string& setId) const {
    SetLock lock(ks::sets::setStateMutex());
    const std::string rigId = requireRigId();
    std::shared_ptr<const CachedSet> cached;
    {
        // Held for the lookup only, not during the repository read. The shared pointer in `cached`
        // keeps the entry alive even if releaseKeptSets empties the list meanwhile.
        const std::lock_guard stateLock(stateMutex);
        // A Set read in another Rig is of no use in this one.
        std::erase_if(setCache, [&](const auto& entry) { return entry->rigId != rigId; });
        const auto found = std::find_if(setCache.begin(), setCache.end(), [&](const auto& entry) {
            return entry->rigId == rigId && entry->setId == setId;
        });
        if (found != setCache.end()) {
            cached = *found;
        }
    }
    std::string text;
    // The callback says whether the stored text is the one already parsed. With nothing kept it
    // answers false, so the snapshot has to be delivered.
    std::optional<json> set = repository.loadSetUnlessKnown(
        rigId, setId, text, [&](std::string_view stored) { return cached && stored == *cached->text; });
    // A record without "snapshot" means the kept text was recognised, so the parsed tree can stand
    // in for it.
    if (set && cached && !set->contains("snapshot")) {
        if (set->at("name") == cached->name) {
            // These members were saved when the snapshot was parsed; copying them back makes a hit
            // look like a full read.
            for (const auto& [key, value] : cached->summary.items()) {
                (*set)[key] = value;
            }
            (*set)["revision"] = cached->revision;
            {
                const std::lock_guard stateLock(stateMutex);
                // Searched again by pointer, because the lock was released in between and the
                // entry may have been dropped.
                const auto found = std::find(setCache.begin(), setCache.end(), cached);
                if (found != setCache.end()) {
                    // Moves the entry to the back, the most recently used end: with A, B, C kept,
                    // a hit on A leaves B, C, A.
                    std::rotate(found, std::next(found), setCache.end());
                }
            }
            return {std::move(*set), cached->snapshot, cached};
        }
        // Renamed: the revision hashes the name with the snapshot as first stored.
        set = repository.loadSetWithText(rigId, setId, text);
    }
    // Covers both reads: the Set was missing at once, or it was gone when read again after a
    // rename.
    if (!set) {
        forgetSet(setId);
        throw NetworkSetNotFoundError("Set not found");
    }
    auto entry = std::make_shared<CachedSet>();
    // The revision has to be computed before the next line moves the snapshot out of the record.
    entry->revision = SetExchangeService::revision(*set, text);
    entry->snapshot = std::make_shared<const json>(SetExchangeService::upgrade(std::move(set->at("snapshot")), setId));
    // Removes the moved-from value, so that the record holds everything but the snapshot.
    set->erase("snapshot");
    entry->summary = json::object();
    for (const char* key : {"savedDeviceCount", "origin", "selectedUniverseKeys"}) {
        if (const auto found = set->find(key); found != set->end()) {
            entry->summary[key] = *found;
        }
    }
    (*set)["revision"] = entry->revision;
    LoadedSet loaded{std::move(*set), entry->snapshot, nullptr};
    // Drops the outdated entry even when the new one turns out too large to keep, and prevents two
    // entries for one Set.
    forgetSet(setId);
    if (!text.empty() && text.size() <= kMaxCachedSetBytes) {
        entry->rigId = rigId;
        entry->setId = setId;
        entry->name = loaded.record.at("name").get<std::string>();
        entry->text = std::make_shared<const std::string>(std::move(text));
        namespace jv = ks::sets::json_values;
        // Counted once, while the entry is still private; later additions go to addedBytes.
        entry->madeBytes = sizeof(CachedSet) + jv::heldBytes(*entry->text) + jv::heldBytes(*entry->snapshot) +
                           jv::heldBytes(entry->summary) + jv::heldBytes(entry->revision);
        // An entry that alone exceeds the limit is returned but not kept, and loaded.cached stays
        // null. Without this check the loop below would empty the cache and still not make room.
        if (entry->madeBytes <= kMaxKeptSetMemory) {
            loaded.cached = entry;
            const std::lock_guard stateLock(stateMutex);
            std::size_t held = entry->madeBytes;
            for (const auto& other : setCache) {
                held += other->held();
            }
            // Makes room before adding, hence >= for the count: with four kept, one goes first.
            // For memory, 60 and 50 MiB kept plus a new 40 make 150, over 128, so the 60 at the
            // front goes and 90 remain.
            while (!setCache.empty() && (setCache.size() >= kMaxCachedSets || held > kMaxKeptSetMemory)) {
                held -= setCache.front()->held();
                setCache.erase(setCache.begin());
            }
            setCache.push_back(std::move(entry));
        }
    }
    return loaded;
}

// May drop the very entry a caller is using; that is harmless while the caller holds its
// LoadedSet, whose shared pointer keeps the entry alive.
void NetworkSetService::trimKeptSets() const {
    const std::lock_guard stateLock(stateMutex);
    std::size_t held = 0;
    for (const auto& entry : setCache) {
        held += entry->held();
    }
    while (!setCache.empty() && held > kMaxKeptSetMemory) {
        held -= setCache.front()->held();
        setCache.erase(setCache.begin());
    }
}

void NetworkSetService::releaseKeptSets() {
    std::vector<std::shared_ptr<const CachedSet>> released;
    {
        const std::lock_guard stateLock(stateMutex);
        // The swap leaves the cache empty while holding the lock for a moment only.
        released.swap(setCache);
    }
    // Freed here, outside the lock: a large tree takes a while to take apart.
}

std::size_t NetworkSetService::keptSetMemory() const {
    const std::lock_guard stateLock(stateMutex);
    std::size_t held = 0;
    for (const auto& entry : setCache) {
        held += entry->held();
    }
    return held;
}

// Matches on the Set id alone, whatever Rig the entry was read in. Takes stateMutex itself.
void NetworkSetService::forgetSet(const std::string& setId) const {
    const std::lock_guard stateLock(stateMutex);
    std::erase_if(setCache, [&](const auto& entry) { return entry->setId == setId; });
}

json NetworkSetService::getSet(const std::string& setId) const {
    LoadedSet loaded = loadSet(setId);
    json set = std::move(loaded.record);
    // A deep copy, because the tree is shared with the cache and must stay unchanged; getSetReply
    // avoids this cost.
    set["snapshot"] = *loaded.snapshot;
    return set;
}

// Builds the text by hand from the small record and the snapshot's text, which is dumped once per
// kept entry and then reused.
std::string NetworkSetService::getSetReply(const std::string& setId) const {
    SetLock lock(ks::sets::setStateMutex());
    const LoadedSet loaded = loadSet(setId);
    std::shared_ptr<const std::string> snapshotText;
    if (loaded.cached) {
        const std::lock_guard stateLock(stateMutex);
        snapshotText = loaded.cached->snapshotReply;
    }
    if (!snapshotText) {
        // Dumped without stateMutex, so releaseKeptSets and keptSetMemory do not wait behind a
        // large snapshot. setStateMutex keeps other readers from doing the same work at once.
        snapshotText = std::make_shared<const std::string>(loaded.snapshot->dump());
        if (loaded.cached) {
            const bool stored = *snapshotText == *loaded.cached->text;
            if (stored) {
                // Pointing at the stored text lets the fresh duplicate be freed, which is why
                // addedBytes grows only when the two texts differ.
                snapshotText = loaded.cached->text;
            }
            {
                const std::lock_guard stateLock(stateMutex);
                loaded.cached->snapshotReply = snapshotText;
            }
            if (!stored) {
                loaded.cached->addedBytes += ks::sets::json_values::heldBytes(*snapshotText);
                // Called after the block above has released stateMutex, which trimKeptSets locks
                // again; holding it here would deadlock.
                trimKeptSets();
            }
        }
    }
    // The record's members in key order, with the snapshot's text in its place among them.
    std::string reply = "{";
    // Room for the snapshot plus 1024 bytes for the record; a longer record just makes the string
    // grow.
    reply.reserve(snapshotText->size() + 1024);
    // Appends straight to `reply`. The strict handler throws on invalid UTF-8, as json::dump does
    // by default.
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(reply), ' ',
                                              json::error_handler_t::strict);
    const std::string snapshotKey = "snapshot";
    bool first = true;
    bool written = false;
    const auto member = [&](const std::string& key) {
        reply += first ? "" : ",";
        first = false;
        // Written through the serializer so that the key is quoted and escaped.
        writer.dump(json(key), false, false, 0);
        reply += ':';
    };
    for (const auto& [key, value] : loaded.record.items()) {
        // The snapshot goes before the first key that sorts after it. "selectedUniverseKeys" sorts
        // before "snapshot", so it is written first.
        if (!written && snapshotKey < key) {
            member(snapshotKey);
            reply += *snapshotText;
            written = true;
        }
        member(key);
        writer.dump(value, false, false, 0);
    }
    // Reached when no key of the record sorts after "snapshot", which then comes last.
    if (!written) {
        member(snapshotKey);
        reply += *snapshotText;
    }
    reply += '}';
    return reply;
}

json NetworkSetService::renameSet(const std::string& setId, const std::optional<std::string>& name,
                                  const std::optional<std::string>& abbreviation) {
    // Held across both the write and the read; the helpers lock the same mutex again, which works
    // because it is recursive.
    SetLock lock(ks::sets::setStateMutex());
    writeName(setId, name, abbreviation);
    return getSet(setId);
}

std::string NetworkSetService::renameSetReply(const std::string& setId, const std::optional<std::string>& name,
                                              const std::optional<std::string>& abbreviation) {
    SetLock lock(ks::sets::setStateMutex());
    writeName(setId, name, abbreviation);
    return getSetReply(setId);
}

void NetworkSetService::writeName(const std::string& setId, const std::optional<std::string>& name,
                                  const std::optional<std::string>& abbreviation) {
    // Both values are judged before either is written: a refused request changes nothing.
    if (name || !abbreviation) {
        // With neither value given, the empty fallback is refused as a blank name. With only an
        // abbreviation, the name is not judged at all.
        requireName(name.value_or(std::string()));
    }
    if (abbreviation) {
        checkSetAbbreviation(*abbreviation);
    }
    if (name && !repository.renameSet(requireRigId(), setId, *name)) {
        throw NetworkSetNotFoundError("Set not found");
    }
    // A separate write after the name, reached only if the rename found the Set.
    if (abbreviation && !repository.setAbbreviation(requireRigId(), setId, *abbreviation)) {
        throw NetworkSetNotFoundError("Set not found");
    }
}

void NetworkSetService::deleteSet(const std::string& setId) {
    SetLock lock(ks::sets::setStateMutex());
    // Dropped before the repository is asked, so the kept copy goes even when the deletion finds
    // nothing or throws.
    forgetSet(setId);
    if (!repository.deleteSet(requireRigId(), setId)) {
        throw NetworkSetNotFoundError("Set not found");
    }
}

// Gathers devices, those being written and the discovery progress, and leaves the building to
// buildSnapshotOf. It neither checks the Rig nor stores anything; callers that need an active Rig
// check it first.
NetworkSetService::SnapshotBuild NetworkSetService::buildSnapshot(const json& requested, bool includeOffline) const {
    std::vector<UIDevice> devices = networkController.getConnectedDevices();
    if (includeOffline) {
        std::vector<UIDevice> offline = networkController.getDisconnectedDevices();
        devices.insert(devices.end(), std::make_move_iterator(offline.begin()), std::make_move_iterator(offline.end()));
    }
    std::vector<std::string> beingWritten;
    // Without a device controller the list stays empty, so no device counts as being written.
    if (deviceController) beingWritten = deviceController->getDevicesBeingWritten();
    return ks::sets::buildSnapshotOf(devices, networkController.getDiscoveryProgress(), requested, nowIso8601(),
                                     beingWritten);
}

json NetworkSetService::captureSet(const std::string& name, const json& requested, bool allowUnsettled,
                                   bool includeOffline) {
    SetLock lock(ks::sets::setStateMutex());
    return getSet(writeCapture(name, requested, allowUnsettled, includeOffline));
}

std::string NetworkSetService::captureSetReply(const std::string& name, const json& requested, bool allowUnsettled,
                                               bool includeOffline) {
    SetLock lock(ks::sets::setStateMutex());
    return getSetReply(writeCapture(name, requested, allowUnsettled, includeOffline));
}

// Returns only the new id; the callers read the Set back by it for their reply.
std::string NetworkSetService::writeCapture(const std::string& name, const json& requested, bool allowUnsettled,
                                            bool includeOffline) {
    requireActiveRig();
    requireName(name);
    // Remembered before the devices are read and compared again before the write, so a Rig switch
    // in between cannot file one Rig's devices under another.
    const std::string rigId = requireRigId();
    SnapshotBuild build = buildSnapshot(requested, includeOffline);
    refuseUnsettled(build, allowUnsettled);
    // The Set has no id until createSet returns, so upgrade is given a random one where re-capture
    // passes the Set's own.
    json snapshot = SetExchangeService::upgrade(std::move(build.snapshot), StringFunctions::generateRandomId());
    if (requireRigId() != rigId) {
        throw NetworkSetConflictError("The open Rig changed. Capture the Set again.");
    }
    const std::optional<json> created =
        repository.createSet(rigId, name, kSnapshotVersion, build.completenessState, snapshot);
    if (!created) {
        throw NetworkSetNotFoundError("Set not found");
    }
    return created->at("id").get<std::string>();
}

json NetworkSetService::replaceSnapshot(const std::string& setId, const json& requested, bool allowUnsettled,
                                        bool includeOffline) {
    SetLock lock(ks::sets::setStateMutex());
    writeReplacement(setId, requested, allowUnsettled, includeOffline);
    return getSet(setId);
}

std::string NetworkSetService::replaceSnapshotReply(const std::string& setId, const json& requested,
                                                    bool allowUnsettled, bool includeOffline) {
    SetLock lock(ks::sets::setStateMutex());
    writeReplacement(setId, requested, allowUnsettled, includeOffline);
    return getSetReply(setId);
}

void NetworkSetService::writeReplacement(const std::string& setId, const json& requested, bool allowUnsettled,
                                         bool includeOffline) {
    requireActiveRig();
    // The kept Set is read in place.
    const LoadedSet saved = loadSet(setId);
    // Refers into the tree that `saved` shares, so `saved` must live until the members have been
    // carried over.
    const json& savedSnapshot = *saved.snapshot;
    if (serviceOriginOf(savedSnapshot) == "mvr") {
        throw NetworkSetConflictError("Edit this imported Set in the planning table.");
    }
    SnapshotBuild build = buildSnapshot(requested, includeOffline);
    refuseUnsettled(build, allowUnsettled);
    // The upgrade comes before the carry-over, since keepMemberIdentities works on the "members"
    // of the plan form.
    json snapshot = SetExchangeService::upgrade(std::move(build.snapshot), setId);
    static const json noMembers = json::object();
    const auto savedMembers = savedSnapshot.find("members");
    // Both sides of the choice are references: a temporary on one side would copy the saved members.
    snapshot["members"] = keepMemberIdentities(snapshot["members"],
                                               savedMembers != savedSnapshot.end() ? *savedMembers : noMembers);
    // Asked again after the capture and compared with the Rig the Set was loaded from, so a switch
    // ends in a conflict instead of a write under the wrong Rig.
    const std::string rigId = requireRigId();
    if (saved.record.at("rigId").get<std::string>() != rigId) {
        throw NetworkSetConflictError("The open Rig changed. Update the Set again.");
    }
    // The definition files of members that were dropped go in the same write (as a plan save drops them).
    if (!repository.replaceSnapshotAndFiles(rigId, setId, kSnapshotVersion, build.completenessState, snapshot,
                                            definitionFilesOf(snapshot))) {
        throw NetworkSetNotFoundError("This Set is no longer available.");
    }
}

// Does no Rig check of its own; writeReassociation makes it beforehand. The devices are moved out
// of a local snapshot, and a snapshot without any gives an empty object.
json NetworkSetService::liveDevices(bool includeOffline) const {
    json snapshot = buildSnapshot(json::array(), includeOffline).snapshot;
    const auto devices = snapshot.find("devices");
    return devices != snapshot.end() ? std::move(*devices) : json::object();
}

json NetworkSetService::captureBaseline() const {
    SetLock lock(ks::sets::setStateMutex());
    // Throws unless a real Rig is active and running, so a baseline is not taken from a network
    // that is not ready.
    requireActiveRig();
    return buildSnapshot(json::array(), false).snapshot;
}

json NetworkSetService::discoveryState() const { return ks::sets::discoveryJson(networkController.getDiscoveryProgress()); }

std::string NetworkSetService::currentFingerprint(const json& snapshot) const {
    return ks::sets::snapshotFingerprint(snapshot);
}

std::string NetworkSetService::nowIso8601() { return TimeUtils::currentTimeStr(); }

json NetworkSetService::reassociateDevices(const std::string& setId, const std::string& revision, const json& pairs) {
    SetLock lock(ks::sets::setStateMutex());
    writeReassociation(setId, revision, pairs);
    // Needs no explicit cache drop: once the stored text differs, loadSet no longer recognises the
    // kept entry and replaces it.
    return getSet(setId);
}

std::string NetworkSetService::reassociateDevicesReply(const std::string& setId, const std::string& revision,
                                                       const json& pairs) {
    SetLock lock(ks::sets::setStateMutex());
    writeReassociation(setId, revision, pairs);
    return getSetReply(setId);
}

void NetworkSetService::writeReassociation(const std::string& setId, const std::string& revision, const json& pairs) {
    requireActiveRig();
    // The kept Set is read in place; the rewrite works on its own copy of the snapshot.
    const LoadedSet set = loadSet(setId);
    if (serviceOriginOf(*set.snapshot) == "mvr") {
        throw NetworkSetConflictError("Match imported fixtures to devices in the planning table.");
    }
    // The caller must name the revision its choices were based on. If the Set was changed or
    // renamed since, the revision differs and nothing is written.
    if (ks::sets::json_values::textOr(set.record, "revision", "") != revision) {
        throw NetworkSetConflictError("This set changed elsewhere. Compare again before choosing devices.");
    }
    if (!pairs.is_array() || pairs.empty()) {
        throw std::invalid_argument("No devices given");
    }
    // Connected devices only, so an offline device cannot be offered to reassociate as a live
    // partner.
    const json live = liveDevices(false);
    json rewritten = ks::sets::reassociate(*set.snapshot, pairs, live);
    // The completeness state is carried over from the record, with "complete" when it has none,
    // because this rewrite is not a new capture.
    if (!repository.replaceSnapshot(requireRigId(), setId, kSnapshotVersion,
                                    ks::sets::json_values::textOr(set.record, "completenessState", "complete"),
                                    rewritten)) {
        throw NetworkSetNotFoundError("This Set is no longer available in the open Rig.");
    }
}
