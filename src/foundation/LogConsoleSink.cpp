/*
 * Sends each log record to a console writer as one piece of text, coloured by level when colour is
 * on. `log` converts the spdlog message, formats it, adds the escape sequences and makes a single
 * write call.
 */
#include "foundation/LogConsoleSink.h"

#include <string_view>

#include <unistd.h>

#include "foundation/CompactConsoleFormatter.h"
#include "foundation/ConsoleLineWriter.h"
#include "foundation/LogBackend.h"

namespace NXLogging {

namespace {

// An empty result means no colour, and `log` then leaves out the reset as well.
std::string_view colourFor(LogLevel level) {
    switch (level) {
    case LogLevel::fatal: return "\x1b[97m\x1b[41m";
    case LogLevel::error: return "\x1b[91m";
    case LogLevel::warning: return "\x1b[93m";
    case LogLevel::debug:
    case LogLevel::verbose: return "\x1b[96m";
    default: return {};
    }
}

// Ends the colours, then erases to the end of the row with the default background, so the red of a
// fatal line does not linger there.
constexpr std::string_view kReset = "\x1b[0m\x1b[0K";

} // namespace

LogConsoleSink::LogConsoleSink(std::FILE* out, std::optional<bool> colour)
    : ownWriter_(out == stdout ? nullptr : std::make_unique<ConsoleLineWriter>(::fileno(out))),
      writer_(ownWriter_ ? ownWriter_.get() : &ConsoleLineWriter::standardOutput()),
      colour_(colour ? *colour : ::isatty(::fileno(out)) == 1) {}

// Defined here because the unique_ptr needs the complete ConsoleLineWriter to delete it, and the
// header only declares that class.
LogConsoleSink::~LogConsoleSink() = default;

void LogConsoleSink::log(const spdlog::details::log_msg& message) {
    const LogRecord record = detail::toLogRecord(message);
    std::string text;
    try {
        const std::string line = CompactConsoleFormatter::format(record);
        if (colour_) {
            const std::string_view colour = colourFor(record.level);
            text.reserve(colour.size() + line.size() + kReset.size());
            text += colour;
            text += line;
            if (!colour.empty())
                text += kReset;
        } else {
            text = line;
        }
    } catch (...) {
        return; // out of memory: drop the console line
    }
    writer_->write(text);
}

void LogConsoleSink::flush() { writer_->flush(); }

} // namespace NXLogging
