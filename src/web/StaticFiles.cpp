#include "web/StaticFiles.h"

#include "web/detail/TextUtil.h"

#include <algorithm>
#include <system_error>

namespace web {

std::expected<std::filesystem::path, StaticLookupError> resolveStaticFile(const StaticLocation& location,
                                                                          std::string_view path) {
    namespace fs = std::filesystem;
    std::string_view prefix = location.urlPrefix;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.remove_suffix(1);
    const bool prefixMatches = location.caseInsensitivePrefix ? detail::istartsWith(path, prefix)
                                                              : path.starts_with(prefix);
    if (!prefixMatches)
        return std::unexpected(StaticLookupError::NotMine);
    std::string_view rest = path.substr(prefix.size());
    if (prefix != "/" && !rest.empty() && rest.front() != '/')
        return std::unexpected(StaticLookupError::NotMine); // "/clientx" is not under "/client"

    fs::path relative;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == ".." || part.find('\\') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return std::unexpected(StaticLookupError::Refused);
        relative /= fs::path(std::string(part));
    }

    std::error_code ec;
    const fs::path root = fs::canonical(location.directory, ec);
    if (ec)
        return std::unexpected(StaticLookupError::NotFound);
    fs::path candidate = root / relative;
    if (fs::is_directory(candidate, ec)) {
        if (!location.implicitIndex)
            return std::unexpected(StaticLookupError::NotFound);
        candidate /= "index.html";
    }
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec)
        return std::unexpected(StaticLookupError::NotFound);
    // Symbolic links may point anywhere: the resolved file must still lie inside the root.
    const auto [rootEnd, resolvedIt] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (rootEnd != root.end())
        return std::unexpected(StaticLookupError::Refused);
    if (!fs::is_regular_file(resolved, ec))
        return std::unexpected(StaticLookupError::NotFound);
    return resolved;
}

} // namespace web
