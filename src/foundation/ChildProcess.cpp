#include "foundation/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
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

class PosixChildProcess final : public IChildProcess {
public:
    explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
    ~PosixChildProcess() override {
        if (running_)
            terminate(2000);
    }
    PosixChildProcess(const PosixChildProcess&) = delete;
    PosixChildProcess& operator=(const PosixChildProcess&) = delete;

    bool alive() override {
        if (!running_)
            return false;
        if (reapedNow())
            running_ = false;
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
        running_ = false;
    }

    std::int32_t pid() const override { return pid_; }

private:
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
};

// Moves a log file above the cap aside so that the console log of a long-lived installation stays bounded.
void rotateLogFile(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size <= kChildLogRotateBytes)
        return;
    fs::path older = file;
    older += ".1";
    fs::rename(file, older, ec);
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
    if (!options.logFile.empty()) {
        const fs::path log(options.logFile);
        if (log.has_parent_path())
            fs::create_directories(log.parent_path(), ec);  // the child's open decides
        rotateLogFile(log);
    }
    if (!options.workingDirectory.empty() && !enterableDirectory(options.workingDirectory))
        throw std::runtime_error("Unable to enter working directory " + options.workingDirectory);

    process::SpawnRequest request{options.program, {options.program}, options.workingDirectory, options.logFile};
    request.argv.insert(request.argv.end(), options.arguments.begin(), options.arguments.end());
    pid_t pid = 0;
    if (const int error = process::spawnIsolated(request, pid); error != 0)
        throw std::runtime_error("Unable to start " + options.program + ": " + std::strerror(error));
    return std::make_unique<PosixChildProcess>(pid);
}

} // namespace ks
