#include "mvr/SetExchangeService.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/NetworkSetRepository.h"
#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "db/StoreTransaction.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/PeriodicTask.h"
#include "foundation/StringFunctions.h"
#include "mvr/CompactText.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/Export.h"
#include "mvr/Import.h"
#include "mvr/Plan.h"
#include "mvr/Universe.h"

namespace {

using nlohmann::json;

constexpr std::int64_t kFirstAddress = 1;
constexpr std::int64_t kLastAddress = 512;  // slots of one DMX universe

// The integer member, or `fallback` when absent or null; a member of another type raises the JSON
// library's type error.
std::int64_t integerOr(const json& object, const char* key, std::int64_t fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return fallback;
    }
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return found->get<std::int64_t>();
}

const json& objectOrEmpty(const json& object, const char* key) {
    static const json empty = json::object();
    if (!object.is_object()) {
        return empty;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? *found : empty;
}

// The plan of a captured fixture: patched when its address and its one universe say where it sits.
json fixturePlan(const json& device, const json& display) {
    const auto name = display.find("deviceName");
    json plan = {
        {"label", name != display.end() && !name->is_null() ? name->get<std::string>() : std::string("Fixture")},
        {"fixtureId", ""},
        {"gdtfSpec", ""},
        {"gdtfMode", "Generic"},
        {"definitionKind", "generic"},
        {"footprints", json::object()},
        {"addresses", json::array()},
    };
    const std::int64_t footprint = integerOr(display, "dmxFootprint", 0);
    if (footprint >= kFirstAddress && footprint <= kLastAddress) {
        plan["footprints"]["1"] = footprint;
    }
    const std::int64_t address = integerOr(objectOrEmpty(device, "configuration"), "dmxAddress", 0);
    const auto keys = device.find("universeKeys");
    std::int32_t universe = 0;
    if (address >= kFirstAddress && address <= kLastAddress && keys != device.end() && keys->is_array() &&
        keys->size() == 1) {
        const json& key = (*keys)[0];
        // Plans count universes as MVR does; a key outside the 32-bit range names no universe.
        // A universe key that is not an object is malformed stored data: the library's type error says so.
        static_cast<void>(key.get_ref<const json::object_t&>());
        const std::int64_t id = integerOr(key, "universeId", 0);
        const auto protocol = key.find("protocol");
        const std::string protocolText =
            protocol != key.end() && !protocol->is_null() ? protocol->get<std::string>() : std::string();
        if (id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max()) {
            universe = ks::mvr::mvrUniverseFor(protocolText, static_cast<std::int32_t>(id));
        }
    }
    if (universe > 0) {
        plan["addresses"].push_back({{"break", 1}, {"universe", universe}, {"address", address}});
    } else {
        plan["requiresMapping"] = true;
    }
    return plan;
}

} // namespace

std::string SetExchangeService::revision(const json& storedSet) {
    std::string text = storedSet.at("snapshot").dump(-1, ' ', false, json::error_handler_t::strict);
    text += storedSet.at("name").get_ref<const std::string&>();
    return ks::mvr::digest(text);
}

std::string SetExchangeService::revision(const json& storedSet, std::string_view snapshotText) {
    const json& snapshot = storedSet.at("snapshot");
    const std::string& name = storedSet.at("name").get_ref<const std::string&>();
    if (snapshotText.empty() || !ks::mvr::isCompactDump(snapshotText)) {
        return revision(storedSet);
    }
    static_cast<void>(snapshot);
    std::string text;
    text.reserve(snapshotText.size() + name.size());
    text.append(snapshotText);
    text += name;
    return ks::mvr::digest(text);
}

json SetExchangeService::upgrade(json snapshot, const std::string& setId) {
    if (!snapshot.is_object() || !snapshot.contains("members")) {
        json members = json::object();
        const auto devices = snapshot.is_object() ? snapshot.find("devices") : snapshot.end();
        if (devices != snapshot.end()) {
            for (const auto& [key, device] : devices->get_ref<const json::object_t&>()) {
                json member = {
                    {"memberId", uuidFor(setId + ":" + key)},
                    {"hardwareId", key},
                    {"exportUuid", uuidFor(setId + ":mvr:" + key)},
                };
                const json& display = objectOrEmpty(device, "display");
                const auto nodeType = display.find("nodeType");
                const std::string kind =
                    nodeType != display.end() && !nodeType->is_null() ? nodeType->get<std::string>() : std::string();
                if (kind == "fixture" || kind == "Fixture") {
                    member["plan"] = fixturePlan(device, display);
                }
                std::string memberId = member["memberId"];
                members[memberId] = std::move(member);
            }
        }
        snapshot["members"] = std::move(members);
    }
    snapshot["version"] = 2;
    if (!snapshot.contains("origin")) {
        snapshot["origin"] = "capture";
    }
    if (!snapshot.contains("sceneUuid")) {
        snapshot["sceneUuid"] = uuidFor(setId + ":scene");
    }
    return snapshot;
}

std::string SetExchangeService::uuidFor(std::string_view text) {
    const std::string h = ks::mvr::digest(text);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}

// --- The service -----------------------------------------------------------------------------------------

namespace {

using ks::sets::NetworkSetConflictError;
using ks::sets::NetworkSetNotFoundError;
using SetStateLock = std::unique_lock<std::recursive_mutex>;
using ReviewLock = std::unique_lock<std::mutex>;

constexpr std::size_t kMaxNameBytes = 255;
constexpr const char* kSourceAsset = "source.mvr";

constexpr const char* kNoRig = "Open a Rig before working with Sets.";
constexpr const char* kSetGone = "This Set is no longer available in the open Rig.";
constexpr const char* kBadName = "Enter a Set name of up to 255 characters.";
constexpr const char* kTooManyBytes = "Save or cancel your current file changes before opening another large file.";
constexpr const char* kTooManyReviews = "Finish or cancel an existing file review before opening another.";
constexpr const char* kExpired = "This review has expired. Open the file or review the export again.";
constexpr const char* kRigChangedImport = "The open Rig changed. Import the file again.";
constexpr const char* kNotImportReview = "Choose an import review.";
constexpr const char* kAlreadySaved = "This file is already saved. Open that Set or choose to create another.";
constexpr const char* kTooMuchFixtureData =
    "This Set holds too much fixture data. Use fewer fixtures or smaller definitions.";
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
constexpr const char* kNotSaved = "The set could not be saved. Keep your changes and try again.";
constexpr const char* kChangedOrGone = "The Set changed or is no longer available. Open it again.";
constexpr const char* kExportStale = "The Set changed. Review its export again.";
constexpr const char* kDownloadStale = "The Set changed. Review the export again.";
constexpr const char* kExportTooLarge = "The MVR file would be too large. Export a smaller selection.";
// The export's warnings name their device: "\u201CPar 3\u201D" + the text.
constexpr const char* kInfrastructure = " is infrastructure: it and its network settings are not included in MVR export.";
constexpr const char* kGenericWarning = " has a generic definition, which describes its patch footprint only.";
constexpr const char* kUnresolved = "Attach a fixture definition or choose a generic footprint.";
constexpr const char* kUnpatched = "Choose the MVR universe and start address.";
constexpr const char* kNoFootprint = "Enter a footprint for each DMX break or exclude the fixture.";
constexpr const char* kBeyondUniverse = "The fixture footprint extends beyond this universe.";
constexpr const char* kNothingIncluded = "Include at least one fixture.";

// The plan keys an edit takes over from a patch, each replaced whole.
constexpr const char* kPatchKeys[] = {"label", "fixtureId", "addresses", "gdtfMode", "definitionKind", "footprints"};

// The plan of a member, or null when the member is missing, not an object or has no plan.
json* memberPlan(json& snapshot, const std::string& memberId) {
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

// The loaded Set when the client's revision is still its revision, else the conflict with `staleMessage`.
json atRevision(json set, const std::string& revision, const char* staleMessage) {
    if (revision != set.at("revision").get_ref<const std::string&>()) {
        throw NetworkSetConflictError(staleMessage);
    }
    return set;
}

bool isText(const json& object, const char* key, std::string_view text) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

// The definition read from `bytes` applied to a plan: its file name, record, first mode and that mode's
// footprints. Label, fixture id and patch stay.
void applyDefinition(json& plan, const json& definition, std::string_view bytes) {
    const json& first = definition.at("modes").at(0);
    plan["gdtfSpec"] = "KorvSet@" + ks::mvr::digest(bytes) + ".gdtf";
    plan["definition"] = definition;
    plan["definitionKind"] = "gdtf";
    plan["gdtfMode"] = first.at("name");
    const auto resolved = first.find("resolved");
    plan["footprints"] = resolved != first.end() && *resolved == true ? first.at("footprints") : json::object();
}

// Whether a patch at `address` with `footprint` channels ends past channel 512 (sum 514 or more); no sum
// wraps.
bool beyondUniverse(std::int64_t address, std::int64_t footprint) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(address, footprint, &sum)) {
        return footprint > 0;
    }
    return sum >= 514;
}

// A member as the export's warnings name it, in curly quotes: a fixture by its label, else its fixture ID;
// infrastructure by the captured device's name, else its hardware id; else the member id.
std::string exportName(const json& snapshot, const json& member, const std::string& memberId) {
    const auto text = [](const json& object, const char* key) {
        const auto found = object.is_object() ? object.find(key) : object.end();
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    std::string name;
    if (const auto plan = member.find("plan"); plan != member.end()) {
        name = text(*plan, "label");
        if (name.empty()) name = text(*plan, "fixtureId");
    } else if (const std::string hardwareId = text(member, "hardwareId"); !hardwareId.empty()) {
        const auto devices = snapshot.find("devices");
        if (devices != snapshot.end() && devices->is_object() && devices->contains(hardwareId))
            name = text(objectOrEmpty(devices->at(hardwareId), "display"), "deviceName");
        if (name.empty()) name = hardwareId;
    }
    return "\u201C" + (name.empty() ? memberId : name) + "\u201D";
}

// The first problem that blocks the export of a planned fixture (empty: none); adds the generic warning
// under the fixture's `name`. A fixture that uses no DMX channel needs no patch: it is written without one.
std::string exportProblem(const json& plan, bool usesNoChannel, const std::string& name, json& warnings) {
    if (isText(plan, "definitionKind", "unresolved")) {
        return kUnresolved;
    }
    const auto addresses = plan.find("addresses");
    const bool unpatched = addresses == plan.end() || addresses->is_null() ||
                           ((addresses->is_array() || addresses->is_object()) && addresses->empty());
    if (unpatched && !usesNoChannel) {
        return kUnpatched;
    }
    if (const auto mapping = plan.find("requiresMapping"); mapping != plan.end() && *mapping == true && !usesNoChannel) {
        return kUnpatched;
    }
    if (!isText(plan, "definitionKind", "generic")) {
        return {};
    }
    warnings.push_back(name + kGenericWarning);
    if (unpatched) {
        return {};
    }
    std::string problem;
    const auto footprints = plan.find("footprints");
    const bool fromZero = ks::mvr::breaksFromZero(*addresses);
    for (const json& entry : *addresses) {
        const std::string key = ks::mvr::footprintKey(ks::mvr::planInteger(entry.at("break")), fromZero);
        const json* footprint = nullptr;
        if (footprints != plan.end() && footprints->is_object()) {
            const auto found = footprints->find(key);
            footprint = found == footprints->end() ? nullptr : &*found;
        }
        if (footprint == nullptr) {
            problem = kNoFootprint;
        } else if (beyondUniverse(ks::mvr::planInteger(entry.at("address")), ks::mvr::planInteger(*footprint))) {
            problem = kBeyondUniverse;
        }
    }
    return problem;
}

// Hands the heap's free pages back to the system. An import builds and frees hundreds of megabytes in
// blocks that the heap keeps (the server keeps freed blocks for reuse), and a dropped review frees its
// file: without this the process stays at its peak long after the work is gone.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

std::size_t reviewSize(const SetExchangeService::Pending& review) {
    return review.bytes.size() + (review.payload ? ks::mvr::compactSize(*review.payload) : 0);
}

} // namespace

SetExchangeService::Pending::Pending() = default;
SetExchangeService::Pending::Pending(Pending&&) noexcept = default;
SetExchangeService::Pending& SetExchangeService::Pending::operator=(Pending&&) noexcept = default;
SetExchangeService::Pending::~Pending() = default;

SetExchangeService::SetExchangeService(Rideduvez& store, INetworkSetRepository& repository, Hook currentRigId,
                                       Hook sessionOwner, std::chrono::milliseconds sweepInterval,
                                       std::size_t maxSnapshotText)
    : store_(store),
      repository_(repository),
      currentRigId_(std::move(currentRigId)),
      sessionOwner_(std::move(sessionOwner)),
      maxSnapshotText_(maxSnapshotText) {
    sweeper_ = std::make_unique<PeriodicTask>([this] { sweep(); }, PeriodicTask::Config{sweepInterval},
                                              "set-reviews");
    sweeper_->start();
}

SetExchangeService::~SetExchangeService() {
    sweeper_->stop();
}

void SetExchangeService::sweep() {
    std::size_t dropped = 0;
    {
        SetStateLock setLock(ks::sets::setStateMutex(), std::try_to_lock);
        if (!setLock.owns_lock()) {
            return;  // an operation runs, and prunes or keeps the table itself; the next sweep comes
        }
        ReviewLock reviewLock(reviewMutex_);
        const std::int64_t moment = now();
        std::erase_if(reviews_, [&](const auto& entry) {
            const bool expired = moment - entry.second.created > kReviewLifetimeMicroseconds;
            dropped += expired ? entry.second.size : 0;
            return expired;
        });
    }
    if (dropped > 0) {
        releaseFreedMemory();
    }
}

std::size_t SetExchangeService::heldBytes() {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    std::size_t held = 0;
    for (const auto& [token, review] : reviews_) {
        held += review.size;
    }
    return held;
}

std::int64_t SetExchangeService::now() const {
    return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
}

std::string SetExchangeService::currentRig() const {
    std::string rig = currentRigId_();
    if (rig.empty()) {
        throw NetworkSetConflictError(kNoRig);
    }
    return rig;
}

json SetExchangeService::load(const std::string& setId) const {
    const std::string rig = currentRig();
    std::string snapshotText;
    std::optional<json> set = repository_.loadSetWithText(rig, setId, snapshotText);
    if (!set) {
        throw NetworkSetNotFoundError(kSetGone);
    }
    (*set)["revision"] = revision(*set, snapshotText);
    snapshotText = std::string();
    (*set)["snapshot"] = upgrade(std::move((*set)["snapshot"]), setId);
    return std::move(*set);
}

void SetExchangeService::storeAsset(const std::string& rigId, const std::string& setId, const std::string& name,
                                    std::string_view bytes) {
    StoreLock lock = store_.lock();
    SQLite::Statement insert(store_.database(),
                             "INSERT OR REPLACE INTO network_set_assets(rigId,set_id,name,bytes) VALUES(?,?,?,?)");
    insert.bind(1, rigId);
    insert.bind(2, setId);
    insert.bind(3, name);
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("A file beyond 2 GiB cannot be kept beside a Set.");
    }
    insert.bind(4, bytes.data(), static_cast<int>(bytes.size()));
    insert.exec();
}

std::string SetExchangeService::asset(const std::string& rigId, const std::string& setId,
                                      const std::string& name) const {
    StoreLock lock = store_.lock();
    SQLite::Statement query(store_.database(),
                            "SELECT bytes FROM network_set_assets WHERE rigId=? AND set_id=? AND name=?");
    query.bind(1, rigId);
    query.bind(2, setId);
    query.bind(3, name);
    if (!query.executeStep()) {
        return {};
    }
    const SQLite::Column column = query.getColumn(0);
    const void* blob = column.getBlob();
    return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), column.getBytes());
}

void SetExchangeService::checkName(std::string_view name) {
    const bool blank = name.find_first_not_of(" \t\n\r") == std::string_view::npos;
    if (blank || name.size() > kMaxNameBytes) {
        throw std::invalid_argument(kBadName);
    }
}

// --- The review table

void SetExchangeService::prune(std::size_t extraBytes) {
    const std::int64_t moment = now();
    std::erase_if(reviews_, [&](const auto& entry) { return moment - entry.second.created > kReviewLifetimeMicroseconds; });
    if (!reviews_.empty()) {
        const std::string rig = currentRig();
        const std::string owner = sessionOwner_();
        std::erase_if(reviews_, [&](const auto& entry) { return entry.second.rigId != rig || entry.second.owner != owner; });
    }
    std::size_t held = extraBytes;
    for (const auto& [token, review] : reviews_) {
        held += review.size;
    }
    if (held > kMaxReviewBytes) {
        throw NetworkSetConflictError(kTooManyBytes);
    }
    if (reviews_.size() >= kMaxReviews) {
        throw NetworkSetConflictError(kTooManyReviews);
    }
}

SetExchangeService::Pending& SetExchangeService::pending(const std::string& token) {
    const auto found = reviews_.find(token);
    if (found == reviews_.end()) {
        throw NetworkSetConflictError(kExpired);
    }
    Pending& review = found->second;
    if (review.rigId != currentRig() || review.owner != sessionOwner_() ||
        now() - review.created > kReviewLifetimeMicroseconds) {
        throw NetworkSetConflictError(kExpired);
    }
    return review;
}

std::string SetExchangeService::keep(Pending review) {
    std::size_t held = review.size;
    for (const auto& [token, other] : reviews_) {
        held += other.size;
    }
    if (held > kMaxReviewBytes) {
        throw NetworkSetConflictError(kTooManyBytes);
    }
    std::string token = StringFunctions::generateRandomId();
    while (reviews_.contains(token)) {
        token = StringFunctions::generateRandomId();
    }
    reviews_.emplace(token, std::move(review));
    return token;
}

std::vector<std::string> SetExchangeService::setsFromSource(const std::string& rigId,
                                                            const std::string& sourceHash) const {
    // The hash has its own indexed column: reading it out of every stored text held the store lock for
    // seconds while SQLite parsed each Set of the rig.
    StoreLock lock = store_.lock();
    SQLite::Statement query(store_.database(), "SELECT id FROM network_sets WHERE rigId=? AND source_hash=?");
    query.bind(1, rigId);
    query.bind(2, sourceHash);
    std::vector<std::string> ids;
    while (query.executeStep()) {
        ids.push_back(query.getColumn(0).getString());
    }
    return ids;
}

// --- Import reviews

json SetExchangeService::preview(std::string bytes) {
    std::string rig;
    std::string owner;
    {
        SetStateLock setLock(ks::sets::setStateMutex());
        ReviewLock reviewLock(reviewMutex_);
        prune(bytes.size());
        rig = currentRig();
        owner = sessionOwner_();
    }
    std::optional<ks::mvr::Imported> result;
    {
        // One import at a time: each may expand hundreds of megabytes on its way.
        std::lock_guard importLock(importMutex_);
        struct Release {
            ~Release() { releaseFreedMemory(); }
        } release;
        result.emplace(ks::mvr::importArchive(bytes));
    }
    ks::mvr::Imported& imported = *result;
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    if (currentRigId_() != rig || sessionOwner_() != owner) {
        throw NetworkSetConflictError(kRigChangedImport);
    }
    prune(bytes.size());

    Pending review;
    review.rigId = rig;
    review.owner = owner;
    review.bytes = std::move(bytes);
    review.payload = std::make_unique<json>(std::move(imported.snapshot));
    review.created = now();
    review.size = reviewSize(review);
    if (review.size > kMaxReviewBytes) {
        throw NetworkSetConflictError(kTooManyBytes);
    }

    json duplicates = json::array();
    const std::string& sourceHash = review.payload->at("sourceHash").get_ref<const std::string&>();
    const std::vector<std::string> same = setsFromSource(rig, sourceHash);
    if (!same.empty()) {
        const std::set<std::string> ids(same.begin(), same.end());
        for (json& summary : repository_.listSets(rig)) {
            if (ids.contains(summary.at("id").get<std::string>())) {
                duplicates.push_back(std::move(summary));
            }
        }
    }

    json reply = {{"snapshot", *review.payload},
                  {"warnings", std::move(imported.warnings)},
                  {"duplicates", std::move(duplicates)}};
    reply["token"] = keep(std::move(review));
    return reply;
}

json SetExchangeService::commit(const std::string& token, const std::string& name, bool createDuplicate) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    checkName(name);
    Pending& review = pending(token);
    if (!review.setId.empty() || !review.payload) {
        throw NetworkSetConflictError(kNotImportReview);
    }
    if (review.size - review.bytes.size() > maxSnapshotText_) {
        throw std::invalid_argument(kTooMuchFixtureData);
    }
    const json& snapshot = *review.payload;
    if (!createDuplicate) {
        const auto hash = snapshot.find("sourceHash");
        const std::string sourceHash = hash != snapshot.end() && hash->is_string() ? hash->get<std::string>() : "";
        if (!setsFromSource(review.rigId, sourceHash).empty()) {
            throw NetworkSetConflictError(kAlreadySaved);
        }
    }

    std::string setId;
    {
        StoreTransaction transaction(store_);
        const std::optional<json> created = repository_.createSet(review.rigId, name, 2, "complete", snapshot);
        if (!created) {
            throw NetworkSetConflictError(kNotSaved);
        }
        setId = created->at("id").get<std::string>();
        storeAsset(review.rigId, setId, kSourceAsset, review.bytes);
        if (currentRigId_() != review.rigId || sessionOwner_() != review.owner) {
            throw NetworkSetConflictError(kRigChangedImport);
        }
        transaction.commit();
    }
    reviews_.erase(token);
    releaseFreedMemory();
    return load(setId);
}

void SetExchangeService::cancel(const std::string& token) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    pending(token);
    reviews_.erase(token);
    releaseFreedMemory();
}

void SetExchangeService::acknowledgeNames() {
    SetStateLock setLock(ks::sets::setStateMutex());
    const std::string rig = currentRig();
    StoreLock lock = store_.lock();
    SQLite::Statement update(store_.database(),
                             "UPDATE network_set_name_adjustments SET acknowledged=1 WHERE set_id IN "
                             "(SELECT id FROM network_sets WHERE rigId=?)");
    update.bind(1, rig);
    update.exec();
}

// --- Plan editing and fixture definitions

void SetExchangeService::save(const std::string& rigId, const std::string& setId, const json& snapshot,
                              const std::string& completenessState) {
    if (rigId != currentRigId_()) {
        throw NetworkSetConflictError(kChangedOrGone);
    }
    if (ks::mvr::compactSize(snapshot) > maxSnapshotText_) {
        throw std::invalid_argument(kTooMuchFixtureData);
    }
    if (!repository_.replaceSnapshot(rigId, setId, 2, completenessState, snapshot)) {
        throw NetworkSetConflictError(kChangedOrGone);
    }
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
    return std::isfinite(number) && std::floor(number) == number;
}

// What the export could not write as given: a fraction it would cut off, an address outside the universe,
// a label with characters XML cannot hold (NUL) or would not give back (the other controls). The plan
// checks below refuse such values only by a message that does not say which fixture is wrong.
void checkPatchValues(const json& plan, const json& patch, const std::string& memberId) {
    const std::string label = plan.is_object() && plan.contains("label") && plan.at("label").is_string() &&
                                      !plan.at("label").get_ref<const std::string&>().empty()
                                  ? plan.at("label").get<std::string>()
                                  : memberId;
    if (const auto text = patch.find("label"); text != patch.end() && text->is_string()) {
        for (const unsigned char c : text->get_ref<const std::string&>()) {
            if (c < 0x20 || c == 0x7F) {
                throw std::invalid_argument("The label of fixture '" + label +
                                            "' holds control characters. Remove them and try again.");
            }
        }
    }
    const auto addresses = patch.find("addresses");
    if (addresses == patch.end() || !addresses->is_array()) {
        return;
    }
    for (const json& entry : *addresses) {
        if (!entry.is_object()) {
            continue;
        }
        if (const auto address = entry.find("address"); address != entry.end() &&
            (!wholeNumber(*address) || address->get<double>() < kFirstAddress || address->get<double>() > kLastAddress)) {
            throw std::invalid_argument("The DMX address of fixture '" + label +
                                        "' must be a whole number from 1 to 512.");
        }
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
    json copy = plan;
    if (patch.is_object()) {
        checkPatchValues(plan, patch, memberId);
        for (const char* key : kPatchKeys) {
            if (const auto value = patch.find(key); value != patch.end()) {
                copy[key] = *value;
            }
        }
    }
    const auto kind = copy.find("definitionKind");
    const std::string kindText = kind != copy.end() && kind->is_string() ? kind->get<std::string>() : std::string();
    if (kindText == "gdtf") {
        const auto definition = copy.find("definition");
        if (definition == copy.end()) {
            throw std::invalid_argument(kAttachFirst);
        }
        const json mode = copy.contains("gdtfMode") ? copy["gdtfMode"] : json();
        bool matched = false;
        for (const json& candidate : definition->at("modes")) {
            if (candidate.is_object() && candidate.contains("name") && candidate["name"] == mode) {
                const auto resolved = candidate.find("resolved");
                copy["footprints"] =
                    resolved != candidate.end() && *resolved == true ? candidate.at("footprints") : json::object();
                matched = true;
            }
        }
        if (!matched) {
            throw std::invalid_argument(kChooseMode);
        }
    } else if (kindText == "generic") {
        copy["gdtfSpec"] = "";
        copy["gdtfMode"] = "Generic";
        copy.erase("definition");
    } else if (kindText != "unresolved") {
        throw std::invalid_argument(kChooseKind);
    }
    ks::mvr::validatePlan(copy);
    if (const auto addresses = copy.find("addresses"); addresses != copy.end() && !addresses->empty()) {
        copy.erase("requiresMapping");
    }
    return copy;
}

} // namespace

json SetExchangeService::edit(const std::string& setId, const json& request) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    const std::string rig = currentRig();
    std::vector<std::string> consumed;
    {
        StoreTransaction transaction(store_);
        json set = atRevision(load(setId), request.at("revision").get_ref<const std::string&>(), kEditStale);
        const std::string& setRevision = set.at("revision").get_ref<const std::string&>();
        json& snapshot = set.at("snapshot");
        const auto definitions = request.find("definitions");
        if (definitions != request.end()) {
            for (const auto& [memberId, token] : definitions->get_ref<const json::object_t&>()) {
                const Pending& staged = pending(token.get_ref<const std::string&>());
                if (staged.setId != setId || staged.revision != setRevision || !staged.payload ||
                    !isText(*staged.payload, "memberId", memberId)) {
                    throw NetworkSetConflictError(kOtherEdit);
                }
                json* plan = memberPlan(snapshot, memberId);
                if (plan == nullptr) {
                    throw std::invalid_argument(kChooseFixture);
                }
                *plan = staged.payload->at("plan");
                storeAsset(rig, setId, plan->at("gdtfSpec").get<std::string>(), staged.bytes);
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
    for (const std::string& token : consumed) {
        reviews_.erase(token);
    }
    return load(setId);
}

json SetExchangeService::attachDefinition(const std::string& setId, const std::string& memberId,
                                          const std::string& revision, std::string bytes) {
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
    prune(bytes.size());
    json set = atRevision(load(setId), revision, kStageStale);
    const json* plan = memberPlan(set.at("snapshot"), memberId);
    if (plan == nullptr) {
        throw std::invalid_argument(kChooseFixtureStaged);
    }
    json copy = *plan;
    applyDefinition(copy, definition, bytes);

    Pending review;
    review.rigId = currentRig();
    review.owner = sessionOwner_();
    review.bytes = std::move(bytes);
    review.setId = setId;
    review.revision = revision;
    review.payload = std::make_unique<json>(json{{"memberId", memberId}, {"plan", copy}});
    review.created = now();
    review.size = reviewSize(review);
    json reply = {{"plan", std::move(copy)}};
    reply["token"] = keep(std::move(review));
    return reply;
}

// --- MVR export

json SetExchangeService::prepareExport(const std::string& setId, const json& request) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    const std::string rig = currentRig();
    const std::string owner = sessionOwner_();
    std::erase_if(reviews_, [&](const auto& entry) {
        const Pending& review = entry.second;
        return !review.payload && review.setId == setId && review.rigId == rig && review.owner == owner;
    });
    prune(0);
    const json set = atRevision(load(setId), request.at("revision").get_ref<const std::string&>(), kExportStale);
    const std::string& setRevision = set.at("revision").get_ref<const std::string&>();
    const auto requested = request.find("excluded");
    const json excluded = requested != request.end() ? *requested : json::array();
    std::set<std::string> left;
    for (const json& entry : excluded.get_ref<const json::array_t&>()) {
        if (entry.is_string()) {
            left.insert(entry.get<std::string>());
        }
    }

    const json& snapshot = set.at("snapshot");
    std::int64_t included = 0;
    json warnings = json::array();
    json blockers = json::array();
    for (const auto& [memberId, member] : snapshot.at("members").get_ref<const json::object_t&>()) {
        if (left.contains(memberId)) {
            continue;
        }
        const auto plan = member.is_object() ? member.find("plan") : member.end();
        if (!member.is_object() || plan == member.end()) {
            warnings.push_back((member.is_object() ? exportName(snapshot, member, memberId) : "\u201C" + memberId + "\u201D") +
                               kInfrastructure);
            continue;
        }
        if (std::string problem = exportProblem(*plan, ks::mvr::usesNoChannel(snapshot, member, *plan),
                                                exportName(snapshot, member, memberId), warnings);
            !problem.empty()) {
            blockers.push_back({{"memberId", memberId}, {"label", plan->contains("label") ? (*plan)["label"] : json("")},
                                {"message", std::move(problem)}});
        }
        ++included;
    }
    if (included == 0) {
        blockers.push_back({{"memberId", ""}, {"label", "Set"}, {"message", kNothingIncluded}});
    }
    json reply = {{"included", included}, {"warnings", std::move(warnings)}, {"blockers", blockers}};
    if (!blockers.empty()) {
        return reply;
    }

    ks::mvr::ArchiveEntries definitions;
    std::string source;
    {
        StoreLock lock = store_.lock();
        std::vector<std::string> names;
        {
            // Sizes first: a Set's files past the limit are refused before any of them is read.
            SQLite::Statement sizes(store_.database(), "SELECT name,length(bytes) FROM network_set_assets WHERE "
                                                       "rigId=? AND set_id=? AND name!='source.mvr'");
            sizes.bind(1, rig);
            sizes.bind(2, setId);
            std::size_t total = 0;
            while (sizes.executeStep()) {
                total += static_cast<std::size_t>(std::max<std::int64_t>(sizes.getColumn(1).getInt64(), 0));
                if (total > kMaxExportDefinitions) {
                    throw std::invalid_argument(kExportTooLarge);
                }
                names.push_back(sizes.getColumn(0).getString());
            }
        }
        for (const std::string& name : names) {
            definitions.emplace(name, asset(rig, setId, name));
        }
        source = asset(rig, setId, kSourceAsset);
    }
    Pending review;
    review.bytes = ks::mvr::exportArchive(snapshot, source, definitions, excluded);
    definitions.clear();
    source = std::string();
    review.rigId = rig;
    review.owner = owner;
    review.setId = setId;
    review.revision = setRevision;
    review.created = now();
    review.size = review.bytes.size();
    reply["token"] = keep(std::move(review));
    return reply;
}

std::string SetExchangeService::download(const std::string& token) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    Pending& review = pending(token);
    if (!review.payload && !review.setId.empty()) {
        const json set = load(review.setId);
        if (set.at("revision").get_ref<const std::string&>() == review.revision) {
            std::string file = std::move(review.bytes);
            reviews_.erase(token);
            return file;
        }
    }
    throw NetworkSetConflictError(kDownloadStale);
}
