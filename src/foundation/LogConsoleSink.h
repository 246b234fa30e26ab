#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/sinks/sink.h>

// The console view of the log: each record as CompactConsoleFormatter shows it, on standard output.
// When the stream is a terminal the line is coloured by level (fatal white on red, error red, warning
// yellow, debug and verbose cyan, info plain) and followed by the reset sequence.
//
// The line goes out through a ConsoleLineWriter, never waiting for the console: a line a full console
// cannot take is dropped and counted, and the count is told once the console takes lines again. The
// stream's own buffer is not used.
//
// Threads: any thread. The line is formatted outside any lock; colour, line and reset are handed to the
// writer as one unit, written under its mutex.
namespace NXLogging {

class ConsoleLineWriter;

class LogConsoleSink final : public spdlog::sinks::sink {
public:
    // `out` is not owned and must outlive the sink; standard output shares the process's writer of it
    // (ConsoleLineWriter::standardOutput). Without `colour` it is used when `out` is a terminal.
    explicit LogConsoleSink(std::FILE* out = stdout, std::optional<bool> colour = std::nullopt);
    ~LogConsoleSink() override;

    void log(const spdlog::details::log_msg& message) override;
    void flush() override;
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::unique_ptr<ConsoleLineWriter> ownWriter_; // for a stream other than standard output
    ConsoleLineWriter* writer_;
    bool colour_;
};

} // namespace NXLogging
