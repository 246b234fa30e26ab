#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ks {

// Keeps a body that fails on every pass from flooding the log: the first failure is logged at once, later
// ones at most once per interval (60 s by default) with the number of failed passes whose line was
// suppressed since the last one. `line` is the log message; `task`, when not empty, is logged beside it.
// Not synchronised: one thread (the loop that runs the body) owns it. `now` is a monotonic reading of the
// process time source.
class TickErrorLog {
public:
    explicit TickErrorLog(std::string line = "Error in controller tick", std::string task = {},
                          std::chrono::microseconds interval = std::chrono::seconds(60))
        : line_(std::move(line)), task_(std::move(task)), interval_(interval) {}
    // True when the line was written.
    bool report(const std::string& errorText, std::chrono::microseconds now);
    std::uint64_t suppressed() const { return suppressed_; }

private:
    std::string line_;
    std::string task_;
    std::chrono::microseconds interval_;
    std::optional<std::chrono::microseconds> lastLogged_;
    std::uint64_t suppressed_ = 0;
};

} // namespace ks
