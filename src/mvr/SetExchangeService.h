#pragma once
// The set-exchange service: stored Sets in plan form, the MVR import in two steps (preview, commit), plan
// editing with GDTF fixture definitions, and the MVR export in two steps (prepare, download). Its static
// part defines the plan form and the content revision of every Set in the system and is called without a
// service object by the network-set service and the demo Set builder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class PeriodicTask;
class Rideduvez;
class INetworkSetRepository;

// Threads: HTTP request threads, several at once; the static functions on any thread.
//
// Locks: every operation that reads or changes the review table or Set rows holds ks::sets::setStateMutex()
// and then the review mutex for its whole run (acknowledgeNames only the first); the store lock comes last
// and is held only for statements and transactions, never through the MVR import of `preview` or the
// archive build of `prepareExport`. `preview` lets go of both for its import, which holds only the import
// mutex (a leaf). The two hooks are called under the first two locks: they must only read (the session
// record, the rig runtime's state) and never call back into the service. The sweep thread takes the
// set-state mutex only when it is free, then the review mutex, and calls no hook.
//
// Refusals: NetworkSetConflictError, NetworkSetNotFoundError (db/SetState.h) and std::invalid_argument, each
// with a sentence for the user; malformed requests or stored Sets raise the JSON library's errors; database
// failures raise SQLite::Exception. A failed operation changes no Set, name or file and keeps every review.
//
// Tokens of reviews, staged definitions and downloads are random (RAND_bytes), bound to the rig and the
// session owner they were made under, and never logged.
class SetExchangeService {
public:
    // One entry of the review table: an import review (empty set id), a staged definition (set id and
    // payload) or a prepared export (null payload). Moved into the table, never copied.
    struct Pending {
        Pending();
        Pending(Pending&&) noexcept;
        Pending& operator=(Pending&&) noexcept;
        ~Pending();

        std::string rigId;
        std::string owner;     // the sessionOwner key
        std::string bytes;     // the uploaded MVR or GDTF file, or the built MVR file
        std::string setId;     // empty for an import review
        std::string revision;  // the Set revision a staged definition or an export was made against
        std::unique_ptr<nlohmann::json> payload;  // null: a prepared export
        std::int64_t created = 0;                 // monotonic reading of the process time source, µs
        std::size_t size = 0;                     // file bytes plus the compact text of the payload
    };

    using Hook = std::function<std::string()>;

    static constexpr std::int64_t kReviewLifetimeMicroseconds = 600'000'000;
    static constexpr std::size_t kMaxReviews = 64;
    static constexpr std::size_t kMaxReviewBytes = 134217728;     // 128 MiB of files and payloads held
    static constexpr std::size_t kMaxSnapshotText = 64u << 20;    // compact text of a stored snapshot
    static constexpr std::size_t kMaxExportDefinitions = 104857600;  // definition files read by one export

    // How often the service's own thread drops expired reviews, so that their files leave memory with
    // their life even when no request comes.
    static constexpr std::chrono::milliseconds kDefaultSweepInterval{30'000};

    // `currentRigId`: the open rig's id, empty when none; `sessionOwner`: the session id, ":" and the
    // signed-in user's id. The store and the repository must outlive the service. `maxSnapshotText` is the
    // bound of a stored snapshot's compact text (kMaxSnapshotText but in tests that reach it with less).
    SetExchangeService(Rideduvez& store, INetworkSetRepository& repository, Hook currentRigId, Hook sessionOwner,
                       std::chrono::milliseconds sweepInterval = kDefaultSweepInterval,
                       std::size_t maxSnapshotText = kMaxSnapshotText);
    ~SetExchangeService();
    SetExchangeService(const SetExchangeService&) = delete;
    SetExchangeService& operator=(const SetExchangeService&) = delete;

    // The open rig's id; NetworkSetConflictError "Open a Rig before working with Sets." when none.
    std::string currentRig() const;
    // The Set of the open rig with "revision" and its snapshot in plan form; NetworkSetNotFoundError "This
    // Set is no longer available in the open Rig." when the rig has no such Set. Takes no lock of its own.
    nlohmann::json load(const std::string& setId) const;
    // A file kept beside a Set in `network_set_assets` (insert or replace by name), and its bytes (empty when there is none: an
    // empty file is not told from a missing one). Each statement holds the store lock.
    void storeAsset(const std::string& rigId, const std::string& setId, const std::string& name,
                    std::string_view bytes);
    std::string asset(const std::string& rigId, const std::string& setId, const std::string& name) const;

    // Import reviews. `preview` reads the uploaded MVR file (moved in) and answers {"token", "snapshot",
    // "warnings", "duplicates": the rig's Sets made from the same file}; `commit` stores the reviewed plan
    // as a new Set with the file as its "source.mvr" and answers the Set as `load` does; `cancel` drops a
    // review of any kind; `acknowledgeNames` clears the notices of names the store adjusted in the open rig.
    // The import itself runs with no lock of the set order held (one import at a time), so that Set
    // operations that do not need it go on meanwhile; it holds the scene and the GDTF files only. After an
    // import and after a dropped review (`commit`, `cancel`, the sweep) the freed heap is handed back
    // (ks::heap::releaseSoon).
    nlohmann::json preview(std::string bytes);
    nlohmann::json commit(const std::string& token, const std::string& name, bool createDuplicate);
    void cancel(const std::string& token);
    void acknowledgeNames();

    // Plan editing. `edit` applies a whole draft ({"revision", "definitions", "plans", "name"}) in one
    // transaction; `attachDefinition` attaches a GDTF file to one fixture and saves at once;
    // `stageDefinition` keeps a GDTF file for a draft under a token and answers {"token", "plan"}. Each
    // answers the saved Set as `load` does (with its new revision), the last excepted.
    nlohmann::json edit(const std::string& setId, const nlohmann::json& request);
    nlohmann::json attachDefinition(const std::string& setId, const std::string& memberId,
                                    const std::string& revision, std::string bytes);
    nlohmann::json stageDefinition(const std::string& setId, const std::string& memberId,
                                   const std::string& revision, std::string bytes);

    // The MVR export: {"included", "warnings", "blockers"} and, when nothing blocks, "token" of the built
    // file; `download` hands that file out once while the Set is unchanged. Each warning names its fixture
    // (by label, else fixture ID) or its infrastructure device (by captured name, else hardware id), in
    // curly quotes; placeholders stay one per fixture, named and typed by its `exportUuid`.
    nlohmann::json prepareExport(const std::string& setId, const nlohmann::json& request);
    std::string download(const std::string& token);

    // The file and payload bytes the review table holds (expired reviews are counted until swept).
    std::size_t heldBytes();

    // std::invalid_argument "Enter a Set name of up to 255 characters." for an empty name, one longer than
    // 255 bytes or one made only of spaces, tabs, line feeds and carriage returns. Not trimmed here.
    static void checkName(std::string_view name);

    // SHA-256 (64 lower-case hex digits) of the compact text of the stored Set's "snapshot" followed
    // directly by its "name": changes with either. A missing member, a name that is not text or text
    // that is not valid UTF-8 raises the JSON library's error.
    static std::string revision(const nlohmann::json& storedSet);
    // The same revision, hashing `snapshotText` (the stored text the Set's "snapshot" was parsed from)
    // when it is already the compact dump, which saves dumping a large snapshot again; any other text
    // (empty: none known) falls back to the dump. Raises what the one above raises.
    static std::string revision(const nlohmann::json& storedSet, std::string_view snapshotText);

    // The snapshot in plan form: when it has no "members", one member per device entry keyed by its
    // derived member id (fixtures get a plan patched from their DMX address and their one universe, in
    // MVR numbering); "version" 2, "origin" "capture" and a derived "sceneUuid" when absent. Every
    // derived id is a function of the Set id and the device key, so loads agree without storing them.
    // "devices" that is present but not an object raises the JSON library's type error.
    static nlohmann::json upgrade(nlohmann::json snapshot, const std::string& setId);

    // A UUID-shaped text derived from `text` (SHA-256, version nibble 4, variant nibble 8).
    static std::string uuidFor(std::string_view text);

private:
    // The steps below run with the set-state mutex and the review mutex held.

    // Drops expired reviews and, when any are held, those of another rig or owner; then refuses a new file
    // of `extraBytes` past the byte limit, or a new review when the table is full.
    void prune(std::size_t extraBytes);
    // The live review of `token`, else the expiry conflict (the table unchanged).
    Pending& pending(const std::string& token);
    // Puts a review in the table under a new token, when its size fits beside the reviews held.
    std::string keep(Pending review);
    // Stores a changed snapshot of the open rig's Set (inside the caller's transaction) and removes the
    // definition files no fixture uses any more.
    void save(const std::string& rigId, const std::string& setId, const nlohmann::json& snapshot,
              const std::string& completenessState);
    // Ids of the rig's Sets whose stored snapshot carries this "sourceHash", in no particular order: read from
    // the indexed `source_hash` column, no stored snapshot parsed.
    std::vector<std::string> setsFromSource(const std::string& rigId, const std::string& sourceHash) const;
    std::int64_t now() const;
    // The sweep of the service's thread: expired reviews dropped, when the set-state mutex is free.
    void sweep();

    Rideduvez& store_;
    INetworkSetRepository& repository_;
    Hook currentRigId_;
    Hook sessionOwner_;
    std::size_t maxSnapshotText_;
    // Guards `reviews_`. Taken only under ks::sets::setStateMutex() (the sweep: only when that is free), before
    // the store lock; never held across the MVR import, and the hooks called under it only read.
    std::mutex reviewMutex_;
    std::map<std::string, Pending> reviews_;  // by token; guarded by reviewMutex_
    // Guards nothing but the import itself: held for the MVR import of `preview` alone, with no other lock
    // (a leaf), so that imports run one after the other. Never held across a call into the store or a hook.
    std::mutex importMutex_;
    std::unique_ptr<PeriodicTask> sweeper_;  // last: stopped before the table goes
};
