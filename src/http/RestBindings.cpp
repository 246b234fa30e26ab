/*
 * Turns untrusted request text into typed values: JSON bodies, hexadecimal keys, file ids,
 * integers, upload names and upload paths. The parsers keep no state and report refusal through an
 * empty optional or an error text rather than by throwing it to the caller. readJsonBody is the
 * common first step of the body bindings, which then decide what a null or non-object value means.
 */
#include "http/RestBindings.h"

#include "http/RestRoutes.h"

#include "foundation/BoundedJson.h"
#include "foundation/HexDigit.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace ks::http {

std::optional<std::vector<std::uint8_t>> parseRdmFtcDownloadKeyHex(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':' || c == '_')
            continue;
        digits.push_back(c);
    }
    // Counted after the separators are gone. The even count also keeps digits[i + 1] below in
    // range. "01:A0" becomes "01A0" and gives the bytes 1 and 160.
    if (digits.size() > 32 || digits.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> key;
    key.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexDigitValue(digits[i]);
        const int low = hexDigitValue(digits[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        key.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return key;
}

namespace detail {

std::expected<nlohmann::json, std::string> readJsonBody(const web::HttpRequest& request) {
    nlohmann::json body;
    // The untouched value is null, which callers take as "no body"; a body holding the literal
    // null looks the same to them.
    if (request.body().empty())
        return body;
    if (!ks::json::parseBounded(request.body(), body))
        return std::unexpected(std::string(kBodyNotJson));
    return body;
}

std::expected<std::map<std::string, nlohmann::json>, std::string> bindSettingsMap(const web::HttpRequest& request) {
    std::map<std::string, nlohmann::json> patch;
    auto body = readJsonBody(request);
    if (!body)
        return std::unexpected(std::move(body.error()));
    if (body->is_null())
        return patch;
    if (!body->is_object())
        return std::unexpected(std::string(kBodyNotObject));
    for (const auto& [key, value] : body->items())
        patch.emplace(key, value);
    return patch;
}

std::optional<std::uint8_t> parseFileIdText(std::string_view text) {
    std::size_t i = 0;
    // The cast matters: std::isspace is undefined for a negative char.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    text.remove_prefix(i);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // std::from_chars reads '-' but not '+', so the plus is removed by hand. Without this
        // check "+-0" would pass as 0.
        if (!text.empty() && (text.front() == '-' || text.front() == '+'))
            return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The wide type lets "255" parse and then fail the range test; " +12" gives 12.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 254)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<int> parseWholeInt(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> sanitizeUploadFilename(std::string_view name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
    }
    std::string last;
    std::size_t start = 0;
    // Visits each component, so ".." is refused anywhere, not just at the end. "a\b/c.txt" gives
    // "c.txt"; "dir/" ends in an empty component and gives "upload.bin".
    while (true) {
        std::size_t end = start;
        while (end < name.size() && name[end] != '/' && name[end] != '\\')
            ++end;
        const std::string_view component = name.substr(start, end - start);
        if (component == "..")
            return std::nullopt;
        last = std::string(component);
        if (end >= name.size())
            break;
        start = end + 1;
    }
    if (last.empty())
        last = "upload.bin";
    if (last.size() > kMaxUploadFilenameBytes)
        return std::nullopt;
    return last;
}

std::optional<std::string> extractDeviceIdFromKaldorUploadPath(std::string_view path, std::string_view suffix) {
    constexpr std::string_view prefix = "/api/device/";
    // The strict size test keeps prefix and suffix from overlapping and the id from being empty.
    // With suffix "/x", "/api/device/7/x" has 15 characters: 15 - 12 - 2 leaves "7".
    if (!path.starts_with(prefix) || path.size() <= prefix.size() + suffix.size() || !path.ends_with(suffix))
        return std::nullopt;
    return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

} // namespace detail
} // namespace ks::http
