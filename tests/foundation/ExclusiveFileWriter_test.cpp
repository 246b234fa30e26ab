// The exclusive key writer: whole files, owner-only, a loser of a creation race changes nothing, a
// replace never tears, the reader follows no link and reads only regular files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/ExclusiveFileWriter.h"
#include "support/FilesAndWaits.h"

namespace fs = std::filesystem;
using ks::files::InstallMode;
using ks::files::ReadOutcome;
using ks::files::RemoveOutcome;
using ks::files::WriteOutcome;

namespace {

class WriterDir : public korvtest::PrivateTempDir {
public:
    WriterDir() : PrivateTempDir("korv-writer") {}
};

std::vector<std::uint8_t> writerBytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string writerContent(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned writerMode(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> writerListing(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ExclusiveFileWriter, CreateOnlyWritesAWholeOwnerOnlyFileOnceEvenUnderAWideUmask) {
    WriterDir dir;
    const fs::path target = dir.path() / "master.key";
    const mode_t saved = ::umask(0);
    const WriteOutcome first = ks::files::writeFileExclusively(target, writerBytes("first"));
    ::umask(saved);
    EXPECT_EQ(first, WriteOutcome::Installed);
    EXPECT_EQ(writerContent(target), "first");
    EXPECT_EQ(writerMode(target), 0600u);
    EXPECT_EQ(ks::files::writeFileExclusively(target, writerBytes("second")), WriteOutcome::AlreadyExists);
    EXPECT_EQ(writerContent(target), "first");
    EXPECT_EQ(writerListing(dir.path()), std::vector<std::string>{"master.key"}) << "no staging file is left";
}

TEST(ExclusiveFileWriter, LoserOfACreationRaceKeepsTheWinnersFileAndRemovesNothing) {
    WriterDir dir;
    const fs::path target = dir.path() / "master.key";
    ks::files::WriteOptions options;
    std::vector<std::string> duringStaging;
    options.beforeInstall = [&] {
        duringStaging = writerListing(dir.path());
        // Another writer installs its key between our staging and our link.
        ASSERT_EQ(ks::files::writeFileExclusively(target, writerBytes("winner")), WriteOutcome::Installed);
    };
    EXPECT_EQ(ks::files::writeFileExclusively(target, writerBytes("loser"), options), WriteOutcome::AlreadyExists);
    EXPECT_EQ(writerContent(target), "winner");
    EXPECT_EQ(writerListing(dir.path()), std::vector<std::string>{"master.key"});
    ASSERT_EQ(duringStaging.size(), 1u);
    EXPECT_EQ(duringStaging[0].rfind(".staged-", 0), 0u);
    EXPECT_EQ(duringStaging[0].size(), 24u);
    EXPECT_EQ(duringStaging[0].find_first_not_of("0123456789abcdef", 8), std::string::npos);
}

TEST(ExclusiveFileWriter, ReplaceSwapsTheFileWholeAndStagingFailuresChangeNothing) {
    WriterDir dir;
    const fs::path target = dir.path() / "a.credential";
    ks::files::WriteOptions replace;
    replace.mode = InstallMode::Replace;
    EXPECT_EQ(ks::files::writeFileExclusively(target, writerBytes("old"), replace), WriteOutcome::Installed);
    EXPECT_EQ(ks::files::writeFileExclusively(target, writerBytes("new"), replace), WriteOutcome::Installed);
    EXPECT_EQ(writerContent(target), "new");
    EXPECT_EQ(writerMode(target), 0600u);

    EXPECT_EQ(ks::files::writeFileExclusively(dir.path() / "missing" / "x", writerBytes("x")), WriteOutcome::StageFailed);
    fs::create_directory(dir.path() / "taken");
    EXPECT_EQ(ks::files::writeFileExclusively(dir.path() / "taken", writerBytes("x"), replace), WriteOutcome::InstallFailed);
    EXPECT_EQ(writerListing(dir.path()), (std::vector<std::string>{"a.credential", "taken"}));
}

TEST(ExclusiveFileWriter, ReaderTakesOnlyRegularFilesWithinTheLimit) {
    WriterDir dir;
    const fs::path file = dir.path() / "file";
    ASSERT_EQ(ks::files::writeFileExclusively(file, writerBytes("0123456789")), WriteOutcome::Installed);
    fs::create_symlink(file, dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "dir");

    struct Case {
        const char* name;
        std::size_t limit;
        ReadOutcome outcome;
        std::string content;
    };
    const Case cases[] = {
        {"file", 10, ReadOutcome::Ok, "0123456789"},   {"file", 9, ReadOutcome::TooLarge, ""},
        {"link", 100, ReadOutcome::NotRegular, ""},    {"fifo", 100, ReadOutcome::NotRegular, ""},
        {"dir", 100, ReadOutcome::NotRegular, ""},     {"none", 100, ReadOutcome::NotFound, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out = writerBytes("stale");
        EXPECT_EQ(ks::files::readRegularFile(dir.path() / c.name, c.limit, out), c.outcome) << c.name;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.content) << c.name;
    }
}

TEST(ExclusiveFileWriter, RemovalTakesTheNameNotWhatALinkPointsTo) {
    WriterDir dir;
    const fs::path file = dir.path() / "file";
    ASSERT_EQ(ks::files::writeFileExclusively(file, writerBytes("kept")), WriteOutcome::Installed);
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_EQ(ks::files::removeFileDurably(dir.path() / "link"), RemoveOutcome::Removed);
    EXPECT_EQ(writerContent(file), "kept");
    EXPECT_EQ(ks::files::removeFileDurably(dir.path() / "link"), RemoveOutcome::NotFound);
    EXPECT_EQ(ks::files::removeFileDurably(file), RemoveOutcome::Removed);
    EXPECT_TRUE(writerListing(dir.path()).empty());
    EXPECT_FALSE(ks::files::syncDirectory(dir.path() / "missing"));
}
