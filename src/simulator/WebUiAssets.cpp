#include "simulator/WebUiAssets.h"

#include <string>

namespace korvresponder_webui {

namespace {

std::optional<WebAsset> checkedAsset(const WebAssetEntry& entry, std::span<const std::uint8_t> pack,
                                     std::string_view path) {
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
    if (path.size() >= 2 && path.find("..") != std::string_view::npos) return std::nullopt;
    if (path.find('\\') != std::string_view::npos) return std::nullopt;
    std::string key;
    if (path.front() != '/') key = "/";
    key += path;
    if (const WebAssetEntry* entry = entryOf(index, key)) return checkedAsset(*entry, pack, entry->path);
    if (startsWith(key, "/api/") || startsWith(key, "/upload_info") || startsWith(key, "/upload.cgi") ||
        startsWith(key, "/updatetips.html"))
        return std::nullopt;
    if (key.substr(key.rfind('/') + 1).find('.') != std::string::npos) return std::nullopt;
    if (const WebAssetEntry* entry = entryOf(index, kIndexPage)) return checkedAsset(*entry, pack, kIndexPage);
    return std::nullopt;
}

std::optional<WebAsset> findWebAsset(std::string_view target) {
    return findWebAssetIn(std::span<const WebAssetEntry>(kAssets, kAssetCount),
                          std::span<const std::uint8_t>(korvresponder_webui_pack_data, korvresponder_webui_pack_size),
                          target);
}

}  // namespace korvresponder_webui
