#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One local UDP port of a protocol that another process on the machine holds.
struct PortConflictEntry {
    std::string id;        // "conflict:<port>"
    uint16_t port = 0;
    std::string protocol;  // 6454 "artnet", 5568 "sacn", 5569 "llrp", 5683 "sig-net", else "unknown"
    std::string timestamp; // UTC "%Y-%m-%dT%H:%M:%SZ" of the first detection
};

class IPortConflictRegistry {
public:
    virtual ~IPortConflictRegistry() = default;
    virtual void setConflict(uint16_t port, bool conflicted) = 0;
    // Copies, by port ascending.
    virtual std::vector<PortConflictEntry> snapshotConflicts() const = 0;
};

// The protocol label of a local port ("artnet", "sacn", "llrp", "sig-net", "unknown").
const char* portConflictProtocolLabel(uint16_t port) noexcept;

// Threads: any. One mutex held for each whole operation (a leaf: only log lines are written under it).
class PortConflictRegistry final : public IPortConflictRegistry {
public:
    // A report of a port already in conflict keeps the first detection time and logs nothing.
    void setConflict(uint16_t port, bool conflicted) override;
    std::vector<PortConflictEntry> snapshotConflicts() const override;

private:
    // Guards `entries_` for a whole operation; a leaf lock.
    mutable std::mutex mutex_;
    std::unordered_map<uint16_t, PortConflictEntry> entries_;
};
