#include "foundation/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

extern char** environ;

namespace ks {

namespace process {

int spawnIsolated(const SpawnRequest& request, pid_t& pid) {
    std::vector<std::string> words = request.argv;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!request.outputFile.empty()) {
        // Console output may carry device data: only this user reads it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, request.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (request.outputDescriptor >= 0) {
        posix_spawn_file_actions_adddup2(&actions, request.outputDescriptor, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, request.outputDescriptor, STDERR_FILENO);
    }
    // None of this process's descriptors (listeners, the database, logs, sockets) reach the child, so a
    // child that outlives us never keeps our port or files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The spawning thread may block signals (a worker blocking SIGTERM); the child starts with none
    // blocked and the default action for the signals that stop it.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int error = posix_spawn(&pid, request.path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

} // namespace process

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kKillWaitMs = 2000;
constexpr auto kPollStep = std::chrono::milliseconds(25);

std::int64_t monotonicMs() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() / 1000; }

// Copies a child's output from the read end of its pipe into the log file, keeping the file within its
// bound: a write that would take it past the bound first moves the full file to "<file>.1". Each file
// begins with a whole line: a line that does not fit starts the next file, and the start of a line waits
// for its end (at most `holdMs`, then it is written as it stands) so that a line the pipe delivered in two
// reads is never split across two files.
class LogRelay {
public:
    // Takes both descriptors; the file is open for appending and `size` long.
    LogRelay(int pipeRead, int file, fs::path path, std::uint64_t size, std::uint64_t maxBytes, std::int64_t holdMs)
        : pipe_(pipeRead), file_(file), path_(std::move(path)), size_(size), max_(std::max<std::uint64_t>(maxBytes, 1)),
          holdMs_(std::max<std::int64_t>(holdMs, 0)) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        try {
            if (stop_ < 0)
                throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            if (stop_ >= 0)
                ::close(stop_);
            ::close(pipe_);
            ::close(file_);
            throw;
        }
    }
    ~LogRelay() { finish(); }
    LogRelay(const LogRelay&) = delete;
    LogRelay& operator=(const LogRelay&) = delete;

    // Copies what the pipe still holds and ends the thread; a descendant that still writes to the pipe
    // afterwards finds it closed.
    void finish() {
        if (!thread_.joinable())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        ::close(pipe_);
        if (file_ >= 0)
            ::close(file_);
    }

private:
    // A line longer than this is written in pieces.
    static constexpr std::size_t kLongestHeldLine = 64 * 1024;

    void run() {
        char buffer[64 * 1024];
        bool draining = false;
        // After the child has gone, a descendant that kept the pipe could write for ever: the drain
        // takes what the pipe held and a little more, never without end.
        std::size_t drainLeft = 4 * sizeof buffer;
        for (;;) {
            if (!draining) {
                pollfd waits[2] = {{pipe_, POLLIN, 0}, {stop_, POLLIN, 0}};
                int timeoutMs = -1;
                if (!held_.empty()) {
                    const std::int64_t left = heldSinceMs_ + holdMs_ - monotonicMs();
                    const std::int64_t longest = std::min<std::int64_t>(holdMs_, 3'600'000);
                    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, longest));
                }
                const int ready = ::poll(waits, 2, timeoutMs);
                if (ready < 0) {
                    if (errno == EINTR)
                        continue;
                    writeHeld();
                    return;
                }
                if (ready == 0) {
                    writeHeld();  // the rest of the line did not come: what there is goes out as it stands
                    continue;
                }
                if (waits[1].revents != 0) {
                    // The child has been reaped: what is left in the pipe is read without waiting.
                    draining = true;
                    ::fcntl(pipe_, F_SETFL, ::fcntl(pipe_, F_GETFL) | O_NONBLOCK);
                    continue;
                }
            }
            const ssize_t got = ::read(pipe_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                writeHeld();
                return;  // end of output, or nothing more to drain
            }
            take(buffer, static_cast<std::size_t>(got));
            if (draining) {
                if (static_cast<std::size_t>(got) >= drainLeft) {
                    writeHeld();
                    return;
                }
                drainLeft -= static_cast<std::size_t>(got);
            }
        }
    }

    // Writes the whole lines of what was read (after the held start of a line) and holds the rest.
    void take(const char* data, std::size_t length) {
        const auto lastEnd = std::string_view(data, length).rfind('\n');
        if (lastEnd == std::string_view::npos) {
            if (held_.empty())
                heldSinceMs_ = monotonicMs();
            held_.append(data, length);
        } else {
            if (held_.empty()) {
                append(data, lastEnd + 1);
            } else {
                held_.append(data, lastEnd + 1);
                append(held_.data(), held_.size());
                held_.clear();
            }
            if (lastEnd + 1 < length) {
                heldSinceMs_ = monotonicMs();
                held_.assign(data + lastEnd + 1, length - lastEnd - 1);
            }
        }
        if (held_.size() >= kLongestHeldLine)
            writeHeld();
    }

    void writeHeld() {
        if (held_.empty())
            return;
        append(held_.data(), held_.size());
        held_.clear();
    }

    void append(const char* data, std::size_t length) {
        while (length > 0 && file_ >= 0) {
            if (size_ >= max_)
                rotate();
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(max_ - size_, length));
            std::size_t take = room;
            if (room < length) {
                // What does not fit goes to the next file, from the start of a line where one fits here.
                const std::string_view fits(data, room);
                if (const auto end = fits.rfind('\n'); end != std::string_view::npos) {
                    take = end + 1;
                } else if (size_ > 0 && atLineStart_) {
                    rotate();  // the line starts the next file
                    continue;
                }
                // Else a line longer than a whole file, or the rest of one this file began: cut at the bound.
            }
            writeAll(data, take);
            size_ += take;
            atLineStart_ = data[take - 1] == '\n';
            data += take;
            length -= take;
            if (length > 0)
                size_ = max_;  // the rest starts the next file
        }
    }

    void writeAll(const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t put = ::write(file_, data, length);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return;  // a full disk loses output, never the child
            data += put;
            length -= static_cast<std::size_t>(put);
        }
    }

    // The fresh file takes the log's name in one step where the file system can exchange two names, so a
    // reader never finds the log missing; elsewhere the full one is renamed first.
    void rotate() {
        ::close(file_);
        fs::path older = path_;
        older += ".1";
        fs::path fresh = path_;
        fresh += ".new";
        std::error_code ec;
        file_ = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
        if (file_ >= 0 && ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
            fs::rename(fresh, older, ec);
        } else {
            if (file_ >= 0)
                ::close(file_);
            fs::remove(fresh, ec);
            fs::rename(path_, older, ec);
            file_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
        }
        size_ = 0;
        atLineStart_ = true;
    }

    int pipe_;
    int file_;
    int stop_ = -1;
    fs::path path_;
    std::uint64_t size_;
    std::uint64_t max_;
    std::int64_t holdMs_;
    bool atLineStart_ = true;  // the file ends with a whole line (or is empty)
    std::string held_;         // the start of a line whose end has not come yet
    std::int64_t heldSinceMs_ = 0;
    std::thread thread_;
};

class PosixChildProcess final : public IChildProcess {
public:
    PosixChildProcess(pid_t pid, std::unique_ptr<LogRelay> relay) : pid_(pid), relay_(std::move(relay)) {}
    ~PosixChildProcess() override {
        if (running_)
            terminate(2000);
        relay_.reset();
    }
    PosixChildProcess(const PosixChildProcess&) = delete;
    PosixChildProcess& operator=(const PosixChildProcess&) = delete;

    bool alive() override {
        if (!running_)
            return false;
        if (reapedNow())
            ended();
        return running_;
    }

    void terminate(std::int64_t timeoutMs) override {
        if (!running_)
            return;
        ::kill(pid_, SIGTERM);
        if (!waitUntil(monotonicMs() + std::max<std::int64_t>(timeoutMs, 0))) {
            ::kill(pid_, SIGKILL);
            if (!waitUntil(monotonicMs() + kKillWaitMs)) {
                NXLOG_ERROR().kv("pid", static_cast<std::int64_t>(pid_)).message(
                    "Child process did not exit after SIGKILL, abandoning it");
            }
        }
        ended();
    }

    std::int32_t pid() const override { return pid_; }

private:
    void ended() {
        running_ = false;
        if (relay_)
            relay_->finish();
    }

    // waitpid without waiting: true when the child is gone (reaped now, or not ours to wait for).
    bool reapedNow() {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        return result != 0;
    }

    // Checks at once, then every 25 ms until the deadline; true once the child is reaped.
    bool waitUntil(std::int64_t deadlineMs) {
        if (reapedNow())
            return true;
        while (monotonicMs() < deadlineMs) {
            std::this_thread::sleep_for(kPollStep);
            if (reapedNow())
                return true;
        }
        return false;
    }

    pid_t pid_;
    bool running_ = true;
    std::unique_ptr<LogRelay> relay_;
};

// Opens the log for appending (0600), first moving a file above the cap aside; its size in `size`.
int openLogFile(const fs::path& file, std::uint64_t maxBytes, std::uint64_t& size) {
    std::error_code ec;
    const auto existing = fs::file_size(file, ec);
    if (!ec && existing > maxBytes) {
        fs::path older = file;
        older += ".1";
        fs::rename(file, older, ec);
    }
    // Console output may carry device data: only this user reads it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat info {};
    size = fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return fd;
}

bool enterableDirectory(const std::string& directory) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(directory.c_str(), X_OK) == 0;
}

} // namespace

std::unique_ptr<IChildProcess> spawnChildProcess(const ChildProcessOptions& options) {
    if (options.program.empty())
        throw std::runtime_error("No binary given to spawn");
    std::error_code ec;
    if (!fs::exists(fs::path(options.program), ec) || ec)
        throw std::runtime_error("Executable does not exist: " + options.program);
    if (!options.workingDirectory.empty() && !enterableDirectory(options.workingDirectory))
        throw std::runtime_error("Unable to enter working directory " + options.workingDirectory);

    process::SpawnRequest request{options.program, {options.program}, options.workingDirectory, {}};
    request.argv.insert(request.argv.end(), options.arguments.begin(), options.arguments.end());
    int pipeEnds[2] = {-1, -1};
    int logFd = -1;
    fs::path log;
    std::uint64_t logSize = 0;
    if (!options.logFile.empty()) {
        log = options.logFile;
        if (log.is_relative() && !options.workingDirectory.empty())
            log = fs::path(options.workingDirectory) / log;
        if (log.has_parent_path())
            fs::create_directories(log.parent_path(), ec);  // the open decides
        logFd = openLogFile(log, options.logFileMaxBytes, logSize);
        if (logFd < 0)
            throw std::runtime_error("Unable to start " + options.program + ": " + std::strerror(errno));
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(logFd);
            throw std::runtime_error("Unable to start " + options.program + ": " + std::strerror(error));
        }
        request.outputDescriptor = pipeEnds[1];
    }
    pid_t pid = 0;
    const int error = process::spawnIsolated(request, pid);
    if (pipeEnds[1] >= 0)
        ::close(pipeEnds[1]);  // the child holds the write end now
    if (error != 0) {
        if (pipeEnds[0] >= 0) {
            ::close(pipeEnds[0]);
            ::close(logFd);
        }
        throw std::runtime_error("Unable to start " + options.program + ": " + std::strerror(error));
    }
    std::unique_ptr<LogRelay> relay;
    if (pipeEnds[0] >= 0) {
        try {
            relay = std::make_unique<LogRelay>(pipeEnds[0], logFd, log, logSize, options.logFileMaxBytes,
                                               options.partialLineHoldMs);
        } catch (const std::exception&) {
            PosixChildProcess orphan(pid, nullptr);  // terminated as it goes
            throw std::runtime_error("Unable to start " + options.program + ": no log relay");
        }
    }
    return std::make_unique<PosixChildProcess>(pid, std::move(relay));
}

} // namespace ks
