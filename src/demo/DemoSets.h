#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class Rideduvez;
class NetworkSetService;

// The demo Sets: network Sets of rig "demo" that each differ from the settled simulated venue in a planned
// way, described by the `sets` recipes of the venue scene and built on a baseline captured from the
// running venue.
namespace ks::demo {

// ---- Device entries synthesized from the scene (for saved-only devices the baseline lacks) ----

// The UID text of a stable id: the id without its first four characters ("rdm:"), lower-cased.
// std::out_of_range for a text shorter than four characters.
std::string uidOf(const std::string& stableId);
// The node entry of the first scene device whose stable id is `stableId`, or nothing.
std::optional<nlohmann::json> sceneNode(const nlohmann::json& scene, const std::string& stableId);
// The entry of a scene device or of an RDM device behind one of its ports; std::runtime_error
// "Demo Set recipe names a fixture the scene does not define: <id>" when the scene has none.
nlohmann::json sceneFixture(const nlohmann::json& scene, const std::string& stableId);

// ---- Recipes ----

struct DemoSet {
    std::string id;
    std::string name;
    nlohmann::json snapshot;  // in the current plan format
};

// The stable id a recipe's device name stands for: an "rdm:" name upper-cased after its prefix, or the
// scene device of that `id`. std::runtime_error "Demo Set recipe names an unknown device: <name>".
std::string resolve(const nlohmann::json& scene, const std::string& deviceName);
// The stable ids `deviceNames` select: a scene device name brings the devices behind its ports.
std::set<std::string> selection(const nlohmann::json& scene, const nlohmann::json& topology,
                                const nlohmann::json& deviceNames);
// Sets each path ("a" or "a.b.c") of `configuration` in the entry's configuration; an undotted path
// also updates the same member of `display` when it is there.
void applyConfiguration(nlohmann::json& entry, const nlohmann::json& configuration);
// What the seeder compares to tell that the venue has settled: topology, and per device its
// configuration and model fingerprint.
nlohmann::json comparable(const nlohmann::json& snapshot);
DemoSet buildOne(const nlohmann::json& baseline, const nlohmann::json& scene, const nlohmann::json& recipe);
// One Set per recipe of the scene's `sets`, in order; the first failing recipe fails the whole build.
std::vector<DemoSet> buildDemoSets(const nlohmann::json& baseline, const nlohmann::json& scene);

// ---- Storage (each takes ks::sets::setStateMutex() and then the store lock) ----

// Removes the demo Sets of rig "demo" (with their side rows) and raises demo_sets_pending to "1", in one
// transaction.
void markDemoSetsPending(Rideduvez& store);
// DemoSeeder::seed with the work of markDemoSetsPending inside the seed's own transaction: a seed is
// never stored without its pending flag, so a start that ends halfway seeds again the next time rather
// than report demo Sets ready that were never built. True when it seeded.
bool seedDemoVenue(Rideduvez& store, const nlohmann::json& scene, bool force,
                   const std::function<bool()>& stopRequested = {});
// Replaces the demo Sets by `sets` and lowers demo_sets_pending to "0": all or nothing. A name that
// clashes with another Set of the rig gets " (demo)" appended.
void writeDemoSets(Rideduvez& store, const std::vector<DemoSet>& sets);

// ---- The seeder ----

// What the seeder needs of the set service.
class IDemoSetSource {
public:
    virtual ~IDemoSetSource() = default;
    virtual nlohmann::json discoveryState() const = 0;
    // NetworkSetRuntimeUnavailableError while the runtime is not ready yet.
    virtual nlohmann::json captureBaseline() const = 0;
};

// The source over the server's set service, which must outlive it.
std::shared_ptr<IDemoSetSource> demoSetSourceFor(NetworkSetService& service);

// Waits until the venue runs and has given the same picture in two passes in a row, then builds the demo
// Sets from the scene's recipes and stores them. Threads: its worker, and callers of attach, requestSeed,
// state and stop. `mutex_` is released around every call into the source, the build and the write, so it
// is never held while setStateMutex() or the store lock is awaited.
class DemoSetSeeder {
public:
    static constexpr std::chrono::milliseconds kPassInterval{3000};

    // Reads demo_sets_pending and starts the worker (std::system_error when it cannot).
    DemoSetSeeder(nlohmann::json scene, Rideduvez& store, std::chrono::milliseconds passInterval = kPassInterval);
    ~DemoSetSeeder();
    DemoSetSeeder(const DemoSetSeeder&) = delete;
    DemoSetSeeder& operator=(const DemoSetSeeder&) = delete;

    void attach(std::shared_ptr<IDemoSetSource> source, std::function<bool()> venueRunning);
    // After a reset: build again. A request during a build is kept for the next one.
    void requestSeed();
    // "pending", "ready" or "failed".
    std::string state() const;
    void stop();

private:
    void run();

    const nlohmann::json scene_;
    Rideduvez& store_;
    const std::chrono::milliseconds passInterval_;
    std::shared_ptr<IDemoSetSource> source_;
    std::function<bool()> venueRunning_;
    // Guards the pending flag, stop flag, error and request count below (with `wake_`); never held
    // across a pass, the set service or the store.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::string error_;
    // Raised by every requestSeed: a build clears `pending_` only when no request came in meanwhile.
    std::uint64_t generation_ = 0;
    std::mutex joinMutex_;  // several threads may call stop at once
    std::thread worker_;
};

}  // namespace ks::demo
