/*
 * Turns an uploaded MVR file into a pending review and, on request, into a stored Set. Preview
 * parses the bytes and keeps them with the resulting snapshot in the review table under a token;
 * commit writes both to the store, while cancel drops them. Work on the review table holds the Set
 * state lock first and the review lock second. Rig and session owner are compared again after the
 * long parse and before the transaction commits, so a review stays tied to the Rig it was opened
 * for.
 */
#include "mvr/SetExchangeService.h"

#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/NetworkSetRepository.h"
#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "foundation/HeapRelease.h"
#include "db/StoreTransaction.h"
#include "mvr/Import.h"
#include "mvr/SetExchangeServiceInternal.h"

// Import reviews: preview, commit, cancel, and the acknowledgement of adjusted names.

using set_exchange_detail::kNotSaved;
using set_exchange_detail::kSourceAsset;
using set_exchange_detail::kTooManyBytes;
using set_exchange_detail::kTooMuchFixtureData;
using set_exchange_detail::ReviewLock;
using set_exchange_detail::reviewSize;
using set_exchange_detail::SetStateLock;

namespace {

using nlohmann::json;
using ks::sets::NetworkSetConflictError;

constexpr const char* kRigChangedImport = "The open Rig changed. Import the file again.";
constexpr const char* kNotImportReview = "Choose an import review.";
constexpr const char* kAlreadySaved = "This file is already saved. Open that Set or choose to create another.";

} // namespace

json SetExchangeService::preview(std::string bytes) {
    std::string rig;
    std::string owner;
    {
        // Both locks are released again before the parse, so other Set and review calls need not
        // wait for it.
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
        // The import builds and frees hundreds of megabytes in blocks the heap keeps for reuse, and a
        // dropped review frees its file: the heap-release thread hands them back to the system.
        struct Release {
            // Runs when the parse throws as well as when it succeeds.
            ~Release() { ks::heap::releaseSoon(); }
        } release;
        result.emplace(ks::mvr::importArchive(bytes));
    }
    ks::mvr::Imported& imported = *result;
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    // Neither lock was held during the parse, so the Rig or the session owner may have changed
    // since they were read.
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
    // Counts the file bytes plus the snapshot's compact JSON text, so both must already be in the
    // review.
    review.size = reviewSize(review);
    if (review.size > kMaxReviewBytes) {
        throw NetworkSetConflictError(kTooManyBytes);
    }

    // Duplicates are only reported here; the refusal comes in commit.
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

    // The snapshot is copied because the review keeps its own for commit, and this must happen
    // before keep() takes the review.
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
    // An import review has a payload and no Set id; an export review is the reverse and is
    // refused.
    if (!review.setId.empty() || !review.payload) {
        throw NetworkSetConflictError(kNotImportReview);
    }
    // Taking the file bytes off leaves the snapshot text: a size of 34 MB with a 30 MB file checks
    // 4 MB against the limit.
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
        // Checked after the writes but before the commit, so a change of Rig or owner throws with
        // nothing committed.
        if (currentRigId_() != review.rigId || sessionOwner_() != review.owner) {
            throw NetworkSetConflictError(kRigChangedImport);
        }
        transaction.commit();
    }
    // Erased only after the commit, so a refusal such as the duplicate one leaves the token usable
    // for another try. The reference `review` is dead from here on.
    reviews_.erase(token);
    ks::heap::releaseSoon();
    return load(setId);
}

void SetExchangeService::cancel(const std::string& token) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    // The kind of review is not checked, so an export token is dropped the same way.
    pending(token);
    reviews_.erase(token);
    ks::heap::releaseSoon();
}

// Covers the adjustments of every Set in the open Rig. The review table is not touched, so no
// review lock is taken.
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
