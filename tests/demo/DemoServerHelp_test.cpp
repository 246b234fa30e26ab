// The demo program's help text, from the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "server/ProgramRun.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kDemoServerBinary = KORVSET_DEMO_SERVER_PROGRAM;

std::size_t helpOccurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    // The search resumes one character past each hit, so overlapping matches count too: "aa" in
    // "aaa" gives 2.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(DemoServerHelp, ListsEachDefaultOnceAndEndsWithOneLineEnd) {
    test::TempDir tmp;
    test::ProgramRun run({kDemoServerBinary.string(), "--help"}, tmp.path());
    // A run that has not ended within the minute yields no status, which also differs from 0.
    ASSERT_EQ(run.waitExit(60s), 0) << run.err();
    const std::string out = run.out();
    ASSERT_TRUE(out.ends_with("\n")) << out;
    EXPECT_FALSE(out.ends_with("\n\n")) << "no empty line after the options";
    // Matches are plain substrings, so the digits inside a longer number such as 30901 would count
    // as well.
    EXPECT_EQ(helpOccurrences(out, "3090"), 1u) << out;
    EXPECT_EQ(helpOccurrences(out, "--listen-port"), 1u) << out;
}
