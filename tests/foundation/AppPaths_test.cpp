/*
 * Checks where the program reads and writes its files, and which calls create directories as a
 * side effect. Each test that needs a writable root points KORVSET_WRITABLE_ROOT at a fresh
 * temporary directory through EnvGuard, then calls AppPaths and looks at the disk. The environment
 * belongs to the whole process, so the guard has to put back what it changed before another test
 * reads it. The order of checks inside a test matters too, because some of the path calls create
 * the directory they return.
 */
#include "foundation/AppPaths.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    // Undoes the changes newest first, so a variable set twice ends at its first saved value.
    // After A=1 is set to 2 and then 3, the saved values are 1 and 2; restoring 2 and then 1
    // leaves 1.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv runs, since the pointer from getenv may no longer
        // be valid after the variable changes. An unset variable is saved as nullopt, which keeps
        // it apart from one set to an empty string.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korv-apppaths-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // constant string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which matters because
        // an exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void writeFile(const fs::path& path) { std::ofstream(path) << "x"; }

// Returns the text of a std::runtime_error, or a fixed marker when the call succeeds, so one
// EXPECT_EQ can check either outcome. An exception of another type passes through and fails the
// test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(AppPaths, WritableRootFollowsEnvironmentRules) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::optional<std::string> korvset, xdg, home;
        std::string expected;
    } cases[] = {
        {"/k/root", "/xdg", "/home/u", "/k/root"},
        {"", "/xdg", "/home/u", "/xdg/KorvSet"},               // empty KORVSET_WRITABLE_ROOT is ignored
        {std::nullopt, "relative/xdg", "/home/u", "/home/u/.local/share/KorvSet"},  // relative XDG is invalid
        {std::nullopt, "", "/home/u", "/home/u/.local/share/KorvSet"},
        {std::nullopt, std::nullopt, "", cwd},
        {std::nullopt, std::nullopt, std::nullopt, cwd},
        {"relative/root", std::nullopt, std::nullopt, "relative/root"},  // used unchanged
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case starts from the original environment.
        EnvGuard env;
        env.set("KORVSET_WRITABLE_ROOT", c.korvset);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(AppPaths::detail::writableRoot(), fs::path(c.expected))
            << "KORVSET_WRITABLE_ROOT=" << c.korvset.value_or("(unset)") << " XDG_DATA_HOME=" << c.xdg.value_or("(unset)")
            << " HOME=" << c.home.value_or("(unset)");
    }
}

TEST(AppPaths, ValidateCreatesEveryStandardDirectoryAndOthersCreateOnlyTheirs) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    EnvGuard env;
    env.set("KORVSET_WRITABLE_ROOT", root.string());

    // These two calls come first because dbFile() below creates root/data, and with it the root
    // whose absence is checked here.
    EXPECT_EQ(AppPaths::uploads(), root / "uploads");
    EXPECT_EQ(AppPaths::kaldorUploads(), root / "uploads" / "kaldor");
    EXPECT_FALSE(fs::exists(root)) << "uploads() and kaldorUploads() create nothing";

    EXPECT_EQ(AppPaths::dbFile(), root / "data" / "rideduvez.db");
    EXPECT_TRUE(fs::is_directory(root / "data"));
    EXPECT_FALSE(fs::exists(root / "data" / "rideduvez.db"));
    EXPECT_FALSE(fs::exists(root / "logs"));

    EXPECT_EQ(AppPaths::backup("pre-migration/x"), root / "backup" / "pre-migration" / "x");
    EXPECT_TRUE(fs::is_directory(root / "backup" / "pre-migration" / "x"));

    AppPaths::validateWritableRoot();
    for (const char* dir : {"data", "logs", "sentry", "backup", "uploads", "uploads/kaldor"}) {
        EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
    }
    // A second validation of an existing tree is fine.
    EXPECT_NO_THROW(AppPaths::validateWritableRoot());
}

TEST(AppPaths, ValidateReportsTheFirstDirectoryThatFails) {
    TempDir tmp;
    EnvGuard env;

    // The root itself is a regular file: nothing below it is attempted.
    const fs::path fileRoot = tmp.path() / "file-root";
    writeFile(fileRoot);
    env.set("KORVSET_WRITABLE_ROOT", fileRoot.string());
    EXPECT_EQ(messageOf([] { AppPaths::validateWritableRoot(); }), "Writable path is not a directory: " + fileRoot.string());

    // A root below a regular file cannot be created (this is how an unwritable parent shows as root).
    const fs::path below = fileRoot / "sub";
    env.set("KORVSET_WRITABLE_ROOT", below.string());
    const std::string message = messageOf([] { AppPaths::validateWritableRoot(); });
    // rfind with start position 0 can match only at the beginning, so 0 means "starts with". The
    // rest of the message is not compared.
    EXPECT_EQ(message.rfind("Failed to create writable directory '" + below.string() + "': ", 0), 0u) << message;

    // The root is fine but "data" is a file: the root passes, data fails, later directories are untouched.
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root);
    writeFile(root / "data");
    env.set("KORVSET_WRITABLE_ROOT", root.string());
    EXPECT_EQ(messageOf([] { AppPaths::validateWritableRoot(); }), "Writable path is not a directory: " + (root / "data").string());
    EXPECT_FALSE(fs::exists(root / "logs"));
    // Here logs() succeeds although "data" is still a regular file, so it does not depend on the
    // other standard directories.
    EXPECT_EQ(messageOf([] { AppPaths::logs(); }), "(no exception)");
}

TEST(AppPaths, ExecutableIsThisProgramAndCompanionsLiveBesideIt) {
    const fs::path exe = ks::paths::executable();
    // On Linux /proc/self/exe links to the running binary, which gives a second way to find the
    // path that does not go through the code under test.
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(ks::paths::executableDirectory(), exe.parent_path());
    EXPECT_EQ(AppPaths::demoServerBinary(), exe.parent_path() / "korvset-demo-server");
    EXPECT_EQ(AppPaths::demoVenueScene(), exe.parent_path() / "venue.json");
    EXPECT_EQ(AppPaths::dbInitSql(), exe.parent_path() / "data" / "db" / "init.sql");
    EXPECT_EQ(AppPaths::dbMigrations(), exe.parent_path() / "data" / "db" / "migrations");
    EXPECT_EQ(AppPaths::kaldorFirmwareDir(), exe.parent_path() / "data" / "Firmwares");
    // The default profile location is relative, so it lies under the working directory.
    EXPECT_EQ(AppPaths::deviceProfiles(), fs::current_path() / "data/profiles/device_profiles.json");
}
