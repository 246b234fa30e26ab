#pragma once
// The demo seed's tests: the committed venue scene, a migrated store on a root of its own with a manual
// wall clock, the sqlite3 shell's view of it and python's fingerprint of it.
#include <cstdint>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "db/StoreTestSupport.h"
#include "demo/VenueScene.h"
#include "foundation/NXSystemTimeInterface.h"

namespace demoseed {

// 2025-12-06T06:00:00Z: a whole number of history steps, so that the seeded samples open their buckets.
inline constexpr std::int64_t kSeedClockMs = 1765000800000;
inline constexpr std::int64_t kSpanMs = 2591100000;

inline const nlohmann::json& committedScene() {
    static const nlohmann::json scene = ks::demo::loadVenueScene(std::string(KORV_SOURCE_DIR) + "/data/demo/venue.json");
    return scene;
}

// A device of the committed scene by its id.
inline const nlohmann::json& sceneDevice(const nlohmann::json& scene, const std::string& id) {
    for (const auto& device : scene.at("devices"))
        if (device.at("id") == id) return device;
    throw std::runtime_error("no scene device " + id);
}

// python3's fingerprint of `scene` (written into `workDirectory`) on the database file.
inline std::string pythonFingerprint(const nlohmann::json& scene, const dbtest::fs::path& database,
                                     const dbtest::fs::path& workDirectory) {
    const auto sceneFile = workDirectory / "scene.json";
    dbtest::writeBytes(sceneFile, scene.dump());
    auto result = dbtest::runCommand(
        "python3 " + dbtest::shellQuote(std::string(KORV_SOURCE_DIR) + "/tests/demo/scripts/seed_fingerprint.py") + " " +
        dbtest::shellQuote(sceneFile.string()) + " " + dbtest::shellQuote(database.string()));
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.exitCode == 0 ? result.output : "python3 failed: " + result.output;
}

class SeedStore {
public:
    SeedStore() : clock_(kSeedClockMs * 1000), store_(root_.open()) {}

    Rideduvez& store() { return *store_; }
    SQLite::Database& database() { return store_->database(); }
    NXManualSystemTime& clock() { return clock_; }
    void setClockMs(std::int64_t ms) { clock_.setCurrentTimeInMicroseconds(ms * 1000); }

    // The sqlite3 shell's answer (rows "|"-separated, one per line).
    std::string cli(const std::string& sql) const { return dbtest::sqliteCli(root_.databaseFile(), sql); }
    std::string dump() const { return cli(".dump"); }
    // The SHA3 of every table's content and of the schema: equal exactly when .dump would be, cheaper to compare.
    std::string digest() const { return cli(".sha3sum --schema"); }
    std::string metadata(const std::string& key) const {
        return cli("SELECT value FROM metadata WHERE key='" + key + "'");
    }

    std::string pythonFingerprint(const nlohmann::json& scene) const {
        return demoseed::pythonFingerprint(scene, root_.databaseFile(), root_.root());
    }

private:
    dbtest::StoreRoot root_;
    NXManualSystemTime clock_;
    std::unique_ptr<Rideduvez> store_;
};

}  // namespace demoseed
