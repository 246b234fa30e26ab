#pragma once
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One protocol error active now (a socket that cannot bind its port, ...).
struct ProtocolErrorEntry {
    std::string id;        // one entry per id ("bind:<port>", ...)
    std::string protocol;  // the protocol or area
    std::string message;   // shown to the user
    std::string timestamp; // UTC "%Y-%m-%dT%H:%M:%SZ" of the first report
};

class IProtocolErrorRegistry {
public:
    virtual ~IProtocolErrorRegistry() = default;
    // A new id is stored as given; a known one takes the new protocol and message and keeps its id and
    // first timestamp.
    virtual void raiseError(ProtocolErrorEntry entry) = 0;
    // An unknown id is ignored.
    virtual void clearError(const std::string& id) = 0;
    // Copies, by timestamp text then id ascending.
    virtual std::vector<ProtocolErrorEntry> snapshotErrors() const = 0;
};

// Threads: any. One mutex held for each whole operation (a leaf).
class ProtocolErrorRegistry final : public IProtocolErrorRegistry {
public:
    void raiseError(ProtocolErrorEntry entry) override;
    void clearError(const std::string& id) override;
    std::vector<ProtocolErrorEntry> snapshotErrors() const override;

private:
    // Guards `entries_` for a whole operation; a leaf lock.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ProtocolErrorEntry> entries_;
};
