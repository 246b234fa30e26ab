#pragma once
// The durability child (tests/db/child/db_durability_child.cpp) run from a test: started with posix_spawn,
// its standard output read for progress words, killed with SIGKILL.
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
    // Runs the durability child on `root` with the real init.sql, `migrations` and any further arguments.
    Child(const fs::path& root, const fs::path& migrations, const std::vector<std::string>& more = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string program = KORV_DB_DURABILITY_CHILD;
        const std::string rootText = root.string();
        const std::string init = initSql().string();
        const std::string migrationsText = migrations.string();
        std::vector<std::string> arguments = {program, rootText, init, migrationsText};
        arguments.insert(arguments.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        started_ = std::chrono::steady_clock::now();
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        if (rc != 0) {
            ::close(fd_);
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

    bool seen(const std::string& marker) const { return markers_.contains(marker); }
    std::chrono::milliseconds at(const std::string& marker) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(markers_.at(marker) - started_);
    }
    const std::string& output() const { return output_; }

private:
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
