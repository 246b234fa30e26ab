/*
 * Scans the image folder afresh on each call and keeps no count between calls, so files added or
 * removed by others are seen. One filtered walk serves both the room check and the clean-up. The
 * clean-up compares file names with the workspace text and file times with the grace period, and a
 * file whose facts cannot be read is left out of both.
 */
#include "api/DashboardImageStore.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"

namespace fs = std::filesystem;

namespace ks::core {

namespace {

constexpr std::array<std::string_view, 4> kExtensions = {".png", ".jpg", ".gif", ".webp"};
// The random id of a stored image: 8-4-4-4-12 hexadecimal digits.
constexpr std::size_t kIdLength = 36;

// The cast is needed because `std::isdigit` is undefined for negative char values. Upper-case
// hexadecimal digits are refused.
bool isIdCharacter(char c, std::size_t at) {
    if (at == 8 || at == 13 || at == 18 || at == 23) return c == '-';
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
}

// Calls `each(entry, size)` for every stored image of the folder; a missing folder has none.
template <typename Each>
void forEachImage(const fs::path& directory, Each&& each) {
    std::error_code error;
    // The error_code overloads end the walk on a failure instead of throwing.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError) continue;
        if (!DashboardImageStore::isImageName(it->path().filename().string())) continue;
        const std::uintmax_t size = it->file_size(entryError);
        if (!entryError) each(*it, size);
    }
}

}  // namespace

fs::path DashboardImageStore::defaultDirectory() { return AppPaths::data() / "dashboard-images"; }

// The length test comes first so that the loop can index 36 characters; a bare id without an
// extension is refused too.
bool DashboardImageStore::isImageName(std::string_view name) {
    if (name.size() <= kIdLength) return false;
    for (std::size_t at = 0; at < kIdLength; ++at) {
        if (!isIdCharacter(name[at], at)) return false;
    }
    // The whole remainder must match, so ".jpeg" and ".png.bak" are refused.
    const std::string_view extension = name.substr(kIdLength);
    for (std::string_view known : kExtensions) {
        if (extension == known) return true;
    }
    return false;
}

DashboardImageStore::DashboardImageStore(fs::path directory) : DashboardImageStore(std::move(directory), Limits{}) {}

DashboardImageStore::DashboardImageStore(fs::path directory, Limits limits)
    : directory_(std::move(directory)), limits_(limits) {}

// Both limits are strict: with the default limit 255 images leave room and 256 do not.
bool DashboardImageStore::hasRoom() const {
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    forEachImage(directory_, [&](const fs::directory_entry&, std::uintmax_t size) {
        ++count;
        bytes += size;
    });
    return count < limits_.maxImages && bytes < limits_.maxBytes;
}

// With `now` at 12:00 and a grace of 60 minutes, an unnamed image written at 10:59 goes and one
// written at exactly 11:00 stays. An empty text names nothing, so every image past the grace goes.
int DashboardImageStore::collectUnnamed(std::string_view savedWorkspace,
                                        std::chrono::sys_time<std::chrono::microseconds> now) const {
    const auto writtenBefore = now - limits_.unsavedGrace;
    // Listed first, deleted after: the folder does not change under its own listing.
    std::vector<fs::path> unnamed;
    forEachImage(directory_, [&](const fs::directory_entry& entry, std::uintmax_t) {
        if (savedWorkspace.find(entry.path().filename().string()) != std::string_view::npos) return;
        std::error_code error;
        // On an error the time returned is the smallest possible and would look old, so `error` is
        // tested before the comparison.
        const auto written = std::chrono::file_clock::to_sys(entry.last_write_time(error));
        if (!error && written < writtenBefore) unnamed.push_back(entry.path());
    });
    int removed = 0;
    for (const fs::path& path : unnamed) {
        std::error_code error;
        // A file that is already gone gives false without an error and is neither counted nor
        // logged.
        if (fs::remove(path, error)) {
            ++removed;
            NXLOG_INFO().kv("image", path.filename().string()).message("Deleted a dashboard image no saved workspace names");
        } else if (error) {
            NXLOG_WARNING()
                .kv("image", path.filename().string())
                .errorMessage(error.message())
                .message("Dashboard image could not be deleted");
        }
    }
    return removed;
}

}  // namespace ks::core
