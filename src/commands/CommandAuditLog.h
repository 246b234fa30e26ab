#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The permanent record of every finished device-write request: one compact JSON object per line,
// appended to `commands.log` in the logs folder of the writable root. Never rotated, trimmed or read
// back by the server.
//
// Writing is handed to the log's own writer thread: write() builds the line and queues it, so a caller
// that holds the tick lock never waits for the disk. Lines reach the file in the order write() was
// called; drain() waits until every queued line is written, and the destructor drains before it stops.
//
// Threads: any. One mutex guards the queue; the JSON is built before it is taken, and nothing is called
// out while it is held (a leaf of the lock order). The sink runs on the writer thread only.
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

    // Appends one line (with its line feed) where the log keeps them; false when it may be lost.
    using Sink = std::function<bool(std::string_view line)>;

    // AppPaths::logs() / "commands.log" (creates the logs folder).
    static std::filesystem::path defaultPath();

    // Opens `path` for appending, creating the file when missing. A file that cannot be opened logs one
    // warning; every later write then does nothing.
    explicit CommandAuditLog(std::filesystem::path path);
    // Lines go to `sink` instead of a file (tools and tests).
    explicit CommandAuditLog(Sink sink);
    ~CommandAuditLog();
    CommandAuditLog(const CommandAuditLog&) = delete;
    CommandAuditLog& operator=(const CommandAuditLog&) = delete;

    // Queues one line for the writer, which appends and flushes it. Text that is not valid UTF-8 is
    // written with U+FFFD in place of the bad bytes, so the entry is never lost. Never waits for the sink.
    void write(const Entry& entry);

    // Returns once every line queued before the call has been handed to the sink.
    void drain();

    // The line write() appends, without its line feed.
    static std::string formatLine(const Entry& entry);

private:
    struct Queued {
        std::string line;
        std::string requestId;
    };
    void run();

    std::ofstream stream_;
    Sink sink_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Queued> queue_;
    bool writing_ = false;  // the writer holds a line taken off the queue
    bool stopping_ = false;
    std::thread writer_;  // started with the first line
};
