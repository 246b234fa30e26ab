// The network-set service's peer tests: tests/tools/controller-run --db --rig --set-requests in a test-bed
// namespace, one set request a line through a named pipe and its {"set": ...} answer read from the run's
// output; the database checked with sqlite3 and the revision recomputed by python3.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"

namespace setstest {

using korvtest::NetNamespace;
using korvtest::Process;
using korvtest::readText;
using korvtest::runCommand;
using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kSetTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";

class SetsPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kSetTools + "controller-run")) << "controller-run not built";
        dir = korvtest::makeSharedTempDir("sets-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
        fifo = dir + "/set-requests";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override {
        if (writer >= 0) ::close(writer);
        korvtest::finishTempDir(dir, HasFailure(), "network-set peers");
    }

    // controller-run over a fresh database of rig-1, reading set requests from the pipe until it is closed.
    Process startRun(const NetNamespace& ns, const std::string& interfaceName, int seconds,
                     const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {kSetTools + "controller-run", "--interface", interfaceName, "--seconds",
                                         std::to_string(seconds), "--output", dir + "/run.json", "--log-file",
                                         dir + "/run.log", "--db", dir + "/rideduvez.db", "--rig", "rig-1",
                                         "--set-requests", fifo, "--exit-when-done"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ns.spawn(argv, "", {}, dir + "/run.out");
    }

    // The values of the run's output lines {"<key>": value}, in order ("set": the answers to the requests,
    // "deviceOp": the finished device operations).
    std::vector<json> outputLines(const std::string& key) {
        std::vector<json> lines;
        const std::string head = "{\"" + key + "\"";
        std::istringstream in(readText(dir + "/run.out"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(head, 0) != 0) continue;
            json parsed = json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) lines.push_back(parsed[key]);
        }
        return lines;
    }
    std::vector<json> setLines() { return outputLines("set"); }

    // Sends one request and waits for its answer (null when none came in time).
    json request(const json& body, std::chrono::seconds timeout = 60s) {
        if (writer < 0) {
            // The run opens its end at start; a writer that finds no reader yet tries again.
            korvtest::waitFor([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s,
                              100ms);
            if (writer < 0) return nullptr;
        }
        const std::size_t before = setLines().size();
        const std::string line = body.dump() + "\n";
        if (::write(writer, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        json answer;
        korvtest::waitForRun(
            [&] {
                const auto lines = setLines();
                if (lines.size() <= before) return false;
                answer = lines[before];
                return true;
            },
            timeout);
        return answer;
    }
    void endRequests() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }

    std::string sqlite(const std::string& sql) {
        std::string out = runCommand({"sqlite3", "-batch", dir + "/rideduvez.db", sql}).output;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // The revision of the stored row, recomputed from its snapshot text and name.
    std::string pythonRevision(const std::string& setId) {
        std::string out =
            runCommand({"python3", KORV_SOURCE_DIR "/tests/sets/data/set_revision.py", dir + "/rideduvez.db", setId})
                .output;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string dir;
    std::string fifo;
    int writer = -1;
};

}  // namespace setstest
