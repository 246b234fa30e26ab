// The end of a tests/tools/controller-run process in a peer test: its exit and its JSON document.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/FilesAndWaits.h"

namespace korvtest {

// Waits for the run given `seconds` to work (30 s more at most), expects it to end with 0 and returns
// `dir`/run.json; on any failure its output `dir`/run.out goes into the message, and an empty object
// stands in for a missing or broken document.
inline nlohmann::json finishControllerRun(Process& run, int seconds, const std::string& dir) {
    const auto status = run.waitFor((seconds + 30) * 1000);
    EXPECT_TRUE(status.has_value()) << "controller-run did not end";
    EXPECT_EQ(status.value_or(-1), 0) << readText(dir + "/run.out");
    try {
        return nlohmann::json::parse(readText(dir + "/run.json"));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "no JSON document: " << error.what() << "\n" << readText(dir + "/run.out");
        return nlohmann::json::object();
    }
}

// Polls a condition on a controller-run's output every 200 ms until it holds or `timeout` passes.
inline bool waitForRun(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return waitFor(condition, timeout, std::chrono::milliseconds(200));
}

// "7a70:ffffff00", "7a70:FFFFFF00" and "7a70:ffffff0" as one number (0 when the text is no UID).
inline std::uint64_t uidNumber(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return 0;
    try {
        return (std::stoull(text.substr(0, colon), nullptr, 16) << 32) | std::stoull(text.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace korvtest
