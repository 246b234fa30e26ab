/*
 * Checks where the responder keeps its state and how configuration files are installed, restored
 * and read back. Directory lookups run under environment variables that a guard object sets and
 * later puts back, and file tests work in a temporary directory that goes away with its guard. The
 * recurring rule is that a failed operation leaves the earlier file as it was and, where a stream
 * is passed, writes one line to it. That stream is reused within a test, so it has to be cleared
 * between the steps that compare its text.
 */
#include "simulator/ResponderPaths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderConfig.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sets or clears an environment variable for the test's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the variable is changed, because the
        // pointer from getenv may no longer be valid after setenv.
        if (const char* old = std::getenv(name))
            old_ = old;
        // Null removes the variable, while an empty string sets it to an empty value; the cases
        // use both.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left behind with an empty value.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Just the pointer is kept, and the destructor still needs it, so the name must outlive the
    // object. String literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// Owns a fresh directory with a unique name and deletes it with all its contents at the end of the
// test, also when an ASSERT returns early.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korv-sim-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // constant string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not report failures by throwing, which matters in a destructor.
        // Symbolic links are removed themselves, not what they point to.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read at once. Existing content is replaced.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// The responder's own variable comes first and may be relative. XDG_DATA_HOME counts only when it
// is absolute, so "xdg-relative" falls through to HOME, and the last resort is a directory beside
// the executable.
TEST(ResponderPaths, StateDirectoryOrder) {
    struct Case {
        const char* stateDir;
        const char* xdg;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/srv/sim-state", "/xdg", "/home/tech", "/srv/sim-state"},
        {"relative/state", "/xdg", "/home/tech", "relative/state"},
        {"", "/xdg", "/home/tech", "/xdg/Nolvar/KorvResponder"},
        {nullptr, "xdg-relative", "/home/tech", "/home/tech/.local/share/Nolvar/KorvResponder"},
        {"", "", "/home/tech", "/home/tech/.local/share/Nolvar/KorvResponder"},
        {nullptr, nullptr, "", ks::paths::executableDirectory() / "state"},
        {nullptr, nullptr, nullptr, ks::paths::executableDirectory() / "state"},
    };
    for (const auto& c : cases) {
        // All three variables are set or removed for each case, so the environment of whoever runs
        // the test has no say. The guards put them back at the end of each pass.
        ScopedEnv a("KORVRESPONDER_STATE_DIR", c.stateDir), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(ResponderPaths::stateDirectory(), c.expected);
        EXPECT_EQ(ResponderPaths::installationIdentity(), c.expected / "installation-identity.json");
        EXPECT_EQ(ResponderPaths::savedWebConfig(), c.expected / "korvresponder-settings.json");
    }
    // Nothing is created.
    ScopedEnv a("KORVRESPONDER_STATE_DIR", "/nonexistent-korv-state/x");
    // The result is ignored on purpose: the call is made for its side effects, and there must be
    // none.
    ResponderPaths::stateDirectory();
    EXPECT_FALSE(fs::exists("/nonexistent-korv-state"));
}

TEST(ResponderPaths, InstallConfigDocumentReplacesOnlyWhenComplete) {
    TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "sim.json";
    std::ostringstream errors;
    // Neither "a" nor "b" exists yet, so the installer has to create the parent directories
    // itself.
    ASSERT_TRUE(installConfigDocument(json{{"b", 1}, {"a", {{"z", true}}}}, target.string(), errors));
    EXPECT_EQ(readText(target), "{\n  \"a\": {\n    \"z\": true\n  },\n  \"b\": 1\n}\n");
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    const std::string old = readText(target);

    // A write that fails (the temporary name leads to a full device) leaves the old document.
    fs::create_symlink("/dev/full", target.string() + ".tmp");
    EXPECT_FALSE(installConfigDocument(json{{"c", 2}}, target.string(), errors));
    // The stream has not been cleared since the successful install, so this comparison also shows
    // that success writes nothing.
    EXPECT_EQ(errors.str(), "Could not write the KorvResponder configuration: \"" + target.string() + ".tmp\"\n");
    EXPECT_EQ(readText(target), old);
    // The failed write leaves the link in place, so the test has to remove it before the name can
    // be used again.
    EXPECT_TRUE(fs::is_symlink(target.string() + ".tmp"));
    fs::remove(target.string() + ".tmp");

    // A temporary name that cannot be opened.
    fs::create_directory(target.string() + ".tmp");
    errors.str("");
    EXPECT_FALSE(installConfigDocument(json{{"c", 2}}, target.string(), errors));
    EXPECT_EQ(errors.str(), "Could not create the KorvResponder configuration: \"" + target.string() + ".tmp\"\n");
    EXPECT_EQ(readText(target), old);
    fs::remove(target.string() + ".tmp");

    // A rename that fails (a directory with content at the target) removes the temporary file.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    errors.str("");
    EXPECT_FALSE(installConfigDocument(json{{"c", 2}}, blocked.string(), errors));
    EXPECT_EQ(errors.str(), "Could not install the KorvResponder configuration: \"" + blocked.string() + "\"\n");
    EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));

    // A parent that is a file.
    writeText(dir.path() / "file", "x");
    errors.str("");
    EXPECT_FALSE(installConfigDocument(json::object(), (dir.path() / "file" / "sim.json").string(), errors));
    // The message names the parent directory that could not be made, not the target file.
    EXPECT_EQ(errors.str(), "Could not create KorvResponder state directory: \"" + (dir.path() / "file").string() + "\"\n");
}

TEST(ResponderPaths, InstallingLoaders) {
    TempDir dir;
    const std::string target = (dir.path() / "sim.json").string();
    std::ostringstream errors;
    auto config = ResponderConfig::installAndLoadPublicDefault(target, errors);
    ASSERT_TRUE(config) << errors.str();
    EXPECT_EQ(config->configPath, target);
    EXPECT_EQ(config->uidMode, RdmUidMode::persistent);
    EXPECT_EQ(readText(target), std::string(responder::defaultConfigDocument()));

    // A saved document that does not load writes its one line and leaves the installed one.
    const fs::path saved = dir.path() / "saved.json";
    writeText(saved, R"({"logging":{"level":"loud"}})");
    errors.str("");
    // The saved document is checked before it replaces anything, so a bad one cannot push out a
    // working configuration.
    EXPECT_FALSE(ResponderConfig::installAndLoadSaved(saved.string(), target, errors));
    EXPECT_EQ(errors.str(),
              "Invalid logging.level: loud (expected verbose, debug, info, warning, error, fatal, or none)\n");
    EXPECT_EQ(readText(target), std::string(responder::defaultConfigDocument()));

    // A well-formed array is refused here along with broken and empty text, although loadFromJson
    // takes an array and gives the defaults.
    for (const char* bad : {"[1,2]", "{\"a\":", ""}) {
        writeText(saved, bad);
        errors.str("");
        EXPECT_FALSE(ResponderConfig::installAndLoadSaved(saved.string(), target, errors));
        EXPECT_EQ(errors.str(), "The saved KorvResponder settings could not be read: \"" + saved.string() + "\"\n");
    }
    errors.str("");
    EXPECT_FALSE(ResponderConfig::installAndLoadSaved((dir.path() / "missing.json").string(), target, errors));
    EXPECT_EQ(errors.str(), "The saved KorvResponder settings could not be read: \"" +
                                (dir.path() / "missing.json").string() + "\"\n");

    writeText(saved, R"({"web":{"port":4000}})");
    errors.str("");
    auto restored = ResponderConfig::installAndLoadSaved(saved.string(), target, errors);
    ASSERT_TRUE(restored) << errors.str();
    EXPECT_EQ(restored->web.port, 4000);
    // The installed file is the parsed document written out again, sorted and indented, not a byte
    // copy. Defaults are not filled in: the one setting stays the only one.
    EXPECT_EQ(readText(target), "{\n  \"web\": {\n    \"port\": 4000\n  }\n}\n");
    EXPECT_EQ(errors.str(), "");
}

TEST(ResponderPaths, SavedSettingsFiles) {
    TempDir dir;
    const fs::path copy = dir.path() / "state" / "korvresponder-settings.json";
    writeText(dir.path() / "source.json", "{\"x\": 1}\n");
    // The "state" directory does not exist yet; the copy has to create it.
    EXPECT_TRUE(ResponderSavedSettings::copyFile((dir.path() / "source.json").string(), copy.string()));
    EXPECT_EQ(readText(copy), "{\"x\": 1}\n");
    // This takes the text itself, not a path, and "second" is no JSON, so the content is stored
    // without being parsed.
    EXPECT_TRUE(ResponderSavedSettings::replaceFile(copy.string(), "second"));
    EXPECT_EQ(readText(copy), "second");
    EXPECT_FALSE(ResponderSavedSettings::copyFile((dir.path() / "nope").string(), copy.string()));
    EXPECT_EQ(readText(copy), "second");
    EXPECT_FALSE(fs::exists(copy.string() + ".tmp"));
}

TEST(ResponderPaths, LoadFromNxConfig) {
    TempDir dir;
    const fs::path file = dir.path() / "sim.json";
    writeText(file, R"({"web":{"port":4100},"protocols":{"rdm":{"timeout_ms":32000}}})");
    std::ostringstream errors;
    auto config = ResponderConfig::loadFromNxConfig(file.string(), errors);
    ASSERT_TRUE(config) << errors.str();
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(config->web.port, 4100);
    EXPECT_EQ(config->configPath, file.string());

    // Null stands for a file that is never written. The list type is spelled out because a string
    // literal and nullptr do not lead to one common deduced type.
    for (const char* text : std::initializer_list<const char*>{"{\"web\":", nullptr}) {
        const fs::path bad = dir.path() / (text ? "bad.json" : "missing.json");
        if (text)
            writeText(bad, text);
        errors.str("");
        EXPECT_FALSE(ResponderConfig::loadFromNxConfig(bad.string(), errors));
        const std::string line = errors.str();
        // This check is needed by the next one: for an empty line, find gives npos and size() - 1
        // wraps around to the same value, so the comparison would pass.
        EXPECT_FALSE(line.empty());
        // If the first line end is also the last character, the text is exactly one line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}
