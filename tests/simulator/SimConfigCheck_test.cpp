// The sim-config-check tool over real files: the installed default and documents that fail.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "simulator/ResponderConfig.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(KORV_BINARY_DIR) + "/tests/tools/sim-config-check";

// An exit code of -1 means that the tool could not be started or did not exit normally, for
// example because a signal ended it.
struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Takes over the descriptor: reads until end of file or an error, then closes it. End of file
// comes only once every copy of the pipe's write end is closed, so this also waits for the tool to
// finish writing.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

ToolResult runTool(const std::string& file) {
    ToolResult result;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output and standard error become the write ends of the two pipes, and
    // the read ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {const_cast<char*>(kTool.c_str()), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv, environ);
    // The parent's own copies of the write ends are closed next, before draining; while they are
    // open, read would never report end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // Outputs are one line each: reading one pipe after the other cannot fill the other.
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class SimConfigCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
        // mkdtemp writes the final name over the X characters, so it needs a string that can be
        // changed.
        std::string pattern = (fs::temp_directory_path() / "korv-check-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(SimConfigCheck, InstalledDefault) {
    const std::string path = (dir_ / "sim.json").string();
    std::ostringstream errors;
    ASSERT_TRUE(ResponderConfig::installAndLoadPublicDefault(path, errors)) << errors.str();
    const auto result = runTool(path);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    // The first newline is also the last character, so the report is exactly one line. The check
    // above keeps size() - 1 from wrapping on empty output.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["uid_mode"], "persistent");
    EXPECT_EQ(report["root_uid"], "7FF7:10000001");
    ASSERT_EQ(report["ports"].size(), 4u);
    EXPECT_EQ(report["ports"][1]["universe"], 1);
    EXPECT_EQ(report["ports"][0]["fixtures"], nlohmann::json::parse(R"(["7FF7:20000000","7FF7:20000001","7FF7:20000002"])"));
    EXPECT_TRUE(report["ports"][2]["fixtures"].empty());
    EXPECT_EQ(report["ports"][3]["fixtures"].size(), 4u);
}

TEST_F(SimConfigCheck, FailuresPrintOneLine) {
    const std::string keyed = (dir_ / "keyed.json").string();
    // The same text goes into both key fields, a combination the tool must refuse. The temporary
    // stream closes at the end of its statement, so the file is complete before the tool reads it.
    const std::string secret(64, 'c');
    std::ofstream(keyed) << nlohmann::json{{"protocols", {{"signet", {{"enabled", true}}}}},
                                           {"device", {{"signet", {{"k0_hex", secret}, {"sender_key_hex", secret}}}}}}
                                .dump();
    const auto result = runTool(keyed);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "device.signet must contain K0 onboarding material or derived keys, not both\n");

    const std::string broken = (dir_ / "broken.json").string();
    std::ofstream(broken) << "{\"device\":";
    const auto parse = runTool(broken);
    EXPECT_EQ(parse.exitCode, 1);
    // The parser's wording is left open and only the line count is fixed, here and for the missing
    // file.
    EXPECT_EQ(std::count(parse.err.begin(), parse.err.end(), '\n'), 1);

    const auto missing = runTool((dir_ / "missing.json").string());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

    // Valid keys are never echoed either.
    std::ofstream(keyed, std::ios::trunc)
        << nlohmann::json{{"protocols", {{"signet", {{"enabled", true}}}}}, {"device", {{"signet", {{"k0_hex", secret}}}}}}
               .dump();
    const auto ok = runTool(keyed);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    // Only the K0 value is given this time, so the document is accepted, and the report must not
    // contain it.
    EXPECT_EQ(ok.out.find(secret), std::string::npos);
}
