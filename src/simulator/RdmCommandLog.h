#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The most recent commands that controllers sent to the simulated devices of this process over Art-Net
// (RDM requests to a root device or a fixture, and ArtIpProg), newest last; at most kCapacity entries.
// One log serves every device of the process.
//
// Threads: one mutex; writers hold their device's fixture mutex and take this one last.
struct RdmCommandLogEntry {
    std::string transport;      // "RDM" or "Art-Net"
    uint16_t pid = 0;
    std::string pidName;        // empty for IP programming
    std::string commandClass;   // "GET", "SET" or "ArtIPProg"
    std::string target;
    std::optional<uint8_t> port;  // Art-Net port of a fixture, from 1
    int64_t timestampMs = 0;    // wall clock, ms since 1970
};

struct LastRdmCommandState {
    static constexpr size_t kCapacity = 1000;
    // Guards `entries`; a leaf lock (last in the simulator order: device lock, devices mutex, this).
    std::mutex mutex;
    std::deque<RdmCommandLogEntry> entries;
};

LastRdmCommandState& lastRdmCommandState();
void recordCommandLogEntry(RdmCommandLogEntry entry);
void recordLastRdmCommand(uint16_t pid, bool isSet, std::string target, std::optional<uint8_t> port);
// A copy, oldest first.
std::vector<RdmCommandLogEntry> lastRdmCommands();
// The JSON document of the last-commands route: {"commands": [newest first], "max_entries": 1000}.
std::string lastRdmCommandsJson();
