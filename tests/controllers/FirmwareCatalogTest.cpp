/*
 * Checks how a firmware catalogue file is loaded, looked up and reported, using small JSON files
 * written to temporary directories. Most tests write a file, construct a FirmwareCatalog on its
 * path, call load() and then query it; findEntry() answers from the last load.
 * buildFirmwareCatalogResponse() takes a path rather than the catalogue object, so the tests run
 * both on the same file and compare loaded flag and error text. The working directory and the
 * loaded catalogue path are process-wide, so the tests that change them put them back.
 */
#include "controllers/FirmwareCatalog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Owns a fresh directory for one test and removes it with its contents when the scope ends.
// Declare it before anything that uses the directory, since locals are destroyed in reverse order.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korv-fwcat-XXXXXX").string();
        // mkdtemp creates the directory and writes the chosen name over the trailing X characters
        // of the buffer. That is why the pattern is a mutable string and why path_ is taken from
        // it only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = fs::path(pattern);
    }
    ~TempDir() {
        // The overload with an error code does not report a failed removal by throwing a
        // filesystem error, which would end the program if it left a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent directories and replaces an existing file, so a test can rewrite its
// catalogue in place. Binary mode keeps the byte count equal to text.size(), which the size limit
// cases depend on.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Changes the working directory for one test.
class WorkingDirectory {
public:
    // The old directory is read in the initializer list, before the body changes it. The setting
    // belongs to the whole process, so relative paths elsewhere are affected too while this object
    // lives.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// Only the fixed start of the message; the parser's own detail follows it, so tests match it as a
// prefix.
constexpr const char* kParsePrefix = "Failed to parse firmware catalog: ";
// The complete message for JSON that parses but has the wrong shape, compared in full.
constexpr const char* kSchema =
    "Invalid firmware catalog schema: expected firmware record array or object with 'models' array";

}  // namespace

// Two names denote the same model when their keys are equal: "Gate 8" and "gate-8" both give
// GATE8. Letters are ASCII only: the two UTF-8 bytes of the a-umlaut are dropped, leaving GTE. A
// name with nothing to keep gives the empty key.
TEST(FirmwareCatalog, NormalizeTokenKeepsLettersAndDigitsUpperCased) {
    struct Case {
        std::string name, key;
    } cases[] = {
        {"Gate 8", "GATE8"}, {"gate-8", "GATE8"}, {"gate-8 mk2", "GATE8MK2"}, {"GATE8MK2", "GATE8MK2"},
        {"a.b_c", "ABC"},    {"-- .", ""},        {"g\xC3\xA4te", "GTE"},     {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareCatalog::normalizeToken(c.name), c.key) << c.name;
}

TEST(FirmwareCatalog, ArtifactPathsResolveAgainstTheCatalogueDirectory) {
    const fs::path catalogue = "/opt/cat/config.json";
    // Normalizing here lets the expectations ignore whether the function itself removes dot
    // segments: "../fw/gate8.bin" under /opt/cat becomes /opt/fw/gate8.bin. An absolute file name
    // does not take the catalogue directory at all.
    auto resolve = [&](const std::string& file) {
        return FirmwareCatalog::resolveArtifactPath(file, catalogue).lexically_normal().string();
    };
    EXPECT_EQ(resolve("fw/gate8.bin"), "/opt/cat/fw/gate8.bin");
    EXPECT_EQ(resolve("../fw/gate8.bin"), "/opt/fw/gate8.bin");
    EXPECT_EQ(resolve("/srv/./images/../gate8.bin"), "/srv/gate8.bin");
    // A catalogue path without a directory: the working directory.
    EXPECT_EQ(FirmwareCatalog::resolveArtifactPath("x.bin", "config.json"), fs::current_path() / "x.bin");
}

TEST(FirmwareCatalog, RelativeCataloguePathResolvesAgainstTheWorkingDirectory) {
    TempDir dir;
    writeFile(dir.path() / "sub" / "config.json", R"([{"DeviceType": "Gate 8"}])");
    // Declared after dir, so it is destroyed first: the process leaves the temporary directory
    // before that is deleted.
    WorkingDirectory cwd(dir.path());
    FirmwareCatalog catalog("sub/../sub/./config.json");
    const FirmwareCatalog::State state = catalog.load();
    EXPECT_TRUE(state.loaded) << state.error;
    // The source stays as it was configured, while resolvedSource is absolute and free of dot
    // segments.
    EXPECT_EQ(state.source, "sub/../sub/./config.json");
    EXPECT_EQ(state.resolvedSource, (dir.path() / "sub" / "config.json").string());
    EXPECT_EQ(FirmwareCatalog::resolveCatalogPath("/abs/config.json"), fs::path("/abs/config.json"));
}

// One catalogue text per case: what load() gives and what the response lists.
TEST(FirmwareCatalog, LoadCases) {
    struct Case {
        const char* name;
        std::string text;
        bool loaded;
        std::string errorPrefix;
        size_t entries;
        size_t responseModels;
        // An empty version and a missing artifact differ: "Gate 8||-" means firmware without a
        // version and no web image. Nothing after the equals sign means that the lookup must find
        // no entry.
        std::vector<std::string> expectations;  // "lookup=model|fw|web" checks, fw/web "-" for none
    };
    // Entry and response counts differ on purpose in some rows. Two records with the key GATE8
    // leave one entry, the later one, but the response lists both; an empty model name gives no
    // entry but is still listed. The replacing record is not merged with the earlier one, so its
    // missing web image stays missing.
    const std::vector<Case> cases = {
        {"array layout",
         R"([{"DeviceType": "Gate 8", "FirmwareFile": "g8.bin", "FirmwareVersion": "1.2",
              "WebImageFile": "w.bin", "WebImageVersion": "3"}])",
         true, "", 1, 1, {"gate-8=Gate 8|1.2|3", "GATE8=Gate 8|1.2|3"}},
        {"models layout",
         R"({"other": 1, "models": [{"model": "Gate 8", "firmware": {"path": "g8.bin", "version": "1.2"},
                                     "web": {"path": "w.bin"}}]})",
         true, "", 1, 1, {"gate 8=Gate 8|1.2|"}},
        {"lookup of another model", R"([{"DeviceType": "Gate 8", "FirmwareFile": "g8.bin"}])", true, "", 1, 1,
         {"Gate 8 2=", "gate 8=Gate 8||-"}},
        {"replaced entry drops the missing artifact",
         R"([{"DeviceType": "Gate 8", "FirmwareFile": "a.bin", "FirmwareVersion": "1", "WebImageFile": "w.bin"},
             {"DeviceType": "gate-8", "FirmwareFile": "b.bin", "FirmwareVersion": "2"}])",
         true, "", 1, 2, {"Gate8=gate-8|2|-"}},
        {"empty file names give no artifact",
         R"([{"DeviceType": "Gate 8", "FirmwareFile": "", "FirmwareVersion": "9", "WebImageFile": 5}])", true, "", 1,
         1, {"gate8=Gate 8|-|-"}},
        {"version without path gives no artifact",
         R"({"models": [{"model": "Gate 8", "firmware": {"version": "1"}, "web": "w.bin"}]})", true, "", 1, 1,
         {"gate8=Gate 8|-|-"}},
        {"records without a model are skipped",
         R"([1, "x", {"DeviceType": ""}, {"DeviceType": 7}, {"FirmwareFile": "a.bin"}, {"DeviceType": "N"}])", true,
         "", 1, 1, {"n=N|-|-"}},
        {"empty model names: skipped by load, listed by the response", R"({"models": [{"model": ""}, {"model": 3}]})",
         true, "", 0, 1, {}},
        {"a name without letters is the empty key", R"([{"DeviceType": "--"}])", true, "", 1, 1, {"=--|-|-", " . =--|-|-"}},
        {"empty array", "[]", true, "", 0, 0, {}},
        {"models is an object", R"({"models": {}})", false, kSchema, 0, 0, {}},
        {"a string", R"("x")", false, kSchema, 0, 0, {}},
        {"a number", "42", false, kSchema, 0, 0, {}},
        {"empty file", "", false, kParsePrefix, 0, 0, {}},
        {"not JSON", "{models", false, kParsePrefix, 0, 0, {}},
        {"only the first value is read", R"([{"DeviceType": "A"}] trailing {)", true, "", 1, 1, {"a=A|-|-"}},
    };
    // Each case gets its own directory and catalogue object, so no entries carry over from the row
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "config.json";
        writeFile(file, c.text);
        FirmwareCatalog catalog(file.string());
        const FirmwareCatalog::State state = catalog.load();
        EXPECT_EQ(state, catalog.state());
        EXPECT_EQ(state.loaded, c.loaded);
        EXPECT_EQ(state.entryCount, c.entries);
        if (c.loaded) {
            EXPECT_EQ(state.error, "");
        } else {
            // rfind with position 0 can match only at the start of the string, so this is a prefix
            // test that does not search the rest.
            EXPECT_EQ(state.error.rfind(c.errorPrefix, 0), 0u) << state.error;
            // Compares string contents, as errorPrefix is a std::string. A parse error must add
            // some detail after the prefix; a schema error must be exactly the expected text.
            if (c.errorPrefix == kParsePrefix)
                EXPECT_GT(state.error.size(), c.errorPrefix.size());
            else
                EXPECT_EQ(state.error, c.errorPrefix);
        }
        for (const std::string& expectation : c.expectations) {
            // The first equals sign splits the check, so a lookup may be empty. "=--|-|-" gives
            // the lookup "" and the wanted text "--|-|-", whose bars at 2 and 4 yield model "--",
            // firmware "-" and web "-".
            const auto eq = expectation.find('=');
            const std::string lookup = expectation.substr(0, eq);
            const std::string want = expectation.substr(eq + 1);
            const auto entry = catalog.findEntry(lookup);
            if (want.empty()) {
                EXPECT_FALSE(entry) << lookup;
                continue;
            }
            // Guards the dereferences below. A failed ASSERT returns from the whole test, so later
            // cases do not run either.
            ASSERT_TRUE(entry) << lookup;
            const auto bar1 = want.find('|'), bar2 = want.find('|', bar1 + 1);
            EXPECT_EQ(entry->model, want.substr(0, bar1));
            const std::string fw = want.substr(bar1 + 1, bar2 - bar1 - 1), web = want.substr(bar2 + 1);
            EXPECT_EQ(entry->firmware ? entry->firmware->version : "-", fw) << lookup;
            EXPECT_EQ(entry->web ? entry->web->version : "-", web) << lookup;
            // The version lookup is a second view of the same entries and must agree with
            // findEntry(): an absent artifact is an absent version there, while an artifact
            // without a version gives an empty string.
            const auto latest = catalog.versionLookup().findEntry(lookup);
            ASSERT_TRUE(latest);
            EXPECT_EQ(latest->firmwareVersion.value_or("-"), fw);
            EXPECT_EQ(latest->webVersion.value_or("-"), web);
        }
        // Built from the file and not from the catalog object above, so it must run while dir
        // still exists.
        const json response = firmware_catalog::buildFirmwareCatalogResponse(file.string());
        EXPECT_EQ(response["loaded"], c.loaded);
        EXPECT_EQ(response["models"].size(), c.responseModels);
        if (c.loaded)
            EXPECT_TRUE(response["error"].is_null());
        else
            EXPECT_EQ(response["error"], state.error);
    }
}

// A failed load also discards what an earlier successful one had read: "a" is found first and gone
// after the damaged file. fileMissing separates a file that is not there from one that cannot be
// parsed.
TEST(FirmwareCatalog, MissingFileAndFailedReloadLeaveNoEntries) {
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    writeFile(file, R"([{"DeviceType": "A"}])");
    FirmwareCatalog catalog(file.string());
    ASSERT_TRUE(catalog.load().loaded);
    ASSERT_TRUE(catalog.findEntry("a"));

    writeFile(file, "[");
    const auto broken = catalog.load();
    EXPECT_FALSE(broken.loaded);
    EXPECT_FALSE(broken.fileMissing);  // a damaged file is a fault; the start log warns of it
    EXPECT_EQ(broken.entryCount, 0u);
    EXPECT_FALSE(catalog.findEntry("a"));

    fs::remove(file);
    const auto missing = catalog.load();
    EXPECT_EQ(missing.error, "Firmware catalog file not found");
    EXPECT_TRUE(missing.fileMissing);  // a fresh install: the start log says what is off, at info level
    // A directory in the catalogue's place is no catalogue either.
    fs::create_directory(file);
    // The path exists here but is not a regular file, and the message is the same as for no file.
    EXPECT_EQ(catalog.load().error, "Firmware catalog file not found");
    EXPECT_EQ(firmware_catalog::buildFirmwareCatalogResponse(file.string())["error"], "Firmware catalog file not found");
}

// An artifact that is named but absent on disk still gets an entry with its resolved path; only
// its exists flag is false. Whoever uses the path has to look at that flag.
TEST(FirmwareCatalog, ArtifactExistenceIsCheckedAtLoad) {
    TempDir dir;
    writeFile(dir.path() / "cat" / "fw" / "g8.bin", "12345");
    fs::create_directories(dir.path() / "cat" / "webdir");
    const fs::path file = dir.path() / "cat" / "config.json";
    writeFile(file, R"([{"DeviceType": "A", "FirmwareFile": "fw/g8.bin", "WebImageFile": "webdir"},
                        {"DeviceType": "B", "FirmwareFile": "../missing.bin"}])");
    FirmwareCatalog catalog(file.string());
    ASSERT_TRUE(catalog.load().loaded);
    const auto a = catalog.findEntry("A");
    ASSERT_TRUE(a && a->firmware && a->web);
    EXPECT_EQ(a->firmware->path, (dir.path() / "cat" / "fw" / "g8.bin").string());
    EXPECT_TRUE(a->firmware->exists);
    EXPECT_TRUE(a->web->exists);  // a directory counts
    const auto b = catalog.findEntry("B");
    ASSERT_TRUE(b && b->firmware);
    // "../missing.bin" is taken from the cat directory, so it lands beside cat, and the stored
    // path no longer contains the two dots.
    EXPECT_EQ(b->firmware->path, (dir.path() / "missing.bin").string());
    EXPECT_FALSE(b->firmware->exists);
}

// The response of catalogues with relative, "..", absolute, directory and missing artifacts, with the
// temporary directory replaced by "$TMP", equals the golden file.
TEST(FirmwareCatalog, ResponseMatchesGolden) {
    TempDir dir;
    // Resolves symbolic links in the temporary path up front. The catalogue paths and the text
    // replaced below then share one spelling of the root.
    const fs::path root = fs::weakly_canonical(dir.path());
    writeFile(root / "cat" / "fw" / "gate8.bin", std::string(1000, 'x'));
    writeFile(root / "common" / "web.bin", "web");
    writeFile(root / "abs" / "image.bin", "image!");
    fs::create_directories(root / "cat" / "images");

    // Spliced into the JSON texts below without escaping, so the temporary path must not contain
    // quotes or backslashes.
    const std::string abs = (root / "abs" / "image.bin").string();
    writeFile(root / "cat" / "config.json",
              R"([{"DeviceType": "Gate 8", "FirmwareFile": "fw/gate8.bin", "FirmwareVersion": "1.2",
                   "WebImageFile": "../common/web.bin", "WebImageVersion": "3"},
                  {"DeviceType": "Gate 8", "FirmwareFile": ")" + abs + R"("},
                  {"DeviceType": "Dir", "FirmwareFile": "images", "WebImageFile": "missing.bin", "WebImageVersion": "4"},
                  {"DeviceType": "", "FirmwareFile": "fw/gate8.bin"},
                  {"DeviceType": "Empty", "FirmwareFile": ""}])");
    // The models layout with irregular records: an extra key, an exists value supplied by the
    // file, an empty model name, a numeric version, a web value that is not an object, and
    // elements without a model. The golden file fixes how each comes out.
    writeFile(root / "cat" / "models.json",
              R"({"models": [
                   {"model": "Gate 8", "firmware": {"path": "fw/./gate8.bin", "version": "1.2", "notes": "keep",
                                                    "exists": "overwritten"},
                    "web": {"path": "../common/web.bin"}},
                   {"model": "", "firmware": {"path": ")" + abs + R"("}, "web": {"version": "5"}},
                   {"model": "Dir", "firmware": {"path": "images"}, "web": {"path": ""}},
                   {"model": "Missing", "firmware": {"path": "nope/missing.bin", "version": 7}, "web": "x"},
                   {"name": "no model"}, 12]})");

    json actual = json::object();
    actual["array"] = firmware_catalog::buildFirmwareCatalogResponse((root / "cat" / "config.json").string());
    actual["models"] = firmware_catalog::buildFirmwareCatalogResponse((root / "cat" / "models.json").string());
    std::string text = actual.dump(2);
    // The directory name changes with each run, so it must go before the comparison. Each pass
    // removes one occurrence and the search starts again from the beginning until none is left.
    for (std::string::size_type at; (at = text.find(root.string())) != std::string::npos;)
        text.replace(at, root.string().size(), "$TMP");

    // Found through the source directory set at build time, so the test does not depend on where
    // it is started.
    const fs::path goldenPath = fs::path(KORV_SOURCE_DIR) / "tests/controllers/data/firmware_catalog_response.json";
    std::ifstream golden(goldenPath);
    ASSERT_TRUE(golden.is_open()) << goldenPath;
    const json expected = json::parse(golden);
    // Both sides are compared as parsed JSON: key order and spacing do not matter, but the order
    // of array elements, and so of the models, does.
    EXPECT_EQ(json::parse(text), expected) << text;
}

// Tests both limits at the last accepted value and the first refused one. The refused texts are
// well-formed JSON arrays, so only size or depth can make them fail, and both are reported as
// parse errors.
TEST(FirmwareCatalog, OversizedAndDeeplyNestedFilesFailWithThePrefix) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        bool fails;
    };
    // The two brackets take the remaining two bytes, so the file is exactly kMaxFileBytes long and
    // holds an empty array. One more trailing space puts it over the limit without changing the
    // JSON value.
    std::string big = "[" + std::string(FirmwareCatalog::kMaxFileBytes - 2, ' ') + "]";
    std::string bigger = big + " ";
    const std::vector<Case> cases = {
        {"16 MiB exactly", big, false},
        {"16 MiB + 1", bigger, true},
        {"64 levels", std::string(64, '[') + std::string(64, ']'), false},
        {"65 levels", std::string(65, '[') + std::string(65, ']'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "config.json";
        writeFile(file, c.text);
        FirmwareCatalog catalog(file.string());
        const auto state = catalog.load();
        const json response = firmware_catalog::buildFirmwareCatalogResponse(file.string());
        // Accepted files are arrays without usable records, which still count as loaded: having no
        // entries is not an error.
        if (!c.fails) {
            EXPECT_TRUE(state.loaded) << state.error;
            EXPECT_TRUE(response["loaded"]);
            continue;
        }
        EXPECT_FALSE(state.loaded);
        EXPECT_EQ(state.error.rfind(kParsePrefix, 0), 0u) << state.error;
        EXPECT_EQ(response["error"], state.error);
    }
}

// The catalogue view the clients read is of the file the server loaded (the demo's own catalogue, beside
// its program), not of the configured firmware directory, which the demo has none in.
TEST(FirmwareCatalog, TheViewShowsTheCatalogueTheServerLoaded) {
    const fs::path file = fs::path(KORV_SOURCE_DIR) / "data/demo/demo-firmware-catalog.json";
    // Sets the path that the call without an argument uses, for the whole process.
    firmware_catalog::setLoadedCatalogPath(file.string());
    const json loaded = firmware_catalog::buildFirmwareCatalogResponse();
    // Cleared before the checks, because a failing ASSERT returns at once and would leave the path
    // set for later tests. The last check also needs it cleared to see the configured path.
    firmware_catalog::setLoadedCatalogPath({});
    EXPECT_EQ(loaded["source"], file.string());
    EXPECT_EQ(loaded["loaded"], true) << loaded.dump();
    // Must stop the test when the list is empty, as the next check reads element 0.
    ASSERT_FALSE(loaded["models"].empty());
    EXPECT_EQ(loaded["models"][0]["model"], "Kaldor Gateway 2");
    // With none loaded, the configured directory's file.
    EXPECT_EQ(firmware_catalog::buildFirmwareCatalogResponse()["source"], firmware_catalog::configuredCatalogPath());
}
