#pragma once
// tests/tools/gateway-recorder.py as a peer of the gateway device tests.
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "KaldorTestSupport.h"
#include "net/testbed/NetTestbed.h"

namespace kaldor_test {

// tests/tools/gateway-recorder.py on 127.0.0.1 (a port of its own choosing): serves the fixtures and
// logs every request as a JSON line, read with Python's own form and multipart parsers.
class GatewayRecorder {
public:
    // `dir` holds the log, the port file and the recorder's output.
    GatewayRecorder(const std::string& dir, const std::string& fixtures, const std::string& basePath = {},
                    const std::string& scenario = {})
        : log_(dir + "/requests.jsonl"), portFile_(dir + "/recorder.port") {
        std::vector<std::string> argv = {"python3", std::string(KORV_SOURCE_DIR) + "/tests/tools/gateway-recorder.py",
                                         "--log", log_, "--port-file", portFile_, "--fixtures", fixtures};
        if (!basePath.empty()) {
            argv.push_back("--base-path");
            argv.push_back(basePath);
        }
        if (!scenario.empty()) {
            argv.push_back("--scenario");
            argv.push_back(scenario);
        }
        const std::string output = dir + "/recorder.out";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> raw;
            for (auto& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        process_ = korvtest::Process(pid);
    }
    // The port once the recorder listens; 0 when it did not start.
    std::uint16_t waitForPort() {
        for (int i = 0; i < 2000; ++i) { // polled every 5 ms: 10 s for python to start on a busy machine
            const std::string text = readFile(portFile_);
            if (!text.empty())
                return static_cast<std::uint16_t>(std::stoi(text));
            if (!process_.running())
                return 0;
            ::usleep(5000);
        }
        return 0;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(log_));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::string log_;
    std::string portFile_;
    korvtest::Process process_;
};

} // namespace kaldor_test
