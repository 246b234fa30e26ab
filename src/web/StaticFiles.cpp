/*
 * Turns a decoded request path into a file under a served directory, first by text and then
 * against the real file system. resolveStaticFile strips the URL prefix, rebuilds the rest segment
 * by segment and resolves links; openStaticFile runs it, opens the result and repeats the
 * containment check on the descriptor, because the tree can change between the two steps. Failures
 * come back as StaticLookupError values, and a descriptor leaves only on success.
 */
#include "web/StaticFiles.h"

#include "web/detail/TextUtil.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

std::expected<std::filesystem::path, StaticLookupError> resolveStaticFile(const StaticLocation& location,
                                                                          std::string_view path) {
    namespace fs = std::filesystem;
    std::string_view prefix = location.urlPrefix;
    // "/client/" is compared as "/client"; a lone "/" stays, so it still matches every absolute
    // path.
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
        // ".." is refused even where it would stay inside, as in "a/../b"; "a//./b" simply becomes
        // "a/b".
        if (part == ".." || part.find('\\') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return std::unexpected(StaticLookupError::Refused);
        // The part is not empty and holds no slash, so this appends; an absolute operand would
        // replace the path built so far.
        relative /= fs::path(std::string(part));
    }

    std::error_code ec;
    const fs::path root = fs::canonical(location.directory, ec);
    if (ec)
        return std::unexpected(StaticLookupError::NotFound);
    fs::path candidate = root / relative;
    // A missing path gives false here and is then reported by canonical below.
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
    // The comparison goes by path component, so "/srv/public2" does not count as inside
    // "/srv/public", as a string prefix test would have it.
    if (rootEnd != root.end())
        return std::unexpected(StaticLookupError::Refused);
    if (!fs::is_regular_file(resolved, ec))
        return std::unexpected(StaticLookupError::NotFound);
    return resolved;
}

std::expected<OpenedStaticFile, StaticLookupError> openStaticFile(const StaticLocation& location,
                                                                  std::string_view decodedPath) {
    namespace fs = std::filesystem;
    auto resolved = resolveStaticFile(location, decodedPath);
    if (!resolved)
        return std::unexpected(resolved.error());
    // No symbolic link is followed at the last step; the opened file is then checked as it is.
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(StaticLookupError::NotFound);
    struct stat info {};
    // From here each failing return must close fd, since the caller owns it only on success.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(StaticLookupError::NotFound);
    }
    std::error_code ec;
    const fs::path root = fs::canonical(location.directory, ec);
    const fs::path actual = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const auto [rootEnd, actualIt] = std::mismatch(root.begin(), root.end(), actual.begin(), actual.end());
    // A successful read_symlink clears ec, so a failed canonical shows only as an empty root,
    // which would otherwise match any path.
    if (ec || root.empty() || rootEnd != root.end()) {
        ::close(fd);
        return std::unexpected(StaticLookupError::Refused);
    }
    // Reads of the descriptor block as usual (O_NONBLOCK only kept a FIFO from stalling the open).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return OpenedStaticFile{*resolved, fd};
}

} // namespace web
