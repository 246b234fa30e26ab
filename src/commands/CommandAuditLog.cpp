#include "commands/CommandAuditLog.h"

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"

std::filesystem::path CommandAuditLog::defaultPath() { return AppPaths::logs() / "commands.log"; }

CommandAuditLog::CommandAuditLog(std::filesystem::path path) : stream_(path, std::ios::out | std::ios::app | std::ios::binary) {
    if (!stream_.is_open()) {
        NXLOG_WARNING().kv("path", path.string()).message("CommandAuditLog: failed to open log file");
    }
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
    if (!stream_.is_open()) return;
    std::string line = formatLine(entry);
    line += '\n';
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        stream_.write(line.data(), std::streamsize(line.size()));
        stream_.flush();
        if (stream_.fail() || stream_.bad()) {
            failed = true;
            stream_.clear();  // the next entry is tried again
        }
    }
    if (failed) {
        NXLOG_ERROR().requestId(entry.requestId).message("CommandAuditLog: flush failed, entry may be lost");
    }
}
