#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

// The rolling JSON-lines log file.
//
// - The file is opened on the first line (created with mode 0644, appended to). A new or empty file
//   starts with the UTF-8 byte order mark EF BB BF; an existing non-empty file gets no second one.
// - Each line is written with one write() and no buffering, so it reaches the operating system before
//   the log statement returns (a line logged just before _Exit is in the file).
// - Before a line, if the file is already larger than maxFileSize, the files are rolled: name.log is the
//   active file, name.1.log … name.(maxFiles-1).log the older ones; the oldest is deleted. A file may
//   therefore pass the limit by one line, and a line is never split between two files.
// - If the file cannot be opened, nothing more is written to it for the life of the sink.
// - It never throws.
//
// Threads: any thread; the sink's mutex (spdlog's base_sink) covers the roll check, the formatting and
// the write of one line, so lines never interleave.
namespace NXLogging {

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::uint64_t kMinimumFileSize = 1000; // smaller limits behave as this one

    // maxFileSize is clamped to kMinimumFileSize; maxFiles counts the active file (1: the file is
    // started anew when full).
    LogFileSink(std::string path, std::uint64_t maxFileSize, int maxFiles);
    ~LogFileSink() override;

    // Number k of a rolled file: ".k" inserted before the extension of the file name (k = 0 is `path`);
    // a name without extension gets ".k" appended. Dots in directory names are left alone.
    static std::string rolledPath(const std::string& path, int k);
    // The rolled files of `path` that exist, oldest first (name.1.log is the newest), ending before the
    // first number that is missing; the active file itself is not listed.
    static std::vector<std::string> rolledFilesOldestFirst(const std::string& path);

    const std::string& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    bool open();
    void roll();
    void writeAll(const char* data, std::size_t length);

    std::string path_;
    std::uint64_t maxFileSize_;
    int maxFiles_;
    int fd_ = -1;
    bool openAttempted_ = false;
    std::uint64_t size_ = 0;
    std::string buffer_;
};

} // namespace NXLogging
