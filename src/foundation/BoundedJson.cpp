#include "foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

namespace ks::json {

std::size_t nestingDepth(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return limit + 1;
            }
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

bool parseBounded(std::string_view text, nlohmann::json& out, std::size_t maxDepth)
{
    if (nestingDepth(text, maxDepth) > maxDepth)
        return false;
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded())
        return false;
    out = std::move(value);
    return true;
}

std::optional<std::int64_t> wholeNumberIn(const nlohmann::json& value, std::int64_t min, std::int64_t max)
{
    // Compared as 64-bit numbers before anything narrows: the parser keeps non-negative integers unsigned.
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (max < 0 || number > static_cast<std::uint64_t>(max))
            return std::nullopt;
        const auto whole = static_cast<std::int64_t>(number);
        return whole < min ? std::nullopt : std::optional<std::int64_t>(whole);
    }
    if (value.is_number_integer()) {
        const std::int64_t whole = value.get<std::int64_t>();
        return whole < min || whole > max ? std::nullopt : std::optional<std::int64_t>(whole);
    }
    return std::nullopt;
}

} // namespace ks::json
