#include "catalogue/VersionCompare.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ks::version {

std::optional<std::vector<int>> parseNumericVersionParts(std::string_view text) {
    std::vector<int> parts;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        int64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + (text[i] - '0');
            if (value > std::numeric_limits<int32_t>::max())
                return std::nullopt;
        }
        parts.push_back(static_cast<int>(value));
    }
    return parts;
}

std::optional<std::vector<int>> parseDottedVersionParts(std::string_view text) {
    std::vector<int> parts;
    int64_t value = 0;
    bool inRun = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (value > std::numeric_limits<int32_t>::max())
                return std::nullopt;
            inRun = true;
            continue;
        }
        if (inRun) {
            parts.push_back(static_cast<int>(value));
            value = 0;
            inRun = false;
            if (c != '.')
                return parts;
        }
    }
    if (inRun)
        parts.push_back(static_cast<int>(value));
    return parts;
}

bool isOlderVersion(std::string_view current, std::string_view candidate) {
    const std::vector<int> a = parseNumericVersionParts(current).value_or(std::vector<int>{});
    const std::vector<int> b = parseNumericVersionParts(candidate).value_or(std::vector<int>{});
    if (a.empty() || b.empty())
        return false;
    const size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y;
    }
    return false;
}

}  // namespace ks::version
