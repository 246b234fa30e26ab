#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

// The dashboard images clients upload (the image routes store them, widget configurations of the saved
// workspace name them by URL). Each upload adds a file, so the folder is bounded two ways: an upload is
// refused while the folder is full, and after every workspace save the images that the saved workspace no
// longer names are deleted. An image younger than `unsavedGrace` is kept even when unnamed: a client
// uploads an image first and saves the workspace that names it afterwards.
//
// Only files named as the image routes name them (a random id of 36 characters and ".png", ".jpg",
// ".gif" or ".webp") count and are ever deleted. A plain value over the folder; any thread (the calls scan
// a folder of at most `maxImages` entries).
namespace ks::core {

class DashboardImageStore {
public:
    struct Limits {
        // Images the folder may hold.
        std::size_t maxImages = 256;
        // No upload is taken once the images hold this much (one more may add up to the 10 MiB of an image).
        std::uintmax_t maxBytes = std::uintmax_t{512} * 1024 * 1024;
        // An image no saved workspace names is kept this long after its upload.
        std::chrono::minutes unsavedGrace{60};
    };

    // AppPaths::data() / "dashboard-images".
    static std::filesystem::path defaultDirectory();
    // A name the image routes give: 8-4-4-4-12 lower-case hexadecimal digits and an image extension.
    static bool isImageName(std::string_view name);

    explicit DashboardImageStore(std::filesystem::path directory);
    DashboardImageStore(std::filesystem::path directory, Limits limits);

    const std::filesystem::path& directory() const { return directory_; }
    const Limits& limits() const { return limits_; }

    // Whether one more upload is taken: fewer than maxImages images holding less than maxBytes.
    bool hasRoom() const;
    // Deletes the images whose names `savedWorkspace` (the saved workspace's JSON text) does not hold and
    // that were written before `now` - unsavedGrace. Returns how many went; logs them.
    int collectUnnamed(std::string_view savedWorkspace, std::chrono::sys_time<std::chrono::microseconds> now) const;

private:
    std::filesystem::path directory_;
    Limits limits_;
};

}  // namespace ks::core
