#pragma once
#include <chrono>
#include <string_view>

#include "foundation/NXLogging.h"

namespace NXLogging {

// One line as the sinks' formatters see it. Views only: valid for the duration of one sink call.
struct LogRecord {
    LogLevel level = LogLevel::info;
    std::chrono::system_clock::time_point time{};
    // The whole text, with its length: a zero byte inside does not end it.
    std::string_view text;
    // Function as the caller reported it (for plain lines the compiler's full signature); may be null.
    const char* function = nullptr;
    int line = 0;
    // True only for lines built by LogBuilder, which are complete JSON objects.
    bool structured = false;
};

// Level names shared by both formatters: "VERB", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", else "NONE".
const char* levelName(LogLevel level) noexcept;

} // namespace NXLogging
