// The pruning of earlier sessions' log files in a logs directory: which sets stay, by count and by size,
// that the running session's files stay, and that nothing but server log files is touched.
#include "foundation/SessionFileRetention.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CapturedLog.h"
#include "support/FilesAndWaits.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrentSession = "now.2";

void writeFile(const fs::path& path, std::uintmax_t bytes, fs::file_time_type written) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'l');
    fs::last_write_time(path, written);
}

// One session's logs of `bytes` bytes: the active file and two rolled ones, written before it.
void writeSessionLogs(const fs::path& dir, const std::string& session, std::uintmax_t bytes, fs::file_time_type written) {
    writeFile(dir / ("korvset-server-" + session + ".log"), bytes - 2 * (bytes / 4), written);
    writeFile(dir / ("korvset-server-" + session + ".1.log"), bytes / 4, written - std::chrono::minutes(1));
    writeFile(dir / ("korvset-server-" + session + ".2.log"), bytes / 4, written - std::chrono::minutes(2));
}

std::set<std::string> fileNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

} // namespace

TEST(SessionFileRetention, SessionsOfLogFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"korvset-server-s1.log", "s1"},
        {"korvset-server-s1.12.log", "s1"},
        {"korvset-server-2025-03-07T14-05-09Z.999.log", "2025-03-07T14-05-09Z"},
        {"korvset-server-my.session.log", "my.session"},
        {"korvset-server-a.1.log", "a"},
        {"korvset-server-.log", ""},
        {"korvset-server-.1.log", ""},
        {"korvset-server-s1.log.bak", ""},
        {"korvset-server-s 1.log", ""},
        {"korvset-client-s1.log", ""},
        {"korvset_udp-s1_port6454.pcap", ""},
        {"server-s1.log", ""},
    };
    for (const auto& [name, session] : cases) EXPECT_EQ(ks::files::sessionLogSetOf(name), session) << name;
}

TEST(SessionFileRetention, KeepsTheNewestSessionsWithinTheCapAndTheRunningOne) {
    struct Case {
        const char* name;
        int keptStarts;
        std::uintmax_t maxBytes;
        std::set<std::string> kept; // earlier sessions besides the running one
        // The session that did not fit whole, with the files it keeps (its newest, within the cap).
        std::string trimmed = {};
        std::set<std::string> trimmedKeeps = {};
    };
    // Five earlier sessions, s1 the oldest, 1000 bytes each but s4 with 3000 (its active file 1500, its
    // rolled ones 750 each).
    const Case cases[] = {
        {"three newest", 3, 1'000'000, {"s3", "s4", "s5"}},
        {"the cap ends the run of kept sessions", 3, 4000, {"s4", "s5"}},
        {"the newest alone is over the cap: its newest files stay", 3, 999, {}, "s5", {".log", ".1.log"}},
        {"a session over the rest of the cap keeps its newest part", 3, 2500, {"s5"}, "s4", {".log"}},
        {"none kept", 0, 1'000'000, {}},
        {"more kept than there are", 9, 1'000'000, {"s1", "s2", "s3", "s4", "s5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        const std::string dir = korvtest::makeSharedTempDir("korv-log-retention");
        ASSERT_FALSE(dir.empty());
        const auto now = fs::file_time_type::clock::now();
        for (int session = 1; session <= 5; ++session) {
            writeSessionLogs(dir, "s" + std::to_string(session), session == 4 ? 3000 : 1000,
                             now - std::chrono::hours(10 - session));
        }
        // The running session's files (rolled ones from an earlier run under its id older than any), and
        // files of other kinds, stay whatever their age.
        writeSessionLogs(dir, kCurrentSession, 5000, now - std::chrono::hours(100));
        const std::vector<std::string> others = {"korvset-client-s1.log", "korvset_udp-s1_port6454.pcap",
                                                 "korvset-server-s1.log.bak", "notes.txt"};
        for (const std::string& other : others) writeFile(fs::path(dir) / other, 1, now - std::chrono::hours(200));

        const ks::files::SessionSetPruneResult result =
            ks::files::pruneSessionLogs(dir, kCurrentSession, ks::files::SessionLogRetention{c.keptStarts, c.maxBytes});

        std::set<std::string> expected(others.begin(), others.end());
        std::set<std::string> keptSessions = c.kept;
        keptSessions.insert(kCurrentSession);
        for (const std::string& session : keptSessions) {
            for (const char* suffix : {".log", ".1.log", ".2.log"}) expected.insert("korvset-server-" + session + suffix);
        }
        for (const std::string& suffix : c.trimmedKeeps) expected.insert("korvset-server-" + c.trimmed + suffix);
        EXPECT_EQ(fileNames(dir), expected);
        const int trimmed = c.trimmed.empty() ? 0 : 1;
        EXPECT_EQ(result.setsRemoved, 5 - static_cast<int>(c.kept.size()) - trimmed);
        EXPECT_EQ(result.setsTrimmed, trimmed);
        EXPECT_EQ(result.filesRemoved, 3 * result.setsRemoved + 3 * trimmed - static_cast<int>(c.trimmedKeeps.size()));
        EXPECT_EQ(result.bytesRemoved + result.bytesKept, 7000u);
        EXPECT_EQ(korvtest::linesWith(log, "Old session logs deleted"), result.filesRemoved > 0 ? 1u : 0u);
        korvtest::finishTempDir(dir, ::testing::Test::HasFailure(), c.name);
    }
}

// One long show: its session rolled 20 times and is over the cap alone. The next start keeps the newest
// part of it within the cap (the log a user sends), rolled files in the order of their number where their
// times agree, and deletes the older session.
TEST(SessionFileRetention, ALongSessionKeepsItsNewestPartWithinTheCap) {
    const std::string dir = korvtest::makeSharedTempDir("korv-log-retention-long");
    ASSERT_FALSE(dir.empty());
    const auto now = fs::file_time_type::clock::now();
    writeSessionLogs(dir, "before", 300, now - std::chrono::hours(30));
    const fs::path logs(dir);
    writeFile(logs / "korvset-server-show.log", 100, now - std::chrono::hours(1));
    for (int k = 1; k <= 20; ++k) {
        writeFile(logs / ("korvset-server-show." + std::to_string(k) + ".log"), 100,
                  now - std::chrono::hours(k <= 12 ? 2 : 3));  // rolled in two bursts
    }

    const ks::files::SessionSetPruneResult result =
        ks::files::pruneSessionLogs(dir, kCurrentSession, ks::files::SessionLogRetention{5, 1050});

    std::set<std::string> expected = {"korvset-server-show.log"};
    for (int k = 1; k <= 9; ++k) expected.insert("korvset-server-show." + std::to_string(k) + ".log");
    EXPECT_EQ(fileNames(dir), expected);
    EXPECT_EQ(result.bytesKept, 1000u);
    EXPECT_EQ(result.setsTrimmed, 1);
    EXPECT_EQ(result.setsRemoved, 1);
    EXPECT_EQ(result.filesRemoved, 11 + 3);
    korvtest::finishTempDir(dir, ::testing::Test::HasFailure(), "long session");
}

TEST(SessionFileRetention, AMissingDirectoryIsNoError) {
    const ks::files::SessionSetPruneResult result = ks::files::pruneSessionLogs("/nonexistent/korv-logs", kCurrentSession);
    EXPECT_EQ(result.filesRemoved, 0);
}
