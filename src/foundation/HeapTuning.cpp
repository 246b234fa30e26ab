#include "foundation/HeapTuning.h"

#include <malloc.h>

namespace {
constexpr int kTrimThreshold = 64 * 1024 * 1024;
constexpr int kMmapThreshold = 16 * 1024 * 1024;
}  // namespace

bool tuneHeapForServer() {
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
    const bool mmap = ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
    return trim && mmap;
}
