// dumpcap as the recording side of a peer test: started inside a test-bed namespace, and ready once its
// capture file exists with its header; stopped once it has written what it received.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/testbed/NetTestbed.h"
#include "support/FilesAndWaits.h"

namespace korvtest {

// dumpcap on `interfaceName` inside `ns`, writing `file` (its own messages to `log`). Expects (10 s at
// most) the capture file to appear before it returns, so nothing sent afterwards is missed.
inline Process startCapture(const NetNamespace& ns, const std::string& interfaceName, const std::string& file,
                            const std::string& log) {
    Process dumpcap = ns.spawn({"dumpcap", "-q", "-i", interfaceName, "-w", file}, "", {}, log);
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; },
                        std::chrono::seconds(10)))
        << readText(log);
    return dumpcap;
}

// Ends dumpcap once it has written what reached it: dumpcap flushes its file every 100 ms while packets
// come, so a file that has not grown for half a second holds every frame sent before the call (30 s at
// most, for a link that never goes quiet).
inline void stopCapture(Process& dumpcap, const std::string& file) {
    const auto sizeNow = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto size = sizeNow();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(500) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (const auto now = sizeNow(); now != size) {
            size = now;
            quietSince = std::chrono::steady_clock::now();
        }
    }
    dumpcap.terminate();
}

// tshark's answer for a capture file (its own notices on standard error left out); `arguments` is shell
// text, so display filters go in single quotes.
inline std::string tsharkOutput(const std::string& capture, const std::string& arguments) {
    return runCommand({"sh", "-c", "tshark -r '" + capture + "' " + arguments + " 2>/dev/null"}).output;
}

}  // namespace korvtest
