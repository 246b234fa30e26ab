#include "foundation/ConsoleLineWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NXLogging {

ConsoleLineWriter::ConsoleLineWriter(int fd) : fd_(fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
        mode_ = Mode::file; // a closed descriptor fails every write: each line is dropped
        return;
    }
    if (S_ISSOCK(info.st_mode)) {
        mode_ = Mode::socket;
        return;
    }
    // A new open file description of the same pipe or terminal: O_NONBLOCK on it changes nothing for the
    // other writers of the shared one.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    privateFd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (privateFd_ >= 0) {
        mode_ = Mode::nonBlocking;
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    mode_ = flags >= 0 && (flags & O_NONBLOCK) != 0 ? Mode::nonBlocking : Mode::pollFirst;
}

ConsoleLineWriter::~ConsoleLineWriter() {
    if (privateFd_ >= 0)
        ::close(privateFd_);
}

ConsoleLineWriter& ConsoleLineWriter::standardOutput() {
    static ConsoleLineWriter* const writer = new ConsoleLineWriter(STDOUT_FILENO);
    return *writer;
}

std::string ConsoleLineWriter::droppedNotice(std::uint64_t count) {
    return "--- " + std::to_string(count) + (count == 1 ? " console line" : " console lines") +
           " dropped: the console was not read ---\n";
}

std::size_t ConsoleLineWriter::writeSome(std::string_view data) {
    std::size_t total = 0;
    if (mode_ == Mode::file) {
        while (total < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + total, data.size() - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        return total;
    }
    const int fd = privateFd_ >= 0 ? privateFd_ : fd_;
    while (total < data.size()) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (ready.revents & POLLOUT) == 0)
            break;
        std::size_t chunk = data.size() - total;
        // A blocking description that polls writable takes a pipe buffer's worth without waiting.
        if (mode_ == Mode::pollFirst)
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        const ssize_t n = mode_ == Mode::socket
                              ? ::send(fd, data.data() + total, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd, data.data() + total, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EAGAIN: full; anything else: the console is gone
        total += static_cast<std::size_t>(n);
    }
    return total;
}

bool ConsoleLineWriter::finishPending() {
    if (pending_.empty())
        return true;
    pending_.erase(0, writeSome(pending_));
    return pending_.empty();
}

void ConsoleLineWriter::write(std::string_view line) noexcept {
    if (line.empty())
        return;
    std::lock_guard lock(mutex_);
    try {
        if (!finishPending()) {
            ++dropped_;
            ++unreported_;
            return;
        }
        std::string withNotice;
        std::string_view text = line;
        if (unreported_ > 0) {
            // One write for both: the notice never stands without the line that ends the gap.
            withNotice = droppedNotice(unreported_);
            withNotice += line;
            text = withNotice;
        }
        const std::size_t written = writeSome(text);
        if (written == 0) {
            ++dropped_;
            ++unreported_;
            return;
        }
        unreported_ = 0;
        if (written < text.size())
            pending_.assign(text.substr(written));
    } catch (...) {
        ++dropped_; // out of memory for the notice or the rest of the line
        ++unreported_;
    }
}

void ConsoleLineWriter::flush() noexcept {
    std::lock_guard lock(mutex_);
    finishPending();
}

std::uint64_t ConsoleLineWriter::droppedLines() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace NXLogging
