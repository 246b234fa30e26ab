/*
 * Gives a stored Set its plan form and content revision, and keeps the table of pending file
 * reviews within its limits. Loading reads a row through the repository, hashes it as stored and
 * then upgrades it in memory, so the result carries both the revision and the members that plan
 * editing works on. A new review is checked against the limits, kept under a random token and
 * looked up again by that token. Request threads and the sweep thread share the table, so the
 * set-state mutex is taken first and the review mutex second. Files beside a Set go straight to
 * SQLite under the store lock.
 */
#include "mvr/SetExchangeService.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/NetworkSetRepository.h"
#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "foundation/HeapRelease.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/PeriodicTask.h"
#include "foundation/StringFunctions.h"
#include "mvr/CompactText.h"
#include "mvr/Digest.h"
#include "mvr/SetExchangeServiceInternal.h"
#include "mvr/Universe.h"

// The plan form and revision of a Set, the service's construction and sweep, the store helpers and the
// review table.

using set_exchange_detail::kFirstAddress;
using set_exchange_detail::kLastAddress;
using set_exchange_detail::kTooManyBytes;
using set_exchange_detail::objectOrEmpty;
using set_exchange_detail::ReviewLock;
using set_exchange_detail::SetStateLock;

namespace {

using nlohmann::json;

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
    // A plain conversion would wrap a huge unsigned value: 18446744073709551615 would come out as
    // -1, which passes the 32-bit test on universe ids in fixturePlan. The clamped value fails
    // that test.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // A number with a fraction is cut towards zero, so 12.7 is read as 12.
    return found->get<std::int64_t>();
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
    // Key "1" is the same break that the address entry below uses. A footprint that is absent or
    // out of range leaves the object empty instead of refusing the Set.
    if (footprint >= kFirstAddress && footprint <= kLastAddress) {
        plan["footprints"]["1"] = footprint;
    }
    const std::int64_t address = integerOr(objectOrEmpty(device, "configuration"), "dmxAddress", 0);
    const auto keys = device.find("universeKeys");
    // Zero stands for no usable universe. It stays zero when the address is missing or out of
    // range, and when the device has no universe key or several, since one address does not say
    // which of two universes it belongs to.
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
        // Tested before the narrowing cast, which would otherwise turn 4294967297 into universe 1.
        if (id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max()) {
            universe = ks::mvr::mvrUniverseFor(protocolText, static_cast<std::int32_t>(id));
        }
    }
    // A fixture at address 10 with one mappable universe gets a single entry for break 1. Without
    // a universe it is flagged instead, and patchedPlan removes the flag once the plan has
    // addresses.
    if (universe > 0) {
        plan["addresses"].push_back({{"break", 1}, {"universe", universe}, {"address", address}});
    } else {
        plan["requiresMapping"] = true;
    }
    return plan;
}

} // namespace

std::string SetExchangeService::revision(const json& storedSet) {
    // Object keys are dumped in sorted order, so the order in which they were added does not alter
    // the hash. The strict handler raises on invalid UTF-8, where replacing the bad bytes could
    // let two different snapshots hash alike.
    std::string text = storedSet.at("snapshot").dump(-1, ' ', false, json::error_handler_t::strict);
    text += storedSet.at("name").get_ref<const std::string&>();
    return ks::mvr::digest(text);
}

std::string SetExchangeService::revision(const json& storedSet, std::string_view snapshotText) {
    // Both members are fetched before a path is chosen, so a missing snapshot or a name that is
    // not text raises its error whether or not the stored text can be used.
    const json& snapshot = storedSet.at("snapshot");
    const std::string& name = storedSet.at("name").get_ref<const std::string&>();
    // The stored text may stand in for the dump when it is already compact. Hashing one with extra
    // spaces would give the same content a second revision and make a current edit look stale.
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
        // Both branches yield an iterator of the same container, so a snapshot that is not an
        // object skips the loop. A null one becomes an object at the assignment of the members
        // below; an array or a plain value raises the type error there.
        const auto devices = snapshot.is_object() ? snapshot.find("devices") : snapshot.end();
        if (devices != snapshot.end()) {
            for (const auto& [key, device] : devices->get_ref<const json::object_t&>()) {
                // The text around the key keeps the ids apart: for Set s1 and device d1 the hashed
                // texts are s1:d1 and s1:mvr:d1, and the scene uses s1:scene. Changing a pattern
                // changes the ids of every Set whose members are still derived on load.
                json member = {
                    {"memberId", uuidFor(setId + ":" + key)},
                    {"hardwareId", key},
                    {"exportUuid", uuidFor(setId + ":mvr:" + key)},
                };
                const json& display = objectOrEmpty(device, "display");
                const auto nodeType = display.find("nodeType");
                const std::string kind =
                    nodeType != display.end() && !nodeType->is_null() ? nodeType->get<std::string>() : std::string();
                // Devices of other kinds become members without a plan, which is why memberPlan
                // can answer null for a member that exists.
                if (kind == "fixture" || kind == "Fixture") {
                    member["plan"] = fixturePlan(device, display);
                }
                // The key is copied out first: the right side of an assignment is evaluated before
                // the left, so the member would already be moved from when its id was read.
                std::string memberId = member["memberId"];
                members[memberId] = std::move(member);
            }
        }
        snapshot["members"] = std::move(members);
    }
    snapshot["version"] = 2;
    // Filled in when absent, so a snapshot that already names its origin or scene keeps it, while
    // the version is written each time.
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
    // Digits 12 and 16 of the hash are skipped and replaced by the fixed 4 and 8. A hash starting
    // 0123456789abcdef0123456789abcdef gives 01234567-89ab-4def-8123-456789abcdef.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}

// --- The service -----------------------------------------------------------------------------------------

namespace {

using ks::sets::NetworkSetConflictError;
using ks::sets::NetworkSetNotFoundError;

// Compared with the size of the text, so it counts UTF-8 bytes.
constexpr std::size_t kMaxNameBytes = 255;

constexpr const char* kNoRig = "Open a Rig before working with Sets.";
constexpr const char* kSetGone = "This Set is no longer available in the open Rig.";
constexpr const char* kBadName = "Enter a Set name of up to 255 characters.";
constexpr const char* kTooManyReviews = "Finish or cancel an existing file review before opening another.";
constexpr const char* kExpired = "This review has expired. Open the file or review the export again.";

} // namespace

// Defined here because the header merely declares the JSON type, and the unique_ptr to the payload
// needs the complete type to destroy it.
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
    // Created in the body, when the other members exist, because the task runs on its own thread
    // and uses the table and its mutex.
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
        // Trying instead of waiting keeps the sweep from queueing behind a long operation. A
        // skipped round does no harm to lookups, since pending refuses an expired review that is
        // still in the table.
        SetStateLock setLock(ks::sets::setStateMutex(), std::try_to_lock);
        if (!setLock.owns_lock()) {
            return;  // an operation runs, and prunes or keeps the table itself; the next sweep comes
        }
        ReviewLock reviewLock(reviewMutex_);
        const std::int64_t moment = now();
        std::erase_if(reviews_, [&](const auto& entry) {
            // The age must exceed 600,000,000 µs, which is ten minutes; a review of exactly that
            // age still counts as live. The same comparison stands in prune and pending and has to
            // stay the same in all three.
            const bool expired = moment - entry.second.created > kReviewLifetimeMicroseconds;
            dropped += expired ? entry.second.size : 0;
            return expired;
        });
    }
    // Placed after the block so that both mutexes are free again before the heap release is
    // requested.
    if (dropped > 0) {
        ks::heap::releaseSoon();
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
    // The text comes back beside the parsed Set so that the revision can be hashed from it. That
    // happens before the upgrade, which adds members, ids and a version; hashing afterwards would
    // describe a snapshot that differs from the stored one.
    std::optional<json> set = repository_.loadSetWithText(rig, setId, snapshotText);
    if (!set) {
        throw NetworkSetNotFoundError(kSetGone);
    }
    (*set)["revision"] = revision(*set, snapshotText);
    // Assigning a new string gives the large buffer back, which clear() would normally keep,
    // before the upgrade allocates its own data.
    snapshotText = std::string();
    (*set)["snapshot"] = upgrade(std::move((*set)["snapshot"]), setId);
    return std::move(*set);
}

void SetExchangeService::storeAsset(const std::string& rigId, const std::string& setId, const std::string& name,
                                    std::string_view bytes) {
    StoreLock lock = store_.lock();
    // Definition files are named by their digest, so attaching one file to two fixtures writes the
    // same row again instead of failing.
    SQLite::Statement insert(store_.database(),
                             "INSERT OR REPLACE INTO network_set_assets(rigId,set_id,name,bytes) VALUES(?,?,?,?)");
    insert.bind(1, rigId);
    insert.bind(2, setId);
    insert.bind(3, name);
    // The length is bound as an int, so it is tested before the cast. The statement has not run
    // yet, so a refused file writes nothing.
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
    // SQLite returns a null pointer for a blob of length zero. Otherwise the length comes from the
    // column, so zero bytes inside the file are kept.
    return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), column.getBytes());
}

void SetExchangeService::checkName(std::string_view name) {
    // An empty name has no such character either, so this test covers it too.
    const bool blank = name.find_first_not_of(" \t\n\r") == std::string_view::npos;
    if (blank || name.size() > kMaxNameBytes) {
        throw std::invalid_argument(kBadName);
    }
}

// --- The review table

void SetExchangeService::prune(std::size_t extraBytes) {
    const std::int64_t moment = now();
    std::erase_if(reviews_, [&](const auto& entry) { return moment - entry.second.created > kReviewLifetimeMicroseconds; });
    // The hooks are asked when something is left after expiry, so with an empty table no rig has
    // to be open here. Reviews dropped in these two steps stay dropped even if a limit below
    // refuses the new one.
    if (!reviews_.empty()) {
        const std::string rig = currentRig();
        const std::string owner = sessionOwner_();
        std::erase_if(reviews_, [&](const auto& entry) { return entry.second.rigId != rig || entry.second.owner != owner; });
    }
    std::size_t held = extraBytes;
    for (const auto& [token, review] : reviews_) {
        held += review.size;
    }
    // With 100,000,000 bytes held, a file of 34,217,728 bytes just fits and one byte more is
    // refused.
    if (held > kMaxReviewBytes) {
        throw NetworkSetConflictError(kTooManyBytes);
    }
    // Equality refuses as well, because the caller is about to add one: 63 reviews pass, 64 do
    // not.
    if (reviews_.size() >= kMaxReviews) {
        throw NetworkSetConflictError(kTooManyReviews);
    }
}

SetExchangeService::Pending& SetExchangeService::pending(const std::string& token) {
    const auto found = reviews_.find(token);
    if (found == reviews_.end()) {
        throw NetworkSetConflictError(kExpired);
    }
    // The reference stays valid until this entry is erased; adding or removing other tokens does
    // not move it.
    Pending& review = found->second;
    // A review of another rig or owner gets the same message as an unknown token. An expired one
    // is refused but left in the table, and its bytes count until prune or the sweep removes it.
    if (review.rigId != currentRig() || review.owner != sessionOwner_() ||
        now() - review.created > kReviewLifetimeMicroseconds) {
        throw NetworkSetConflictError(kExpired);
    }
    return review;
}

std::string SetExchangeService::keep(Pending review) {
    // The sum is taken again because stageDefinition gives prune the file size alone, while the
    // review's size also counts its payload.
    std::size_t held = review.size;
    for (const auto& [token, other] : reviews_) {
        held += other.size;
    }
    if (held > kMaxReviewBytes) {
        throw NetworkSetConflictError(kTooManyBytes);
    }
    std::string token = StringFunctions::generateRandomId();
    // On a token already in use, emplace would insert nothing and the new review would be lost.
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
    // Several Sets of a rig can share one source hash, so every row is collected; no match gives
    // an empty list.
    while (query.executeStep()) {
        ids.push_back(query.getColumn(0).getString());
    }
    return ids;
}
