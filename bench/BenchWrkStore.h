// Whether a wrk benchmark over a real store can run here: wrk installed and the database scripts found
// (the build's, when the target names them in KORV_DB_SCRIPTS); otherwise the benchmark is skipped with
// the reason.
#pragma once

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include "BenchWrk.h"

namespace bench {

inline bool wrkAndStoreReady(benchmark::State& state) {
#ifdef KORV_DB_SCRIPTS
    ::setenv("KORV_DB_SCRIPTS", KORV_DB_SCRIPTS, 0);
#endif
    if (!wrkInstalled()) {
        state.SkipWithError("wrk is not installed (scripts/install-deps)");
        return false;
    }
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts (set KORV_DB_SCRIPTS)");
        return false;
    }
    return true;
}

} // namespace bench
