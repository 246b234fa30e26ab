// The rig archive of a rig with 1,000,000 sensor-history rows (targets: at least 200k rows/s; peak RSS
// growth at most 64 MiB beyond the compressed output), and the longest wait of a repository call made on
// the store meanwhile (the export reads through its own connection, so it should stay short).
//
// The scripts are read from the copy the build places beside the server program
// (<build>/apps/korvset-server/data/db), or from $KORV_DB_SCRIPTS.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/RigRepository.h"
#include "foundation/AppPaths.h"
#include "runtime/RigArchive.h"

namespace fs = std::filesystem;

namespace {

// Used both to fill the table and to compute the row rate, so the two stay in step.
constexpr int kHistoryRows = 1000000;

using bench::scriptsDirectory;

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        // The colon in the prefix keeps a longer field name from matching. atol skips the blanks
        // and stops at the unit, so "VmRSS:  5120 kB" gives 5120. A field that is not found gives
        // 0.
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return 0;
}

// On Linux, writing 5 here sets the peak (VmHWM) back to the current resident size. The temporary
// stream is closed at the end of the statement, which flushes the write before the caller goes on.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Fills a fresh database once, then exports it in each iteration while a second thread keeps
// calling the repository. Only the loop is timed; the filling is not.
void BM_RigArchiveMillionHistoryRows(benchmark::State& state) {
    const fs::path scripts = scriptsDirectory();
    if (!fs::exists(scripts / "init.sql")) {
        state.SkipWithError(("no database scripts at " + scripts.string()).c_str());
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "korv-bench-archive-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the mutable string, and root may
    // only be taken from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path root = pattern;
    ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    fs::create_directories(root / "data");
    {
        Rideduvez store((root / "data" / "rideduvez.db").string(), (scripts / "init.sql").string(),
                        (scripts / "migrations").string());
        RigRepository rigs(store);
        const std::string rigId = (*rigs.create("Bench", "all", {}))["id"].get<std::string>();
        {
            // Held for the whole fill and released with this block, before the measuring thread
            // starts calling the repository.
            const StoreLock lock = store.lock();
            SQLite::Database& db = store.database();
            // One transaction for all rows; otherwise SQLite would commit each insert on its own,
            // which is far slower.
            db.exec("BEGIN");
            SQLite::Statement insert(db, "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) "
                                         "VALUES (?, ?, ?, ?, ?, ?)");
            for (int i = 0; i < kHistoryRows; ++i) {
                insert.bind(1, rigId);
                // Together with the sensor number this spreads the rows over 200 device and sensor
                // pairs; row 57 is device-7, sensor 1, value 25.7.
                insert.bind(2, "device-" + std::to_string(i % 50));
                insert.bind(3, i % 8);
                insert.bind(4, static_cast<std::int64_t>(1700000000000LL + i * 1000LL));
                insert.bind(5, 20.0 + (i % 100) / 10.0);
                insert.bind(6, i % 1000);
                insert.exec();
                // A statement that has run must be reset before it can run again. All six
                // parameters are bound anew each time, so no value carries over.
                insert.reset();
            }
            db.exec("COMMIT");
            // As the server's automatic checkpoints leave it: the rows in the database file, not the WAL.
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }

        std::size_t outputBytes = 0;
        long peakGrowthKiB = 0;
        std::atomic<long> longestWaitUs{0};
        for (auto _ : state) {
            std::atomic<bool> exporting{true};
            // The thread uses exporting by reference, a local of this iteration, so it has to be
            // joined before the iteration ends.
            std::thread repositoryCalls([&] {
                while (exporting) {
                    const auto start = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(rigs.load(rigId));
                    const long waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count();
                    // Only one such thread runs at a time, so the separate compare and store
                    // cannot lose a longer wait. The maximum is kept across iterations.
                    if (waited > longestWaitUs) longestWaitUs = waited;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            // The peak is reset just before the export; otherwise it would still show the filling
            // of the table or an earlier iteration.
            resetPeakRss();
            const long before = statusKiB("VmRSS");
            const std::string bytes = ks::cloud::gzipRigArchive(store, rigId);
            // Read while the output is still in memory, since its size is subtracted below.
            const long peak = statusKiB("VmHWM");
            // Has to come before the join, as the thread loops until it sees this.
            exporting = false;
            repositoryCalls.join();
            outputBytes = bytes.size();
            // All in KiB: a start of 50000, a peak of 90000 and 20 MiB of output leave 90000 -
            // 50000 - 20480 = 19520. The larger value of the iterations is kept, and never less
            // than 0.
            peakGrowthKiB = std::max(peakGrowthKiB, peak - before - static_cast<long>(bytes.size() / 1024));
        }
        // kIsRate divides the total by the elapsed time, which is wall-clock time because of
        // UseRealTime below.
        state.counters["rows_per_s"] =
            benchmark::Counter(static_cast<double>(kHistoryRows) * state.iterations(), benchmark::Counter::kIsRate);
        state.counters["output_MiB"] = static_cast<double>(outputBytes) / (1024.0 * 1024.0);
        state.counters["rss_growth_beyond_output_MiB"] = static_cast<double>(peakGrowthKiB) / 1024.0;
        state.counters["longest_repository_wait_ms"] = static_cast<double>(longestWaitUs.load()) / 1000.0;
    }
    // Runs after the block above has closed the store, so the database files are no longer open
    // when they are deleted.
    fs::remove_all(root);
}
// Two iterations export the same rows, which keeps the costly filling to a single pass.
BENCHMARK(BM_RigArchiveMillionHistoryRows)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
