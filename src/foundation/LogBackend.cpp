#include "foundation/LogBackend.h"

#include "foundation/WarningThrottle.h"

#include <atomic>

#include <spdlog/logger.h>

namespace NXLogging::detail {

namespace {

// The file name a structured line carries into spdlog. Compared by address: no caller's __FILE__ can
// equal it, so a plain line can never pass for a structured one.
constexpr char kStructuredLineMark[] = "<korvset-structured-line>";

std::atomic<std::shared_ptr<spdlog::logger>>& loggerSlot() {
    static std::atomic<std::shared_ptr<spdlog::logger>> slot;
    return slot;
}

spdlog::level::level_enum toSpdlogLevel(LogLevel level) {
    // spdlog's levels trace … off are numbered like ours, verbose … none.
    return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

} // namespace

void installLogger(std::vector<spdlog::sink_ptr> sinks, LogLevel level) {
    auto logger = std::make_shared<spdlog::logger>("korvset", sinks.begin(), sinks.end());
    logger->set_level(toSpdlogLevel(level));
    logger->flush_on(spdlog::level::off);
    loggerSlot().store(std::move(logger));
    minimumLevel.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
    TrafficLog::forgetAll();  // new sinks hear the first line of every traffic warning
}

void setLoggerLevel(LogLevel level) {
    const std::shared_ptr<spdlog::logger> logger = loggerSlot().load();
    if (!logger)
        return;
    logger->set_level(toSpdlogLevel(level));
    minimumLevel.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
}

void removeLogger() {
    minimumLevel.store(static_cast<std::int32_t>(LogLevel::none), std::memory_order_relaxed);
    loggerSlot().store(nullptr);
}

void writeToLogger(LogLevel level, std::string_view text, bool structured, const char* file,
                   const char* function, int line) {
    if (!isEnabled(level))
        return;
    const std::shared_ptr<spdlog::logger> logger = loggerSlot().load();
    if (!logger)
        return;
    const spdlog::source_loc where{structured ? kStructuredLineMark : (file ? file : ""), line,
                                   function ? function : ""};
    logger->log(where, toSpdlogLevel(level), spdlog::string_view_t(text.data(), text.size()));
}

LogRecord toLogRecord(const spdlog::details::log_msg& message) {
    LogRecord record;
    const int level = static_cast<int>(message.level);
    record.level = (level >= 0 && level <= static_cast<int>(LogLevel::none)) ? static_cast<LogLevel>(level)
                                                                              : LogLevel::none;
    record.time = message.time;
    record.text = std::string_view(message.payload.data(), message.payload.size());
    record.function = message.source.funcname;
    record.line = message.source.line;
    record.structured = message.source.filename == kStructuredLineMark;
    return record;
}

} // namespace NXLogging::detail
