/*
 * Picks a content type from the extension of a file name or path, by text alone and without
 * touching the file. The extension is matched without regard to case, and anything unlisted is
 * served as plain bytes.
 */
#include "web/MimeTypes.h"

#include "web/detail/TextUtil.h"

#include <array>
#include <utility>

namespace web {

std::string_view mimeTypeForPath(std::string_view fileName) {
    // The size must match the rows: a spare entry would have an empty key and give a name ending
    // in a dot an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"xml", "application/xml; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"bmp", "image/bmp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
    }};
    const auto slash = fileName.find_last_of('/');
    // Cutting the directories off first keeps their dots out of the search: "v1.2/readme" has no
    // extension.
    const auto base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    if (dot != std::string_view::npos) {
        // Only the part after the last dot counts, so "a.tar.gz" gives gz, and ".css" gives css.
        const auto ext = base.substr(dot + 1);
        for (const auto& [known, type] : kTypes)
            if (detail::iequals(known, ext))
                return type;
    }
    return "application/octet-stream";
}

} // namespace web
