#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The web UI compiled into the program: one byte array holding every file of the application back to
// back (`korvresponder_webui_pack_data`) and an index sorted by path in byte order (`kAssets`), both
// generated at build time by tools/webui/pack_assets.py from src/simulator/webui/. Scripts, styles and
// SVG are stored gzip-compressed and sent as stored; nothing is read from disk or decompressed at run time.
extern "C" const unsigned char korvresponder_webui_pack_data[];
extern "C" const std::size_t korvresponder_webui_pack_size;

namespace korvresponder_webui {

struct WebAssetEntry {
    const char* path;         // request path, beginning with "/"
    const char* contentType;
    const char* encoding;     // "gzip" or ""
    std::uint64_t offset;     // into the pack
    std::uint64_t size;       // stored bytes
};

extern const WebAssetEntry kAssets[];
extern const std::size_t kAssetCount;

// Views into constant data; the caller owns nothing.
struct WebAsset {
    std::string_view path;
    std::string_view contentType;
    std::string_view encoding;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The asset a request target names: query and fragment cut off, "/" is the index page, ".." and "\"
// refused, no decoding. A path that names no file and looks like an application route (not /api/…, the
// gateway upload pages, or a last segment with a ".") gets the index page, so routes survive a reload.
std::optional<WebAsset> findWebAsset(std::string_view target);
// The same over any index and pack (tests).
std::optional<WebAsset> findWebAssetIn(std::span<const WebAssetEntry> index, std::span<const std::uint8_t> pack,
                                       std::string_view target);

// Whether an Accept-Encoding header value takes gzip (RFC 9110 12.5.3): "gzip" (or "x-gzip") named with a
// q-value above 0; when gzip is not named, "*" with a q-value above 0. A named gzip's weight wins over "*"
// ("gzip;q=0, *" takes none); a malformed q-value counts as 0. An absent or empty header takes none.
bool acceptsGzip(std::string_view acceptEncoding);
// A stored gzip asset inflated for a client that takes no gzip; nullopt when the stored stream is corrupt.
std::optional<std::string> inflatedAsset(const WebAsset& asset);

}  // namespace korvresponder_webui
