// Opening the store on an empty writable root: create rideduvez.db, set the pragmas, run init.sql and every
// migration, the one-time VACUUM and the version record (target: at most 200 ms).
//
// The scripts are read from the copy the build places beside the server program
// (<build>/apps/korvset-server/data/db), or from $KORV_DB_SCRIPTS.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include "db/Rideduvez.h"
#include "foundation/AppPaths.h"

namespace fs = std::filesystem;

namespace {

using bench::scriptsDirectory;

fs::path makeTempRoot() {
    std::string pattern = (fs::temp_directory_path() / "korv-bench-db-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

void BM_StoreStartOnEmptyDatabase(benchmark::State& state) {
    const fs::path scripts = scriptsDirectory();
    if (!fs::exists(scripts / "init.sql")) {
        state.SkipWithError(("no database scripts at " + scripts.string()).c_str());
        return;
    }
    const fs::path root = makeTempRoot();
    ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path data = root / ("run-" + std::to_string(run++));
        fs::create_directories(data);
        state.ResumeTiming();
        Rideduvez store((data / "rideduvez.db").string(), (scripts / "init.sql").string(),
                        (scripts / "migrations").string());
        benchmark::DoNotOptimize(&store);
        // Closing (the final checkpoint) is timed too: the store is destroyed at the end of each iteration.
    }
    fs::remove_all(root);
}
BENCHMARK(BM_StoreStartOnEmptyDatabase)->Unit(benchmark::kMillisecond)->Iterations(20);

// The usual start: a database at the current schema (read-only check, pragmas, init.sql, nothing to
// migrate). The file holds 100k history rows, so the quick_check has something to read.
void BM_StoreStartOnCurrentDatabase(benchmark::State& state) {
    const fs::path scripts = scriptsDirectory();
    if (!fs::exists(scripts / "init.sql")) {
        state.SkipWithError(("no database scripts at " + scripts.string()).c_str());
        return;
    }
    const fs::path root = makeTempRoot();
    ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    const std::string file = (root / "rideduvez.db").string();
    {
        Rideduvez store(file, (scripts / "init.sql").string(), (scripts / "migrations").string());
        StoreLock lock = store.lock();
        store.database().exec(
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000) "
            "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) SELECT 'r', 'd' || (n % 50), 0, n, n FROM c");
    }
    for (auto _ : state) {
        Rideduvez store(file, (scripts / "init.sql").string(), (scripts / "migrations").string());
        benchmark::DoNotOptimize(&store);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_StoreStartOnCurrentDatabase)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
