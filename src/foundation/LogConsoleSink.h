#pragma once
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/sinks/sink.h>

// The console view of the log: each record as CompactConsoleFormatter shows it, on standard output.
// When the stream is a terminal the line is coloured by level (fatal white on red, error red, warning
// yellow, debug and verbose cyan, info plain) and followed by the reset sequence.
//
// Threads: any thread. The line is formatted outside the sink's mutex; colour, line, reset and flush are
// written under it as one unit.
namespace NXLogging {

class LogConsoleSink final : public spdlog::sinks::sink {
public:
    // `out` is not owned and must outlive the sink. Without `colour` it is used when `out` is a terminal.
    explicit LogConsoleSink(std::FILE* out = stdout, std::optional<bool> colour = std::nullopt);

    void log(const spdlog::details::log_msg& message) override;
    void flush() override;
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::FILE* out_;
    bool colour_;
    std::mutex mutex_;
};

} // namespace NXLogging
