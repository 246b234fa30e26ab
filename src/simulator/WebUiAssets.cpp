/*
 * Finds the web UI file for a request target in an embedded pack, judges from Accept-Encoding
 * whether its gzip form may be sent, and inflates it for clients that need the plain bytes. A
 * found asset is a view into the pack and not a copy, so it is valid only as long as the pack. A
 * target without an entry falls back to the index page, unless it belongs to a server route or
 * looks like a file name.
 */
#include "simulator/WebUiAssets.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <zlib.h>

namespace korvresponder_webui {

namespace {

std::optional<WebAsset> checkedAsset(const WebAssetEntry& entry, std::span<const std::uint8_t> pack,
                                     std::string_view path) {
    // Subtracts instead of adding offset and size, which could overflow. In a pack of 100 bytes,
    // offset 90 with size 20 is refused because 20 is more than the 10 left.
    if (entry.offset > pack.size() || entry.size > pack.size() - entry.offset) return std::nullopt;
    return WebAsset{path, entry.contentType, entry.encoding, pack.data() + entry.offset, std::size_t(entry.size)};
}

const WebAssetEntry* entryOf(std::span<const WebAssetEntry> index, std::string_view key) {
    for (const WebAssetEntry& entry : index)
        if (key == entry.path) return &entry;
    return nullptr;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<WebAsset> findWebAssetIn(std::span<const WebAssetEntry> index, std::span<const std::uint8_t> pack,
                                       std::string_view target) {
    static constexpr std::string_view kIndexPage = "/index.html";
    std::string_view path = target.substr(0, target.find('?'));
    path = path.substr(0, path.find('#'));
    if (path.empty() || path == "/") path = kIndexPage;
    // Refuses two dots anywhere in the path, also inside a name such as "a..b".
    if (path.size() >= 2 && path.find("..") != std::string_view::npos) return std::nullopt;
    if (path.find('\\') != std::string_view::npos) return std::nullopt;
    std::string key;
    if (path.front() != '/') key = "/";
    key += path;
    // Passes the entry's own path and not `key`, because the asset keeps a view and `key` ends
    // with this function.
    if (const WebAssetEntry* entry = entryOf(index, key)) return checkedAsset(*entry, pack, entry->path);
    // Without this, a server route would be answered with the index page. An exact pack entry has
    // already won above.
    if (startsWith(key, "/api/") || startsWith(key, "/upload_info") || startsWith(key, "/upload.cgi") ||
        startsWith(key, "/updatetips.html"))
        return std::nullopt;
    // A dot in the last segment marks a file: a missing "/js/old.js" is not found, while
    // "/devices/12" goes on to the index page, where the UI can handle the path itself.
    if (key.substr(key.rfind('/') + 1).find('.') != std::string::npos) return std::nullopt;
    if (const WebAssetEntry* entry = entryOf(index, kIndexPage)) return checkedAsset(*entry, pack, kIndexPage);
    return std::nullopt;
}

namespace {

std::string_view trimmedOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               // `tolower` is undefined for negative values, hence the cast. The second text must
               // already be lower case.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// A qvalue in thousandths: "0" ["." up to three digits] or "1" ["." up to three zeros] (RFC 9110 12.4.2);
// nullopt for anything else.
std::optional<int> qvalueInThousandths(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    const int whole = text[0] - '0';
    int thousandths = 0;
    if (text.size() > 1) {
        // Five characters are the longest form, as in "0.125".
        if (text[1] != '.' || text.size() > 5) return std::nullopt;
        int scale = 100;
        for (const char digit : text.substr(2)) {
            if (digit < '0' || digit > '9') return std::nullopt;
            // The first digit counts hundreds, the next tens, then ones: "0.25" gives 200 + 50 =
            // 250.
            thousandths += (digit - '0') * scale;
            scale /= 10;
        }
    }
    // Nothing above 1 is valid: "1.000" gives 1000 and "1.001" is refused.
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

} // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    // The weight gzip was given by name ("x-gzip" is the same coding), and the weight of "*", which
    // speaks only for codings not named (RFC 9110 12.5.3): "gzip;q=0, *" refuses gzip.
    std::optional<int> gzipWeight;
    std::optional<int> anyWeight;
    while (!acceptEncoding.empty()) {
        const auto comma = acceptEncoding.find(',');
        std::string_view item = acceptEncoding.substr(0, comma);
        acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const auto semicolon = item.find(';');
        const std::string_view coding = trimmedOws(item.substr(0, semicolon));
        const bool gzip = equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip");
        if (!gzip && coding != "*") continue;
        // Without a q parameter the weight is 1; a malformed weight takes the coding as not acceptable
        // (the plain file always works).
        int weight = 1000;
        std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
        while (!parameters.empty()) {
            const auto next = parameters.find(';');
            const std::string_view parameter = trimmedOws(parameters.substr(0, next));
            parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
            const auto equals = parameter.find('=');
            // Parameters other than q leave the weight as it is.
            if (equals == std::string_view::npos || !equalsIgnoringCase(trimmedOws(parameter.substr(0, equals)), "q")) continue;
            weight = qvalueInThousandths(trimmedOws(parameter.substr(equals + 1))).value_or(0);
        }
        std::optional<int>& slot = gzip ? gzipWeight : anyWeight;
        // A coding listed more than once keeps its highest weight: "gzip;q=0, x-gzip;q=0.5" ends
        // at 500 and accepts gzip.
        slot = std::max(slot.value_or(0), weight);
    }
    if (gzipWeight) return *gzipWeight > 0;
    // With gzip not named, "br, *;q=0.1" accepts it through the 100 of "*"; an empty header or a
    // plain "br" does not.
    return anyWeight.value_or(0) > 0;
}

std::optional<std::string> inflatedAsset(const WebAsset& asset) {
    // The pack holds the UI's own small files (a few hundred KiB inflated): a cap far above them still
    // keeps a corrupt stream from growing without end.
    constexpr std::size_t kMaxInflatedBytes = 64u << 20;
    z_stream stream{};
    // 15 is the largest window size, and the added 16 makes zlib expect a gzip header and trailer.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(asset.data));
    stream.avail_in = static_cast<uInt>(asset.size);
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t produced = sizeof buffer - stream.avail_out;
        // Tested before the append, so the output does not pass the cap. The changed code makes
        // the final check fail.
        if (out.size() + produced > kMaxInflatedBytes) { rc = Z_MEM_ERROR; break; }
        out.append(buffer, produced);
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0) break;  // the stream ended early
    }
    inflateEnd(&stream);
    // Only a stream read through to its end counts; partial output is thrown away.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<WebAsset> findWebAsset(std::string_view target) {
    return findWebAssetIn(std::span<const WebAssetEntry>(kAssets, kAssetCount),
                          std::span<const std::uint8_t>(korvresponder_webui_pack_data, korvresponder_webui_pack_size),
                          target);
}

}  // namespace korvresponder_webui
