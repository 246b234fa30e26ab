#pragma once
// A child process run from a test (the durability child of tests/db/child/db_durability_child.cpp, or any
// program): started with posix_spawn, its standard output read for progress words or whole, killed with
// SIGKILL.
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DbTestSupport.h"

extern char** environ;

namespace dbtest {

// A running child with its standard output on a pipe.
class Child {
public:
#ifdef KORV_DB_DURABILITY_CHILD
    // Runs the durability child on `root` with the real init.sql, `migrations` and any further arguments.
    Child(const fs::path& root, const fs::path& migrations, const std::vector<std::string>& more = {})
        : Child(KORV_DB_DURABILITY_CHILD, durabilityArguments(root, migrations, more)) {}
#endif
    // Runs `program` (looked up on PATH unless it names a folder) with `arguments` after it.
    Child(const std::string& program, const std::vector<std::string>& arguments) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        started_ = std::chrono::steady_clock::now();
        const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Drains output until `marker` arrived (true) or the timeout passed or the child ended (false).
    bool waitFor(const std::string& marker, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!seen(marker)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(left)) {
                return seen(marker);
            }
        }
        return true;
    }
    // Drains output for `duration` (the child keeps running).
    void runFor(std::chrono::microseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                std::this_thread::sleep_until(until);
                break;
            }
            if (!pump(left)) {
                std::this_thread::sleep_until(until);
                break;
            }
        }
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (pump(std::chrono::milliseconds(0))) {
        }
    }

    // Drains output until the child closes it and reaps the child: true when that happened within `timeout`
    // (the child is killed otherwise).
    bool finish(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() > 0 && !pump(left)) {
                int status = 0;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return true;
            }
        }
        kill();
        return false;
    }

    bool seen(const std::string& marker) const { return markers_.contains(marker); }
    std::chrono::milliseconds at(const std::string& marker) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(markers_.at(marker) - started_);
    }
    const std::string& output() const { return output_; }

private:
    static std::vector<std::string> durabilityArguments(const fs::path& root, const fs::path& migrations,
                                                        const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {root.string(), initSql().string(), migrations.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    // Reads what is available within `timeout`; false at end of output.
    bool pump(std::chrono::milliseconds timeout) {
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        if (ready <= 0) {
            return ready == 0;
        }
        char buffer[256];
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count <= 0) {
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(count));
        std::size_t newline;
        while ((newline = output_.find('\n', consumed_)) != std::string::npos) {
            markers_.emplace(output_.substr(consumed_, newline - consumed_), std::chrono::steady_clock::now());
            consumed_ = newline + 1;
        }
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::string output_;
    std::size_t consumed_ = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> markers_;
};

} // namespace dbtest
