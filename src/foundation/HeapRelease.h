#pragma once
#include <cstddef>
#include <cstdint>

// Hands freed heap back to the system after large frees.
//
// The server keeps freed heap for reuse (HeapTuning) and glibc returns only the top of each arena on its
// own, so after a burst (a slow client's dropped send queue, a large import) the process stays at its
// peak long after the memory is free. Code that has just freed a large amount reports it here; once the
// reports add up to kReleaseAfterBytes, a thread of its own ("heap-release") calls malloc_trim, at most
// once per kMinInterval, so frees that keep coming are released within that time and a hot path never
// waits for the trim. Callable from any thread; no lock is held while trimming.
namespace ks::heap {

inline constexpr std::size_t kReleaseAfterBytes = 8u * 1024 * 1024;
inline constexpr std::int64_t kMinIntervalMs = 2000;

void noteFreed(std::size_t bytes);
// A large piece of work has just ended and freed what it built (a Set capture, comparison, recall or MVR
// export of the whole network, a seed): its memory goes back within kMinIntervalMs, as after reports of
// kReleaseAfterBytes, whatever the caller could count of it.
void releaseSoon();
// The number of trims made so far (for tests and benches).
std::uint64_t releaseCount();

} // namespace ks::heap
