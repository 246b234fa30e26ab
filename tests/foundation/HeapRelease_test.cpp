// Freed heap reported to the release goes back to the system: blocks freed between blocks still held
// stay in the process until malloc_trim hands their pages back.
#include "foundation/HeapRelease.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The sanitizers bring allocators of their own (ASan keeps freed blocks in quarantine, neither hands pages
// back through malloc_trim): there the release is still made, but what RSS shows says nothing about it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSystemAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif
#else
constexpr bool kSystemAllocator = true;
#endif

std::size_t residentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(HeapRelease, FreedHeapReportedGoesBackToTheSystem) {
    constexpr std::size_t kBlock = 64 * 1024;  // below the mmap threshold: heap blocks
    constexpr std::size_t kBlocks = 1024;      // 64 MiB
    std::vector<std::unique_ptr<char[]>> large;
    std::vector<std::unique_ptr<char[]>> pins;  // a small block after each: the freed ones cannot merge into the top
    for (std::size_t i = 0; i < kBlocks; ++i) {
        large.emplace_back(new char[kBlock]);
        std::memset(large.back().get(), 1, kBlock);
        pins.emplace_back(new char[64]);
    }
    const std::size_t held = residentBytes();
    large.clear();
    const std::uint64_t before = ks::heap::releaseCount();
    ks::heap::noteFreed(kBlocks * kBlock);
    EXPECT_TRUE(korvtest::eventually([&] { return ks::heap::releaseCount() > before; }, std::chrono::seconds(20)));
    if (kSystemAllocator) {
        EXPECT_LT(residentBytes() + kBlocks * kBlock / 2, held) << "held " << held << " now " << residentBytes();
    }
}

TEST(HeapRelease, SmallFreesAloneDoNotTrim) {
    const std::uint64_t before = ks::heap::releaseCount();
    ks::heap::noteFreed(1024);
    EXPECT_EQ(ks::heap::releaseCount(), before);
}

} // namespace
