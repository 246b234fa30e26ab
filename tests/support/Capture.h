// dumpcap as the recording side of a peer test: started inside a test-bed namespace, and ready once its
// capture file exists with its header.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace korvtest
