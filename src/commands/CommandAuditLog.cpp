/*
 * Writes audit entries as JSON lines through a single writer thread. write() formats the line,
 * admit() decides whether the bounded queue takes it, and run() pops lines one by one and passes
 * them to the sink with the mutex released. When lines have been dropped, admit() queues a marker
 * line as soon as there is room again, called either by the next write() or by the writer itself.
 * The destructor sets the stop flag and joins, and run() ends only once the queue is empty.
 */
#include "commands/CommandAuditLog.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"

std::filesystem::path CommandAuditLog::defaultPath() { return AppPaths::logs() / "commands.log"; }

// On failure sink_ stays empty, which is what write() tests to do nothing.
CommandAuditLog::CommandAuditLog(std::filesystem::path path) : stream_(path, std::ios::out | std::ios::app | std::ios::binary) {
    if (!stream_.is_open()) {
        NXLOG_WARNING().kv("path", path.string()).message("CommandAuditLog: failed to open log file");
        return;
    }
    sink_ = [this](std::string_view line) {
        stream_.write(line.data(), std::streamsize(line.size()));
        stream_.flush();
        if (stream_.fail() || stream_.bad()) {
            stream_.clear();  // the next entry is tried again
            return false;
        }
        return true;
    };
}

CommandAuditLog::CommandAuditLog(Sink sink) : sink_(std::move(sink)) {}

CommandAuditLog::~CommandAuditLog() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the writer cannot check its wait condition, miss the flag and
        // then sleep through the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    // The writer takes every queued line before it ends.
    if (writer_.joinable()) writer_.join();
}

std::string CommandAuditLog::formatLine(const Entry& entry) {
    // nlohmann::json keeps object members sorted by key: the line's order is the keys' lexicographic one.
    nlohmann::json line = nlohmann::json::object();
    line["command_id"] = entry.commandId;
    line["device_id"] = entry.deviceId;
    // A duration of zero and the empty optional texts leave their key out of the line; the other
    // keys are written even when empty.
    if (entry.durationMs > 0) line["duration_ms"] = entry.durationMs;
    if (!entry.errorMessage.empty()) line["error_message"] = entry.errorMessage;
    line["event"] = entry.event;
    if (!entry.property.empty()) line["property"] = entry.property;
    line["request_id"] = entry.requestId;
    line["result"] = entry.result;
    if (!entry.sessionId.empty()) line["session_id"] = entry.sessionId;
    line["ts"] = entry.ts;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Dropping starts when 8191 lines are queued (8191 + 2 > 8192) and ends once 4096 or fewer remain
// and the bytes are at half their bound too. The 2 reserves room for the marker as well as the
// caller's line.
bool CommandAuditLog::admit(std::size_t bytes) {
    if (dropping_) {
        // Back to half the bound before lines are taken again, so a disk that only just keeps up leaves
        // one marker, not one per line.
        if (queue_.size() > kMaxQueuedLines / 2 || queuedBytes_ > kMaxQueuedBytes / 2) return false;
        dropping_ = false;
    }
    if (queue_.size() + 2 > kMaxQueuedLines || queuedBytes_ + bytes > kMaxQueuedBytes) {
        dropping_ = true;
        return false;
    }
    if (dropped_.lines > 0) {
        Entry marker;
        marker.ts = dropped_.lastTs;
        marker.event = std::string(kDroppedEvent);
        marker.result = "dropped";
        marker.errorMessage = std::to_string(dropped_.lines) +
                              " lines dropped: the log could not write them in time (completed from " +
                              dropped_.firstTs + " to " + dropped_.lastTs + ")";
        std::string line = formatLine(marker);
        line += '\n';
        queuedBytes_ += line.size();
        queue_.push_back({std::move(line), std::string()});
        // Added up rather than assigned, because a second marker may be queued before the writer
        // has taken the first count.
        droppedToReport_ += dropped_.lines;
        dropped_ = {};
    }
    return true;
}

void CommandAuditLog::write(const Entry& entry) {
    if (!sink_) return;
    std::string line = formatLine(entry);
    line += '\n';
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (!admit(line.size())) {
            if (dropped_.lines++ == 0) dropped_.firstTs = entry.ts;
            dropped_.lastTs = entry.ts;
            return;
        }
        queuedBytes_ += line.size();
        queue_.push_back({std::move(line), entry.requestId});
        // Started under the mutex, so two threads writing the first lines cannot both create a
        // writer.
        if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void CommandAuditLog::drain() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void CommandAuditLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_) return;
            continue;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= next.line.size();
        // Dropped lines are told as soon as there is room, even when no request finishes after them.
        if (dropped_.lines > 0) admit(0);
        // Taken and zeroed under the mutex, so each count reaches the log in one warning only.
        const std::uint64_t reported = std::exchange(droppedToReport_, 0);
        // Set before the mutex is released: the queue may now be empty while the line is still on
        // its way to the sink, and drain() must not return yet.
        writing_ = true;
        lock.unlock();
        if (reported > 0) {
            NXLOG_WARNING()
                .kv("droppedLines", reported)
                .message("CommandAuditLog: lines dropped while the log could not keep up");
        }
        bool written = false;
        try {
            written = sink_(next.line);
        } catch (...) {
            written = false;
        }
        if (!written) {
            NXLOG_ERROR().requestId(next.requestId).message("CommandAuditLog: flush failed, entry may be lost");
        }
        lock.lock();
        writing_ = false;
        if (queue_.empty()) drained_.notify_all();
    }
}
