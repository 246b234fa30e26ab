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
// The queue is bounded (kMaxQueuedLines lines, kMaxQueuedBytes bytes of text): when the disk stalls, the
// lines of requests that finish meanwhile are dropped, not held, until the queue is back to half its
// bound. The writer then writes, in their place, one line of event "audit_lines_dropped" whose
// "error_message" says how many lines were dropped and the completion times of the first and the last,
// and logs the same once as a warning. The one source of lines (the update tracker, one line per finished
// request) has the whole queue; a line leaves it when the sink took it.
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

    // The queue's bound: lines, and bytes of their text.
    static constexpr std::size_t kMaxQueuedLines = 8192;
    static constexpr std::size_t kMaxQueuedBytes = 8u << 20;
    // The "event" of the line that stands for dropped lines.
    static constexpr std::string_view kDroppedEvent = "audit_lines_dropped";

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
    // Call with mutex_ held: whether `bytes` more fit, counting the dropping state's hysteresis; once
    // lines fit again after a drop, the dropped lines' marker is queued first.
    bool admit(std::size_t bytes);

    // Lines dropped since the last marker, with the completion times of the first and the last.
    struct Dropped {
        std::uint64_t lines = 0;
        std::string firstTs;
        std::string lastTs;
    };

    std::ofstream stream_;
    Sink sink_;
    // Guards the queue and the drop count; a leaf: the line is built before it is taken and nothing is
    // called while it is held.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Queued> queue_;
    std::size_t queuedBytes_ = 0;
    Dropped dropped_;
    bool dropping_ = false;  // the queue filled; lines are dropped until it is back to half its bound
    std::uint64_t droppedToReport_ = 0;  // lines of the marker just queued, for the writer's warning
    bool writing_ = false;  // the writer holds a line taken off the queue
    bool stopping_ = false;
    std::thread writer_;  // started with the first line
};
