#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "foundation/LogBackend.h"

// Collects every line written through NXLogging while it lives: installs a logger of its own with one
// collecting sink, and drops it again on destruction.
class CapturedLog {
public:
    explicit CapturedLog(NXLogging::LogLevel level = NXLogging::LogLevel::verbose) : sink_(std::make_shared<Sink>()) {
        NXLogging::detail::installLogger({sink_}, level);
    }
    ~CapturedLog() { NXLogging::detail::removeLogger(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            lines_.emplace_back(message.payload.data(), message.payload.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
};

namespace korvtest {

// How many captured lines contain `text`.
inline std::size_t linesWith(const CapturedLog& log, const std::string& text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Whether any of `lines` contains `text`.
inline bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Whether any captured line contains `text`.
inline bool logged(const CapturedLog& log, const std::string& text) { return linesWith(log, text) > 0; }

} // namespace korvtest
