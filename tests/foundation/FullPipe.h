#pragma once
// A pipe that nobody reads, filled to the brim: the console of a program whose reader has stopped (a
// paused terminal, a desktop application that does not drain the pipe). The write end stays blocking, as
// such a console is; the test reads the pipe when it chooses.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace korvtest {

class FullPipe {
public:
    FullPipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        // Filled through the test's own non-blocking moment, then set blocking again: the writer under
        // test finds a blocking description with no room.
        ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
        const std::string page(4096, 'x');
        for (ssize_t n; (n = ::write(fds_[1], page.data(), page.size())) > 0;) filled_ += static_cast<std::size_t>(n);
        ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) & ~O_NONBLOCK);
        ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    }
    ~FullPipe() {
        closeWriteEnd();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    bool ok() const { return fds_[0] >= 0 && filled_ > 0; }
    int writeEnd() const { return fds_[1]; }
    void closeWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

    // Reads up to `limit` bytes that are there now, the filling first (dropped: read() returns only what
    // came after it).
    void readAvailable(std::size_t limit = static_cast<std::size_t>(-1)) {
        char buffer[65536];
        while (limit > 0) {
            const ssize_t n = ::read(fds_[0], buffer, std::min(sizeof buffer, limit));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            limit -= static_cast<std::size_t>(n);
            std::size_t from = 0;
            if (skip_ < filled_) {
                from = std::min(filled_ - skip_, static_cast<std::size_t>(n));
                skip_ += from;
            }
            read_.append(buffer + from, static_cast<std::size_t>(n) - from);
        }
    }

    // What was read after the filling.
    const std::string& read() const { return read_; }

private:
    int fds_[2] = {-1, -1};
    std::size_t filled_ = 0;
    std::size_t skip_ = 0;
    std::string read_;
};

} // namespace korvtest
