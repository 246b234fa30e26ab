// The stand-in for the demo program (tests/tools/demo-stub) and what tests read about its processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace korvtest {

inline std::string demoStubPath() { return KORV_SOURCE_DIR "/tests/tools/demo-stub"; }

// The record the stub writes into its writable root; null until it is there.
inline nlohmann::json demoStubRecord(const std::filesystem::path& writableRoot) {
    std::ifstream in(writableRoot / "stub-record.json");
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
}

// The state letter of a process in /proc ('Z' for a zombie); '\0' when no such process exists (reaped).
inline char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '\0';
}

// A signal's bit in a /proc/<pid>/status mask ("SigBlk", "SigIgn": hexadecimal).
inline bool signalInMask(const std::string& hexMask, int signal) {
    return ((std::stoull(hexMask, nullptr, 16) >> (signal - 1)) & 1ull) != 0;
}

} // namespace korvtest
