#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace web {

// A URL prefix served from a directory.
struct StaticLocation {
    std::string urlPrefix;            // "/client"
    std::filesystem::path directory;  // "./public" (relative paths resolve against the working directory
                                      // at request time)
    bool caseInsensitivePrefix = true; // the prefix is matched without regard to case; file names are not
    bool implicitIndex = true;         // a directory is answered with its index.html
};

enum class StaticLookupError {
    NotMine,   // the path is not under this location's prefix
    Refused,   // "..", NUL, backslash, or a target that resolves outside the directory (symlinks included)
    NotFound,  // no regular file there
};

// The file a decoded request path names under a location, after every safety check.
std::expected<std::filesystem::path, StaticLookupError> resolveStaticFile(const StaticLocation& location,
                                                                          std::string_view decodedPath);

// A static file opened once for sending. The checks hold for the opened file itself, not only for the
// path looked at before: whatever is renamed or linked meanwhile, the descriptor is a regular file whose
// real path lies inside the location's directory.
struct OpenedStaticFile {
    std::filesystem::path path;  // the resolved path (content type, logs)
    int descriptor = -1;         // owned by the caller
};
std::expected<OpenedStaticFile, StaticLookupError> openStaticFile(const StaticLocation& location,
                                                                  std::string_view decodedPath);

} // namespace web
