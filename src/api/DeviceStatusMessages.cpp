#include "api/DeviceStatusMessages.h"

namespace ks::alerts {

namespace {

constexpr std::uint8_t kAdvisory = 0x02;
constexpr std::uint8_t kWarning = 0x03;
constexpr std::uint8_t kError = 0x04;
constexpr std::uint8_t kClearedOffset = 0x10;  // 0x12..0x14: the message of type y - 0x10 has cleared

bool isKnownStatusType(std::uint8_t type) {
    return type == kAdvisory || type == kWarning || type == kError || type == kAdvisory + kClearedOffset ||
           type == kWarning + kClearedOffset || type == kError + kClearedOffset;
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> DeviceStatusMessages::update(std::span<const std::uint8_t> data) {
    if (data.size() % kEntrySize != 0) return std::nullopt;
    for (std::size_t offset = 0; offset < data.size(); offset += kEntrySize)
        if (!isKnownStatusType(data[offset + 2])) return std::nullopt;

    for (std::size_t offset = 0; offset < data.size(); offset += kEntrySize) {
        const std::uint8_t* entry = data.data() + offset;
        // sub-device (0-1), status type (2), message id (3-4), data value 1 (5-6), data value 2 (7-8)
        const Key key{entry[0], entry[1], entry[3], entry[4], entry[5], entry[6]};
        const std::uint8_t type = entry[2];
        if (type >= kAdvisory + kClearedOffset) {
            auto it = messages_.find(key);
            if (it != messages_.end() && it->second == type - kClearedOffset) messages_.erase(it);
        } else if (type == kWarning || type == kError) {
            auto it = messages_.find(key);
            if (it != messages_.end()) {
                it->second = type;
            } else {
                if (messages_.size() >= kMaxMessages) return std::nullopt;
                messages_.emplace(key, type);
            }
        }
    }

    std::uint32_t warnings = 0;
    std::uint32_t errors = 0;
    for (const auto& [key, type] : messages_) {
        if (type == kWarning) ++warnings;
        else if (type == kError) ++errors;
    }
    return std::pair{warnings, errors};
}

} // namespace ks::alerts
