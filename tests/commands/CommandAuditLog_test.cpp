/*
 * Checks the command audit log, from its exact line format to what it does when the disk fails or
 * stalls. The file tests write through a CommandAuditLog in an inner scope, let its destructor
 * run, and only then read the file back and hand it to a Python checker. The stall test replaces
 * the file with a sink callback blocked on a condition variable, which fills the queue on demand
 * and shows what is kept, dropped and reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "commands/CommandAuditLog.h"
#include "foundation/CapturedLog.h"

namespace {

// Owns a fresh directory and deletes it with its contents. Declare it before the log that writes
// there: locals are destroyed in reverse order, so the log goes first.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp fills in the X's in place, which needs a writable array and not a pointer to a
        // literal.
        char pattern[] = "/tmp/commands-audit-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Returns the status of std::system, which is 0 only when the shell ran and the script exited with
// 0, so a missing python3 fails the test too.
int checkJsonl(const std::filesystem::path& path) {
    const std::string command =
        std::string("python3 ") + KORV_SOURCE_DIR + "/tests/tools/check_jsonl.py " + path.string() + " 2>&1";
    return std::system(command.c_str());
}

CommandAuditLog::Entry entry(std::string requestId) {
    CommandAuditLog::Entry e;
    e.ts = "2026-12-17T12:00:00Z";
    e.event = "api.device.identify";
    e.result = "success";
    e.requestId = std::move(requestId);
    e.commandId = "c1";
    e.deviceId = "d1";
    return e;
}

}  // namespace

TEST(CommandAuditLog, AlwaysPresentMembersInKeyOrder) {
    CommandAuditLog::Entry e = entry("r1");
    EXPECT_EQ(CommandAuditLog::formatLine(e),
              R"({"command_id":"c1","device_id":"d1","event":"api.device.identify","request_id":"r1",)"
              R"("result":"success","ts":"2026-12-17T12:00:00Z"})");
    e.durationMs = -5;  // left out like 0
    e.property = "dmxAddress";
    e.sessionId = "s";
    e.errorMessage = "Niño \"x\"";
    e.requestId = "";
    // An empty request_id is still written, while the negative duration is left out. The ñ passes
    // through unchanged and the quotes are escaped.
    EXPECT_EQ(CommandAuditLog::formatLine(e),
              R"({"command_id":"c1","device_id":"d1","error_message":"Niño \"x\"","event":"api.device.identify",)"
              R"("property":"dmxAddress","request_id":"","result":"success","session_id":"s","ts":"2026-12-17T12:00:00Z"})");
    e.durationMs = 42;
    EXPECT_NE(CommandAuditLog::formatLine(e).find(R"("device_id":"d1","duration_ms":42,"error_message")"),
              std::string::npos);
}

TEST(CommandAuditLog, AppendsValidLinesEvenFromInvalidUtf8) {
    TempDir dir;
    const auto path = dir.path / "commands.log";
    {
        // The temporary stream closes at the end of this statement, so the earlier line is on disk
        // before the log opens the file.
        std::ofstream(path) << R"({"earlier":"entry"})" << '\n';
        CommandAuditLog log(path);
        log.write(entry("r1"));
        CommandAuditLog::Entry bad = entry("r2");
        bad.deviceId = "label \xC3(\xFF";  // invalid UTF-8 from a device label
        log.write(bad);
    }
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);  // appended, not truncated
    EXPECT_NE(lines[2].find("\"request_id\":\"r2\""), std::string::npos);
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_NE(lines[2].find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(checkJsonl(path), 0);
}

TEST(CommandAuditLog, UnopenableFileWarnsOnceAndWritesNothing) {
    CapturedLog captured;
    TempDir dir;
    CommandAuditLog log(dir.path / "missing" / "commands.log");
    log.write(entry("r"));
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CommandAuditLog: failed to open log file"), std::string::npos);
}

TEST(CommandAuditLog, TwoWritersNeverInterleave) {
    TempDir dir;
    const auto path = dir.path / "commands.log";
    {
        CommandAuditLog log(path);
        auto writer = [&](char tag) {
            for (int i = 0; i < 500; ++i) {
                CommandAuditLog::Entry e = entry(std::string(1, tag) + std::to_string(i));
                e.errorMessage = std::string(300, tag);  // long lines make a torn write likely
                log.write(e);
            }
        };
        std::thread a(writer, 'a'), b(writer, 'b');
        a.join();
        b.join();
    }
    // Two threads write 500 entries each. A lost or split line changes this count, and two lines
    // mixed into one should fail the JSON check below.
    EXPECT_EQ(readLines(path).size(), 1000u);
    EXPECT_EQ(checkJsonl(path), 0);
}

// A stalled disk: the sink holds the writer until released. Lines of requests that finish meanwhile are
// dropped once the queue is full (by lines or by bytes), and one line in their place says how many.
TEST(CommandAuditLog, AStalledDiskDropsLinesAndSaysHowMany) {
    struct Case {
        std::size_t messageBytes;
        std::size_t writes;
    };
    // A message of 64u << 10 bytes is 1 << 16 bytes, so kMaxQueuedBytes >> 16 is how many such
    // messages fit in the byte bound, and the case writes three times as many.
    const Case cases[] = {
        {0, 3 * CommandAuditLog::kMaxQueuedLines},                  // the line bound
        {64u << 10, 3 * (CommandAuditLog::kMaxQueuedBytes >> 16)},  // the byte bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageBytes);
        std::mutex mutex;
        std::condition_variable changed;
        bool stalled = true;
        std::vector<std::string> lines;
        CapturedLog captured;
        {
            // Blocks until stalled is cleared. If write waited for the sink, the loop below would
            // never reach the release and the test would hang.
            CommandAuditLog log([&](std::string_view line) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !stalled; });
                lines.emplace_back(line);
                return true;
            });
            for (std::size_t i = 0; i < c.writes; ++i) {
                CommandAuditLog::Entry e = entry("r" + std::to_string(i));
                e.ts = "ts" + std::to_string(i);
                e.errorMessage = std::string(c.messageBytes, 'x');
                log.write(e);
            }
            {
                std::lock_guard lock(mutex);
                stalled = false;
            }
            changed.notify_all();
            // The backlog has to be out before the next write, so that "after" finds room and is
            // not counted among the dropped lines.
            log.drain();
            log.write(entry("after"));
            log.drain();
        }
        ASSERT_GE(lines.size(), 3u);
        // The lines kept are the first ones, in order, within the bound (one more is with the sink).
        std::size_t kept = 0;
        std::size_t keptBytes = 0;
        // The closing quote is part of the match, so r1 does not match r10. The count stops at the
        // marker line, whose request id is empty.
        while (kept < lines.size() &&
               lines[kept].find("\"request_id\":\"r" + std::to_string(kept) + "\"") != std::string::npos) {
            keptBytes += lines[kept].size();
            ++kept;
        }
        EXPECT_LE(kept, CommandAuditLog::kMaxQueuedLines + 1);
        EXPECT_LE(keptBytes, CommandAuditLog::kMaxQueuedBytes + lines[0].size());
        ASSERT_EQ(lines.size(), kept + 2);
        // For example, 30 writes with 10 kept give 20 dropped, and the marker then spans ts10 to
        // ts29 and carries ts29 as its own time.
        const std::size_t dropped = c.writes - kept;
        ASSERT_GT(dropped, 0u);
        CommandAuditLog::Entry marker;
        marker.ts = "ts" + std::to_string(c.writes - 1);
        marker.event = std::string(CommandAuditLog::kDroppedEvent);
        marker.result = "dropped";
        marker.errorMessage = std::to_string(dropped) +
                              " lines dropped: the log could not write them in time (completed from ts" +
                              std::to_string(kept) + " to ts" + std::to_string(c.writes - 1) + ")";
        // The sink receives the line with its newline, which formatLine leaves off.
        EXPECT_EQ(lines[kept], CommandAuditLog::formatLine(marker) + "\n");
        EXPECT_NE(lines[kept + 1].find("\"request_id\":\"after\""), std::string::npos);
        const auto logged = captured.lines();
        const auto warnings = std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
            return l.find("CommandAuditLog: lines dropped") != std::string::npos;
        });
        EXPECT_EQ(warnings, 1);
        const auto counted = std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
            return l.find(std::to_string(dropped)) != std::string::npos &&
                   l.find("droppedLines") != std::string::npos;
        });
        EXPECT_EQ(counted, 1);
    }
}
