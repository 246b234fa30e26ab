// main() of a benchmark program that runs with the server's heap settings (tuneHeapForServer), as the
// server runs the code measured; --default-heap measures with glibc's defaults.
#pragma once
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/HeapTuning.h"

namespace bench {

inline int runWithServerHeap(int argc, char** argv) {
    bool defaultHeap = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--default-heap") {
            defaultHeap = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (!defaultHeap && !tuneHeapForServer()) {
        return 1;
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
