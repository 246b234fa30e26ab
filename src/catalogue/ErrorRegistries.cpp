#include <algorithm>
#include <string>

#include "catalogue/PortConflictRegistry.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/UIDevice.h"

namespace {

std::string nowUtc() {
    const auto micros = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds();
    return formatUtcSeconds(UIDevice::WallTime(std::chrono::microseconds(micros)));
}

}  // namespace

const char* portConflictProtocolLabel(uint16_t port) noexcept {
    switch (port) {
    case 6454: return "artnet";
    case 5568: return "sacn";
    case 5569: return "llrp";
    case 5683: return "sig-net";
    default: return "unknown";
    }
}

void PortConflictRegistry::setConflict(uint16_t port, bool conflicted) {
    std::lock_guard lock(mutex_);
    if (conflicted) {
        if (entries_.contains(port)) return;
        const char* label = portConflictProtocolLabel(port);
        NXLogging::logPlain(NXLogging::LogLevel::warning, "PortConflictRegistry: recorded conflict on port " +
                                                              std::to_string(port) + " (" + label + ")");
        entries_.emplace(port, PortConflictEntry{"conflict:" + std::to_string(port), port, label, nowUtc()});
        return;
    }
    if (entries_.erase(port) > 0) {
        NXLogging::logPlain(NXLogging::LogLevel::debug,
                            "PortConflictRegistry: cleared conflict on port " + std::to_string(port));
    }
}

std::vector<PortConflictEntry> PortConflictRegistry::snapshotConflicts() const {
    std::lock_guard lock(mutex_);
    std::vector<PortConflictEntry> out;
    out.reserve(entries_.size());
    for (const auto& [port, entry] : entries_) out.push_back(entry);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return out;
}

void ProtocolErrorRegistry::raiseError(ProtocolErrorEntry entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry.id);
    if (it == entries_.end()) {
        std::string id = entry.id;
        entries_.emplace(std::move(id), std::move(entry));
        return;
    }
    it->second.protocol = std::move(entry.protocol);
    it->second.message = std::move(entry.message);
}

void ProtocolErrorRegistry::clearError(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

std::vector<ProtocolErrorEntry> ProtocolErrorRegistry::snapshotErrors() const {
    std::lock_guard lock(mutex_);
    std::vector<ProtocolErrorEntry> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.id < b.id;
    });
    return out;
}
