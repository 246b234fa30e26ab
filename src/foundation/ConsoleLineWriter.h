#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Whole lines to the console (a terminal, a pipe, a file) without ever waiting for whoever reads it.
//
// A console nobody reads fills up: a paused terminal, or the pipe of a desktop application that does not
// drain it. A log statement that waited for it would hold up the thread that logs, and with it requests,
// the shutdown and its watchdog. So a line is written only as far as the console takes it at once:
// - a line the console takes none of is dropped whole and counted; the first line written afterwards is
//   preceded by one line saying how many were dropped;
// - a line the console takes only in part is finished before anything else is written (later lines are
//   dropped until it is), so no line is ever torn or mixed with another.
//
// The descriptor's open file description may be shared with other processes (the terminal of the shell
// that started the server, the desktop application's pipe), so its flags are left alone. Pipes and
// terminals are written through a description of the writer's own, opened non-blocking on the same pipe
// or terminal; a socket with send(MSG_DONTWAIT); a regular file (which never waits for a reader) as it is.
// Where no description of its own can be had, only what poll() reports room for is written, at most a
// pipe buffer's worth at a time. A console whose reader has gone (POLLERR, POLLHUP) takes nothing, so no
// SIGPIPE comes of it.
//
// Threads: any thread; one mutex covers the write of a line and is never held while waiting.
namespace NXLogging {

class ConsoleLineWriter {
public:
    // `fd` is not owned and must stay open while the writer lives.
    explicit ConsoleLineWriter(int fd);
    ~ConsoleLineWriter();
    ConsoleLineWriter(const ConsoleLineWriter&) = delete;
    ConsoleLineWriter& operator=(const ConsoleLineWriter&) = delete;

    // Writes `line` (with its line end, as the caller made it) as described above. Never throws.
    void write(std::string_view line) noexcept;
    // Writes what the console now takes of a line taken in part; never waits.
    void flush() noexcept;

    // Lines dropped since construction, reported or not.
    std::uint64_t droppedLines() const;

    // The line written before the next line after `count` dropped lines.
    static std::string droppedNotice(std::uint64_t count);

    // The writer of standard output that every writer of console lines in the process shares (the console
    // log and the start-up banner), so that their lines never mix. Made on first use, never destroyed: a
    // thread may still log while the process exits.
    static ConsoleLineWriter& standardOutput();

private:
    // nonBlocking: a description of the writer's own, or a shared one that is non-blocking already.
    enum class Mode { file, socket, nonBlocking, pollFirst };

    // Bytes of `data` the console took now.
    std::size_t writeSome(std::string_view data);
    bool finishPending();

    int fd_;
    int privateFd_ = -1;
    Mode mode_ = Mode::file;
    // Guards `pending_`, `unreported_` and `dropped_`; covers one non-blocking write, never a wait.
    mutable std::mutex mutex_;
    std::string pending_;          // the rest of a line taken in part
    std::uint64_t unreported_ = 0; // dropped lines the notice has not told yet
    std::uint64_t dropped_ = 0;
};

} // namespace NXLogging
