// The dashboard image folder's bounds: which names count as images, when an upload finds no room, and
// which images a workspace save deletes.
#include "api/DashboardImageStore.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/FilesAndWaits.h"

namespace fs = std::filesystem;
using ks::core::DashboardImageStore;
using namespace std::chrono_literals;

namespace {

// "<n as 8 hex digits>-0000-4000-8000-000000000000<extension>".
std::string dashboardImageName(int n, const std::string& extension = ".png") {
    // Eight hex digits plus the terminating zero; n = 10 gives "0000000a", in the lower case that
    // the name check expects.
    char id[9];
    std::snprintf(id, sizeof id, "%08x", n);
    return std::string(id) + "-0000-4000-8000-000000000000" + extension;
}

// A file of `bytes` bytes last written `age` ago.
void writeDashboardFile(const fs::path& dir, const std::string& name, std::size_t bytes, std::chrono::minutes age) {
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // since a later flush would stamp the file with the current time again.
    std::ofstream(dir / name, std::ios::binary) << std::string(bytes, 'i');
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
}

// Returns a set because directory iteration has no defined order, so tests can compare contents
// directly.
std::set<std::string> dashboardFiles(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Starts from the same file clock that writeDashboardFile uses for its stamps, so ages computed
// from the two agree.
std::chrono::sys_time<std::chrono::microseconds> wallNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::file_clock::to_sys(fs::file_time_type::clock::now()));
}

}  // namespace

// The rejected names each break one part of the pattern: an upper-case or unknown extension, no
// extension, an upper-case hex digit, or an underscore where a dash belongs.
TEST(DashboardImageStore, NamesOfStoredImages) {
    const std::pair<std::string, bool> cases[] = {
        {dashboardImageName(1), true},
        {dashboardImageName(2, ".jpg"), true},
        {dashboardImageName(3, ".gif"), true},
        {dashboardImageName(4, ".webp"), true},
        {dashboardImageName(5, ".PNG"), false},
        {dashboardImageName(6, ".svg"), false},
        {dashboardImageName(7, ""), false},
        {"0000000A-0000-4000-8000-000000000000.png", false},
        {"00000000_0000-4000-8000-000000000000.png", false},
        {"notes.png", false},
        {"", false},
    };
    for (const auto& [name, isImage] : cases) EXPECT_EQ(DashboardImageStore::isImageName(name), isImage) << name;
}

// Reaching a limit already means no room. Three images of 333 bytes make 999 of 1000 and pass,
// while two of 500 make exactly 1000 and fail; likewise three of four images pass and four fail.
TEST(DashboardImageStore, AnUploadNeedsRoomByCountAndBySize) {
    struct Case {
        const char* name;
        int images;
        std::size_t bytesEach;
        bool room;
    };
    const DashboardImageStore::Limits limits{4, 1000, 30min};
    const Case cases[] = {
        {"empty", 0, 0, true},
        {"one below the count", 3, 10, true},
        {"at the count", 4, 10, false},
        {"just under the size", 3, 333, true},
        {"at the size", 2, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = korvtest::makeSharedTempDir("korv-dashboard-images");
        ASSERT_FALSE(dir.empty());
        for (int i = 0; i < c.images; ++i) writeDashboardFile(dir, dashboardImageName(i), c.bytesEach, 0min);
        // Other files do not count.
        for (int i = 0; i < 5; ++i) writeDashboardFile(dir, "other-" + std::to_string(i), 1000, 0min);
        EXPECT_EQ(DashboardImageStore(dir, limits).hasRoom(), c.room);
        korvtest::finishTempDir(dir, ::testing::Test::HasFailure(), c.name);
    }
    EXPECT_TRUE(DashboardImageStore("/nonexistent/korv-images", limits).hasRoom()) << "no folder yet: room";
}

// Uses the store's default limits. Of the two images the workspace does not name, the one aged 120
// minutes goes and the one aged 5 minutes stays.
TEST(DashboardImageStore, ASaveDeletesTheImagesItNoLongerNamesOnceTheirUploadIsOld) {
    const std::string dir = korvtest::makeSharedTempDir("korv-dashboard-images");
    ASSERT_FALSE(dir.empty());
    const std::string named = dashboardImageName(1), dropped = dashboardImageName(2, ".jpg"),
                      fresh = dashboardImageName(3, ".gif");
    writeDashboardFile(dir, named, 10, 120min);
    writeDashboardFile(dir, dropped, 10, 120min);
    writeDashboardFile(dir, fresh, 10, 5min);
    writeDashboardFile(dir, "notes.txt", 10, 120min);
    // The name appears only as the tail of a URL nested inside a widget's config, so the store has
    // to find it there.
    const std::string workspace = R"([{"id":"d1","widgets":[{"config":{"image":"/api/server/dashboard/images/)" + named + R"("}}]}])";

    const DashboardImageStore store(dir);
    EXPECT_EQ(store.collectUnnamed(workspace, wallNow()), 1);
    EXPECT_EQ(dashboardFiles(dir), (std::set<std::string>{named, fresh, "notes.txt"}));
    // Once its grace is over, an image uploaded but never saved goes too.
    EXPECT_EQ(store.collectUnnamed(workspace, wallNow() + 60min), 1);
    EXPECT_EQ(dashboardFiles(dir), (std::set<std::string>{named, "notes.txt"}));
    korvtest::finishTempDir(dir, ::testing::Test::HasFailure(), "dashboard images");
}
