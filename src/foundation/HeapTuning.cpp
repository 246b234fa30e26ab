#include "foundation/HeapTuning.h"

#include <malloc.h>

namespace {
constexpr int kTrimThreshold = 64 * 1024 * 1024;
constexpr int kMmapThreshold = 16 * 1024 * 1024;
constexpr int kArenaMax = 2;
}  // namespace

bool tuneHeapForServer() {
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
    const bool mmap = ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
    // No fast bins: freeing a large JSON tree leaves tens of thousands of small chunks in them, and the
    // next large request or large free walks and merges them all (malloc_consolidate), which cost more
    // than building the tree. Without them small chunks merge as they are freed; the per-thread cache
    // still serves the short-lived small blocks.
    const bool fast = ::mallopt(M_MXFAST, 0) == 1;
    // Two arenas: each keeps up to the trim threshold of freed heap, and glibc's default of eight per
    // core let the threads that build replies and snapshots each hold their own (tens of MiB more on a
    // large venue). Small blocks come from the per-thread cache, so the threads seldom meet in an arena.
    const bool arenas = ::mallopt(M_ARENA_MAX, kArenaMax) == 1;
    return trim && mmap && fast && arenas;
}
