// Small helpers of the tests that run programs: a scratch directory the programs share, read a file a
// program wrote, and wait for a condition (test pacing only: the wall clock, polled).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace korvtest {

// A new directory "/tmp/<prefix>-XXXXXX" every user may write to (peers such as olad run unprivileged);
// empty when it cannot be made.
inline std::string makeSharedTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    std::filesystem::permissions(pattern, std::filesystem::perms::all);
    return pattern;
}

// A new private directory (0700) "<temp>/<prefix>-XXXXXX", removed with everything in it when the object
// goes; an empty path when it cannot be made.
class PrivateTempDir {
public:
    explicit PrivateTempDir(const std::string& prefix = "korv-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateTempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The end of a test's directory: removed after a pass; kept, and named on stderr as `what`'s, after a failure.
inline void finishTempDir(const std::string& dir, bool failed, const std::string& what) {
    if (dir.empty()) return;
    if (failed) std::cerr << what << ": files kept in " << dir << "\n";
    else std::filesystem::remove_all(dir);
}

// The whole file; empty when it cannot be opened.
inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a shell command writes to its standard output; empty when it cannot be started.
inline std::string shellOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

// True as soon as the condition holds, checked every `poll`; false if it still fails at the deadline.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

} // namespace korvtest
