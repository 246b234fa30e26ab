#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

// The permanent record of every finished device-write request: one compact JSON object per line,
// appended to `commands.log` in the logs folder of the writable root. Never rotated, trimmed or read
// back by the server.
//
// Threads: any. One mutex makes each line atomic against other writers; the JSON is built before it is
// taken, and nothing is called out while it is held (a leaf of the lock order).
class CommandAuditLog {
public:
    struct Entry {
        std::string ts;         // completion time, UTC "%Y-%m-%dT%H:%M:%SZ"
        std::string event;      // the request's activity code
        std::string result;
        std::string requestId;
        std::string commandId;
        std::string deviceId;
        std::string property;
        std::string sessionId;
        std::string errorMessage;
        int64_t durationMs = 0;
    };

    // AppPaths::logs() / "commands.log" (creates the logs folder).
    static std::filesystem::path defaultPath();

    // Opens `path` for appending, creating the file when missing. A file that cannot be opened logs one
    // warning; every later write then does nothing.
    explicit CommandAuditLog(std::filesystem::path path);
    CommandAuditLog(const CommandAuditLog&) = delete;
    CommandAuditLog& operator=(const CommandAuditLog&) = delete;

    // Appends one line and flushes it. Text that is not valid UTF-8 is written with U+FFFD in place of
    // the bad bytes, so the entry is never lost.
    void write(const Entry& entry);

    // The line write() appends, without its line feed.
    static std::string formatLine(const Entry& entry);

private:
    std::mutex mutex_;
    std::ofstream stream_;
};
