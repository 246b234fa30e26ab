#include "commands/CommandAuditLog.h"

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"

std::filesystem::path CommandAuditLog::defaultPath() { return AppPaths::logs() / "commands.log"; }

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

void CommandAuditLog::write(const Entry& entry) {
    if (!sink_) return;
    std::string line = formatLine(entry);
    line += '\n';
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back({std::move(line), entry.requestId});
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
        writing_ = true;
        lock.unlock();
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
