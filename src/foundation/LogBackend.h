#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

#include "foundation/LogRecord.h"
#include "foundation/NXLogging.h"

// The one spdlog logger behind NXLogging. Private to the logging files and their tests: nothing else
// includes spdlog.
//
// The logger is synchronous: a line is formatted and written by its sinks on the logging thread before
// the statement returns. Sinks hold their own mutexes; the logger pointer is swapped atomically, so
// installLogger/removeLogger are safe against concurrent logging (a line in flight finishes on the old
// sinks).

namespace NXLogging::detail {

// Installs a logger with these sinks, in this order, and `level` as the lowest level written.
void installLogger(std::vector<spdlog::sink_ptr> sinks, LogLevel level);
// Sets the lowest level written of the installed logger; nothing when none is installed.
void setLoggerLevel(LogLevel level);
// Drops the logger: every later line is discarded until the next installLogger.
void removeLogger();

// Hands one text to the logger. `structured` marks a line built by LogBuilder: the file sink writes
// those unchanged and wraps every other text.
void writeToLogger(LogLevel level, std::string_view text, bool structured, const char* file,
                   const char* function, int line);

// The record a sink sees for a spdlog message.
LogRecord toLogRecord(const spdlog::details::log_msg& message);

} // namespace NXLogging::detail
