#pragma once
// Starting the real programs from a test: a private temporary directory, a child process with its
// standard output and error in files, waiting with a deadline, and reading the JSON-lines log.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/Eventually.h"
#include "support/RawHttpClient.h"

extern char** environ;

namespace test {

#ifdef KORVSET_SERVER_PROGRAM
// The server program the program tests start (test_server defines where it is built).
inline const std::string kServer = KORVSET_SERVER_PROGRAM;
#endif

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a test waits for the server program to come up. An event wait: it costs nothing when the
// server is quick. The sanitizer build is a 400 MB executable with two million relocations that a busy
// 2-core machine loads in seconds, before the database set-up, so a start of 10 s is no fault.
inline constexpr auto kServerStartTimeout = 60s;
// The log line of a server that accepts connections: the HTTP server has bound its port. ("Serving until
// shutdown" comes before the HTTP server binds: a request sent on it may be refused.)
inline constexpr const char* kServerListening = "HTTP server listening";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korv-server-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A TCP port on 127.0.0.1 that was free a moment ago (for the listener of a program under test).
inline std::uint16_t freeTcpPort() { return korvtest::freeLoopbackPort(); }

// Exit status as a shell reports it: the exit code, or 128 + the signal that ended the process.
inline int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for a child process (ours, or one handed to us as subreaper) with a deadline.
inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decodeStatus(status);
        if (done < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

#ifdef KORVSET_SERVER_PROGRAM
// The server as a user installs it, in a program directory of its own (`bin`): the program hard-linked
// (copied across file systems), its korvset.json copied, the folders beside it linked, and data/ a folder
// of its own holding links to the built data folders, so that a test adds what it needs there (the
// gateway firmware catalogue in data/Firmwares) without touching the build tree. Returns the program.
inline fs::path makeServerProgramCopy(const fs::path& bin) {
    const fs::path server(kServer);
    fs::create_directories(bin / "data");
    std::error_code ec;
    fs::create_hard_link(server, bin / "korvset-server", ec);
    if (ec) fs::copy_file(server, bin / "korvset-server");
    for (const auto& entry : fs::directory_iterator(server.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name == "data") {
            for (const auto& inner : fs::directory_iterator(entry.path()))
                fs::create_directory_symlink(inner.path(), bin / "data" / inner.path().filename());
        } else if (entry.is_directory() && name != "CMakeFiles") {
            fs::create_directory_symlink(entry.path(), bin / name);
        } else if (name == "korvset.json") {
            fs::copy_file(entry.path(), bin / name);
        }
    }
    if (!fs::exists(bin / "korvset.json")) std::ofstream(bin / "korvset.json") << "{}";
    return bin / "korvset-server";
}
#endif

// One run of a program: started by the constructor, killed and reaped by the destructor at the latest.
// Standard output goes to <outputDir>/stdout.txt, or to `stdoutFd` when one is given (a pipe the test
// holds; the caller keeps and closes its own descriptor).
class ProgramRun {
public:
    ProgramRun(const std::vector<std::string>& args, const fs::path& outputDir,
               const std::map<std::string, std::string>& env = {}, const std::optional<fs::path>& cwd = {},
               int stdoutFd = -1)
        : stdoutPath_(outputDir / "stdout.txt"), stderrPath_(outputDir / "stderr.txt") {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramRun() {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status, or nothing when the program still runs after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (!exitStatus_) exitStatus_ = waitForExit(pid_, timeout);
        return exitStatus_;
    }

    std::string out() const { return readText(stdoutPath_); }
    std::string err() const { return readText(stderrPath_); }

private:
    pid_t pid_ = -1;
    fs::path stdoutPath_;
    fs::path stderrPath_;
    std::optional<int> exitStatus_;
};

// The lines of a JSON-lines log file (after the byte order mark), each parsed; a line that is not a
// JSON object becomes a JSON string holding the line, so that checks on it fail visibly.
inline std::vector<nlohmann::json> readJsonLines(const fs::path& path) {
    std::string text = readText(path);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        lines.push_back(value.is_object() ? value : nlohmann::json(line));
    }
    return lines;
}

inline bool hasMessage(const std::vector<nlohmann::json>& lines, const std::string& message) {
    for (const nlohmann::json& line : lines) {
        if (line.is_object() && line.value("message", "") == message) return true;
    }
    return false;
}

// Waits until the log holds a line with this message (each check reads and parses the whole log).
inline bool waitForLogMessage(const fs::path& path, const std::string& message, std::chrono::milliseconds timeout) {
    return korvtest::eventually([&] { return hasMessage(readJsonLines(path), message); }, timeout);
}

} // namespace test
