// Universe topics: "network/dmx-universe/<protocol>/<universe>", each protocol with its range, and the
// entry key every spelling of one universe shares. Pure: no state of the monitor is read.
#include "ws/DmxUniverseMonitorInternal.h"

namespace {

// Protocol word, universe range and kind code of a universe topic.
struct ProtocolRule {
    const char* word;
    uint32_t low;
    uint32_t high;
    uint8_t kind;
    uint8_t subIndex;
};
constexpr ProtocolRule kRules[] = {
    {"artnet", 0, 32767, UniverseAddress::kKindArtNet, 0},
    {"sacn", 1, 63999, UniverseAddress::kKindSacn, 0},
    {"signet", 1, 63999, UniverseAddress::kKindSignet, 0},
    {"signet-preview", 1, 63999, UniverseAddress::kKindSignet, 1},
};

} // namespace

std::string dmx_monitor::entryKey(const DmxUniverseMonitor::ParsedSubscription& parsed) {
    return std::string(DmxUniverseMonitor::kUniversePrefix) + parsed.protocol + "/" +
           std::to_string(parsed.address.universe());
}

bool DmxUniverseMonitor::isDmxUniverseOp(const std::string& topic) const { return topic.starts_with(kUniversePrefix); }

bool DmxUniverseMonitor::isDmxOverviewOp(const std::string& topic) const { return topic == kOverviewTopic; }

std::optional<DmxUniverseMonitor::ParsedSubscription> DmxUniverseMonitor::parseSubscription(
    const std::string& topic) const {
    if (!isDmxUniverseOp(topic)) return std::nullopt;
    const std::string_view rest = std::string_view(topic).substr(std::char_traits<char>::length(kUniversePrefix));
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view word = rest.substr(0, slash);
    const std::string_view number = rest.substr(slash + 1);
    if (number.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
        if (value >= 65536) return std::nullopt;
    }
    for (const ProtocolRule& rule : kRules) {
        if (word != rule.word) continue;
        if (value < rule.low || value > rule.high) return std::nullopt;
        return ParsedSubscription{topic, rule.word, UniverseAddress::make(rule.kind, rule.subIndex, uint16_t(value))};
    }
    return std::nullopt;
}

std::optional<uint16_t> DmxUniverseMonitor::logicalUniverseForSubscription(const std::string& topic) const {
    auto parsed = parseSubscription(topic);
    if (!parsed) return std::nullopt;
    return parsed->address.universe();
}

std::string DmxUniverseMonitor::keyOf(const std::string& topic) const {
    const auto parsed = parseSubscription(topic);
    return parsed ? dmx_monitor::entryKey(*parsed) : topic;
}
