#include "foundation/LogFileSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/JsonLineFormatter.h"
#include "foundation/LogBackend.h"

namespace NXLogging {

LogFileSink::LogFileSink(std::string path, std::uint64_t maxFileSize, int maxFiles)
    : path_(std::move(path)),
      maxFileSize_(maxFileSize < kMinimumFileSize ? kMinimumFileSize : maxFileSize),
      maxFiles_(maxFiles) {
    buffer_.reserve(1024);
}

LogFileSink::~LogFileSink() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string LogFileSink::rolledPath(const std::string& path, int k) {
    if (k == 0)
        return path;
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    const std::string number = "." + std::to_string(k);
    if (dot == std::string::npos || dot < nameStart)
        return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

std::vector<std::string> LogFileSink::rolledFilesOldestFirst(const std::string& path) {
    // The sink keeps at most maxFiles; the bound only guards against a directory filled by hand.
    constexpr int kMostRolledFiles = 1000;
    std::vector<std::string> files;
    for (int k = 1; k <= kMostRolledFiles; ++k) {
        std::string rolled = rolledPath(path, k);
        struct stat info {};
        if (::stat(rolled.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            break;
        files.push_back(std::move(rolled));
    }
    std::reverse(files.begin(), files.end());
    return files;
}

bool LogFileSink::open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return false;
    struct stat info {};
    // No byte order mark: each line is a JSON text, and JSON has none.
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return true;
}

void LogFileSink::roll() {
    ::close(fd_);
    fd_ = -1;
    // Failures here only lose old files; the new active file is opened regardless.
    ::unlink(rolledPath(path_, maxFiles_ - 1).c_str());
    for (int n = maxFiles_ - 2; n >= 0; --n)
        ::rename(rolledPath(path_, n).c_str(), rolledPath(path_, n + 1).c_str());
    open();
}

void LogFileSink::writeAll(const char* data, std::size_t length) {
    // One write() per line; the loop only continues after an interruption or a short write (a full
    // disk), so that a line is never left torn when the rest can still be written.
    while (length > 0) {
        const ssize_t written = ::write(fd_, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        size_ += static_cast<std::uint64_t>(written);
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& message) {
    if (!openAttempted_) {
        openAttempted_ = true;
        open(); // the first line goes to the file as found, however large
    } else if (fd_ >= 0 && size_ > maxFileSize_ && maxFiles_ > 0) {
        roll();
    }
    if (fd_ < 0)
        return;
    buffer_.clear();
    try {
        JsonLineFormatter::formatInto(detail::toLogRecord(message), buffer_);
    } catch (...) {
        return; // out of memory: drop the line rather than throw into the caller's log statement
    }
    writeAll(buffer_.data(), buffer_.size());
}

} // namespace NXLogging
