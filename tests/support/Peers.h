#pragma once
// One rule for tests that need an outside peer (tshark, OLA, node and its npm packages, strace) or a
// privilege (root for network namespaces):
//   - under CI (environment CI set and not empty) or with KORV_REQUIRE_PEERS=1, a missing peer fails the
//     test with its reason;
//   - otherwise the test is skipped with that reason: a line "korv-skip: <test>: <reason>" goes to
//     standard output and, when KORV_SKIP_LOG names a file, "<test>: <reason>" is appended to it (`make
//     test` prints that file at its end and fails when it is not empty).
//
//   if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty())
//       KORV_NEEDS_PEER(reason);
//
// KORV_NEEDS_PEER returns from the calling function (like GTEST_SKIP and FAIL), so it belongs in a test
// body or a fixture's SetUp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

namespace korvtest {

inline bool peersRequired() {
    const char* ci = std::getenv("CI");
    const char* required = std::getenv("KORV_REQUIRE_PEERS");
    return (ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false") ||
           (required && std::string_view(required) == "1");
}

inline std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return "(outside a test)";
    return std::string(info->test_suite_name()) + "." + info->name();
}

inline void noteSkip(const std::string& reason) {
    const std::string line = currentTestName() + ": " + reason + "\n";
    std::cout << "korv-skip: " << line << std::flush;
    if (const char* log = std::getenv("KORV_SKIP_LOG"); log && *log) {
        // One short write on an O_APPEND descriptor: lines of test processes running side by side stay whole.
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
}

// True when `program` is an executable file in one of PATH's folders.
inline bool hasProgram(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
    }
    return false;
}

// "<program> is not installed" for the first of `programs` that PATH lacks, else empty.
inline std::string missingProgram(std::initializer_list<std::string_view> programs) {
    for (const std::string_view program : programs)
        if (!hasProgram(program)) return std::string(program) + " is not installed";
    return {};
}

// "root is needed to <what>" when the process is not root, else empty.
inline std::string missingRoot(std::string_view what) {
    if (::geteuid() == 0) return {};
    return "root is needed to " + std::string(what);
}

}  // namespace korvtest

#define KORV_NEEDS_PEER(reason)                                                     \
    do {                                                                            \
        const std::string korvPeerReason_ = (reason);                               \
        if (::korvtest::peersRequired()) FAIL() << "cannot run: " << korvPeerReason_; \
        ::korvtest::noteSkip(korvPeerReason_);                                      \
        GTEST_SKIP() << korvPeerReason_;                                            \
    } while (0)
