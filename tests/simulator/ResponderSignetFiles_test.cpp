// The simulated Sig-Net node's files: the encrypted credential store, the session state file, the key text
// of the configuration, offboarding and onboarding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "signet/KeyDerivation.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderConfig.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "simulator/ResponderSignetCredentialStore.h"
#include "support/FilesAndWaits.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Files = ResponderIntegrationFiles;
using Store = ResponderSignetCredentialStore;

// Replaces the whole file and closes it within the statement, so the code under test sees all of
// it. It creates no directories; the parent must exist. Binary mode keeps the bytes of a
// credential as they are.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string fileText(const fs::path& path) { return korvtest::readText(path.string()); }
// A failed stat gives 0, which no check here expects, so a missing path fails the test.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// Fills the four keys with different patterns, so a store that swaps two of them is noticed. Seed
// 1 gives 1, 2, 3 for managerGlobal, 1, 3, 5 for managerLocal, 1, 0, 3 for sender and 3, 4, 5 for
// citizen.
Store::Keys keysFilledWith(std::uint8_t seed) {
    Store::Keys keys;
    for (std::size_t i = 0; i < 32; ++i) {
        keys.managerGlobal[i] = static_cast<std::uint8_t>(seed + i);
        keys.managerLocal[i] = static_cast<std::uint8_t>(seed + 2 * i);
        keys.sender[i] = static_cast<std::uint8_t>(seed ^ i);
        keys.citizen[i] = static_cast<std::uint8_t>(seed * 3 + i);
    }
    return keys;
}

bool sameKeys(const Store::Keys& a, const Store::Keys& b) {
    return a.managerGlobal == b.managerGlobal && a.managerLocal == b.managerLocal && a.sender == b.sender &&
           a.citizen == b.citizen;
}

// Takes one store through its whole life. The steps build on each other: the credential of the
// first store is the one replaced, damaged, orphaned and at last erased.
TEST(ResponderSignetCredentialStore, StoresLoadsRefusesAndErases) {
    korvtest::PrivateTempDir temp;
    // Neither level exists yet, so the first store must create both.
    const fs::path directory = temp.path() / "nested" / "credentials";
    Store store(directory);
    // The error text and the keys start out dirty, so the checks below show that load clears them
    // even when it finds nothing.
    std::string error = "stale";
    Store::Keys loaded = keysFilledWith(9);
    EXPECT_EQ(store.load(loaded, error), Store::NothingStored);
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(sameKeys(loaded, Store::Keys{}));

    const Store::Keys first = keysFilledWith(1);
    ASSERT_EQ(store.store(first, false, error), Store::Done) << error;
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(store.masterKeyPath()), 0600u);
    EXPECT_EQ(fs::file_size(store.masterKeyPath()), 32u);
    const std::string credential = fileText(store.credentialPath());
    ASSERT_EQ(credential.size(), 164u);
    EXPECT_EQ(credential.substr(0, 8), "KRSIG001");
    // Exactly the master key and the credential; a temporary file left behind would make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 2);
    ASSERT_EQ(store.load(loaded, error), Store::Done) << error;
    EXPECT_TRUE(sameKeys(loaded, first));

    // Create-only keeps the old credential; replace installs the new keys with a new nonce.
    EXPECT_EQ(store.store(keysFilledWith(2), false, error), Store::Failed);
    EXPECT_EQ(error, "Sig-Net operational credential already exists");
    EXPECT_EQ(fileText(store.credentialPath()), credential);
    // The same keys go in again, so the bytes of the file can differ only through the encryption.
    ASSERT_EQ(store.store(first, true, error), Store::Done);
    EXPECT_NE(fileText(store.credentialPath()), credential);
    ASSERT_EQ(store.load(loaded, error), Store::Done);
    EXPECT_TRUE(sameKeys(loaded, first));

    // Tampered, cut short, or without its master key: unreadable.
    const std::string good = fileText(store.credentialPath());
    const std::string authentication = "Sig-Net operational credential is unavailable or failed authentication";
    // The first text has one bit changed at offset 100 with the length kept, the second is one
    // byte short of 164. Both must give the same error text, so the caller is not told which it
    // was.
    for (const std::string& bad : {std::string(good).replace(100, 1, 1, char(good[100] ^ 1)), good.substr(0, 163)}) {
        writeFile(store.credentialPath(), bad);
        EXPECT_EQ(store.load(loaded, error), Store::Failed);
        EXPECT_EQ(error, authentication);
        // No key from an earlier load may survive a failed one.
        EXPECT_TRUE(sameKeys(loaded, Store::Keys{}));
    }
    // The good credential goes back first, so the missing master key is the one thing wrong from
    // here on.
    writeFile(store.credentialPath(), good);
    fs::remove(store.masterKeyPath());
    // Even with replace allowed, the store does not make a new master key beside an existing
    // credential.
    EXPECT_EQ(store.store(first, true, error), Store::Failed);
    EXPECT_EQ(error, "Sig-Net credential master key is missing");
    EXPECT_EQ(store.load(loaded, error), Store::Failed);
    EXPECT_EQ(error, authentication);

    // A store whose master key is gone can still be erased; then there is nothing left to erase.
    EXPECT_EQ(store.erase(error), Store::Done) << error;
    EXPECT_FALSE(fs::exists(directory));
    // A second erase is told apart from the first, and it is not a failure.
    EXPECT_EQ(store.erase(error), Store::NothingStored);
}

TEST(ResponderSignetSession, AdvanceKeepsMembersAndNeverWraps) {
    korvtest::PrivateTempDir temp;
    const fs::path path = temp.path() / "state" / "device.signet-session";
    // Neither the file nor its directory exists. The first advance creates both and begins at 1,
    // and the writes below rely on that directory.
    EXPECT_EQ(Files::advanceSignetSessionId(path.string()), 1u);
    EXPECT_EQ(fileText(path), "{\n  \"session_id\": 1\n}\n");

    struct Case {
        const char* name;
        std::string before;
        std::optional<std::uint32_t> next;
        std::string after;  // empty: unchanged
    };
    // A file may hold a bare number or an object. 4294967295 is the largest 32-bit value, so one
    // more would wrap to 0 and reuse old ids; it is refused instead. An empty file is also refused
    // and not treated as a first start.
    const std::vector<Case> cases = {
        {"legacy number", "  41\n", 42, "{\n  \"session_id\": 42\n}\n"},
        {"extra members", R"({"session_id": 7, "offboarded": false})", 8,
         "{\n  \"offboarded\": false,\n  \"session_id\": 8\n}\n"},
        {"last id", "4294967295", std::nullopt, ""},
        {"empty file", "", std::nullopt, ""},
        {"not a number", "{\"session_id\": \"7\"}", std::nullopt, ""},
        {"too large", "4294967296", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.before);
        EXPECT_EQ(Files::advanceSignetSessionId(path.string()), c.next);
        // A refused advance must leave the old text byte for byte, so nothing is lost that could
        // still be repaired.
        EXPECT_EQ(fileText(path), c.after.empty() ? c.before : c.after);
        EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    }
    // An empty path is refused as well; it does not count as a missing file that starts at 1.
    EXPECT_EQ(Files::advanceSignetSessionId(""), std::nullopt);
}

// First a full round trip, then texts the loader must judge, then states the writer must refuse.
// The filled state from the top is the valid base for the refusals at the end.
TEST(ResponderSignetSession, FullStateRulesAndRoundTrip) {
    korvtest::PrivateTempDir temp;
    const std::string path = (temp.path() / "session").string();
    Files::SignetConfigurationState state;
    state.sessionId = 5;
    state.changeCount = 3;
    state.deviceLabel = "Pit Node";
    state.endpointUniverse = 12;
    state.endpointLabel = "Output";
    state.networkPresent = true;
    state.networkIpv4Mode = 1;
    state.networkIpv4Address = 0x0A000002;
    state.networkIpv4Netmask = 0xFFFFFF00;
    ASSERT_TRUE(Files::writeSignetConfiguration(path, state));
    const auto loaded = Files::loadSignetConfiguration(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deviceLabel, "Pit Node");
    EXPECT_EQ(loaded->networkIpv4Address, 0x0A000002u);
    EXPECT_TRUE(loaded->networkPresent);
    // The advance keeps the full state; a full write drops members it does not know.
    ASSERT_EQ(Files::advanceSignetSessionId(path), 6u);
    EXPECT_EQ(Files::loadSignetConfiguration(path)->changeCount, 3);

    struct Load {
        const char* name;
        std::string text;
        bool loads;
    };
    // The network members belong together, so the mode alone makes the file unreadable. The third
    // text leaves out the optional members and has an unknown one, and still loads.
    const std::vector<Load> loads = {
        {"reset record", R"({"change_count":0,"offboarded":true,"session_id":0})", false},
        {"one network member", R"({"session_id":1,"change_count":0,"device_label":"a","multicast_override":0,
           "endpoint_universe":1,"endpoint_label":"b","network_ipv4_mode":1})", false},
        {"defaults", R"({"session_id":1,"change_count":0,"device_label":"a","multicast_override":0,
           "endpoint_universe":1,"endpoint_label":"b","unknown":true})", true},
        {"universe out of range", R"({"session_id":1,"change_count":0,"device_label":"a","multicast_override":0,
           "endpoint_universe":64000,"endpoint_label":"b"})", false},
    };
    for (const Load& l : loads) {
        SCOPED_TRACE(l.name);
        writeFile(path, l.text);
        // Hides the outer state inside this loop; the outer one stays intact for the refusals
        // below.
        const auto state = Files::loadSignetConfiguration(path);
        EXPECT_EQ(state.has_value(), l.loads);
        if (state) {
            // Values for members the text leaves out: direction 1 and RDM setting 3, and no
            // network settings.
            EXPECT_EQ(state->endpointDirection, 1);
            EXPECT_EQ(state->rdmConfig, 3);
            EXPECT_FALSE(state->networkPresent);
        }
    }

    struct Refusal {
        const char* name;
        void (*change)(Files::SignetConfigurationState&);
    };
    // The last label is broken UTF-8: 0xC3 opens a two-byte character, but an opening parenthesis
    // cannot continue it.
    const Refusal refusals[] = {
        {"session 0", [](Files::SignetConfigurationState& s) { s.sessionId = 0; }},
        {"multicast override", [](Files::SignetConfigurationState& s) { s.multicastOverride = 1; }},
        {"universe 64000", [](Files::SignetConfigurationState& s) { s.endpointUniverse = 64000; }},
        {"65-byte label", [](Files::SignetConfigurationState& s) { s.deviceLabel.assign(65, 'x'); }},
        {"invalid UTF-8", [](Files::SignetConfigurationState& s) { s.endpointLabel = "\xC3("; }},
    };
    // Not a valid state, so any write at all would show in the comparison.
    writeFile(path, "before");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Copied afresh each time, so one case's bad value does not carry over to the next.
        Files::SignetConfigurationState bad = state;
        r.change(bad);
        EXPECT_FALSE(Files::writeSignetConfiguration(path, bad));
        EXPECT_EQ(fileText(path), "before");
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }

    // A rename that fails keeps the old target and leaves no temporary file.
    const fs::path occupied = temp.path() / "occupied";
    // A directory that is not empty cannot be replaced by renaming a file onto it, so the write
    // fails at its last step, after the temporary file was made.
    fs::create_directories(occupied / "inside");
    EXPECT_FALSE(Files::writeSignetConfiguration(occupied.string(), state));
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    EXPECT_FALSE(fs::exists(occupied.string() + ".tmp"));
}

// A secure device's configuration file with K0 text, in a directory of its own.
struct SecureDevice {
    // Writes the file before loading it, since the operations under test work on the file by its
    // path. The config member is the state at load time and does not follow later changes on disk.
    SecureDevice() {
        json document = json::parse(responder::defaultConfigDocument());
        document["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "secure"}};
        // 64 upper-case digits, the form a K0 has to have.
        document["device"]["signet"]["k0_hex"] = std::string(64, 'A');
        document["device"]["signet"]["scope"] = "venue";
        configPath = (temp.path() / "device.json").string();
        writeFile(configPath, document.dump(2));
        std::ostringstream errors;
        auto loaded = ResponderConfig::loadFromJson(document, configPath, errors);
        // A constructor cannot use the ASSERT macros, because they return from the function.
        if (!loaded) ADD_FAILURE() << errors.str();
        config = std::move(*loaded);
    }
    // Writes an onboarding file and gives its path. The same name is overwritten by the next call.
    std::string equalKeys(const std::string& body, const std::string& name = "keys.equalkeys") {
        const std::string path = (temp.path() / name).string();
        writeFile(path, body);
        return path;
    }
    // Parsed from disk on each call, so it shows what an operation did to the file.
    json configDocument() const { return json::parse(fileText(configPath)); }

    // Declared before the other members, so the directory exists when the constructor body runs
    // and is removed after they are gone.
    korvtest::PrivateTempDir temp;
    std::string configPath;
    ResponderConfig config;
};

// Offboards a device that has keys and a session, tries bad key files, then onboards it. Session
// id 17 runs through all of it, because a returning node must not start again at 1.
TEST(ResponderSignetKeys, OffboardingAndOnboardingKeepTheSession) {
    SecureDevice device;
    const std::string sessionPath = device.config.signet.session_state_path;
    const std::string credentialPath = device.config.signet.credential_store_path;
    Store store(credentialPath);
    std::string error;
    // Something has to be stored first, or the later check for the missing directory would prove
    // nothing.
    ASSERT_EQ(store.store(keysFilledWith(4), false, error), Store::Done);
    writeFile(sessionPath, R"({"session_id": 17, "change_count": 2})");

    std::ostringstream out;
    // Only the configuration path is passed; the session and credential paths come from the
    // configuration itself.
    ASSERT_TRUE(Files::offboardSignetLocally(device.configPath, out)) << out.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(device.configDocument()["device"]["signet"].contains("k0_hex"));
    EXPECT_EQ(device.configDocument()["device"]["signet"]["scope"], "venue");
    // The id stays at 17, while the change count goes from 2 to 0.
    EXPECT_EQ(json::parse(fileText(sessionPath)), json::parse(R"({"change_count":0,"offboarded":true,"session_id":17})"));
    EXPECT_FALSE(fs::exists(credentialPath));

    const std::string k0 = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    const std::string good = R"({"sig-net_equal_keys":{"scope":"venue","k0":")" + k0 + R"("}})";
    struct Bad {
        const char* name;
        std::string body;
        std::string file;
        std::string line;
    };
    // Each input has one thing wrong and gets its own message. The last has a good body under the
    // wrong name, so the extension alone is enough for a refusal.
    const std::vector<Bad> bad = {
        {"lower-case K0", R"({"sig-net_equal_keys":{"scope":"venue","k0":")" + std::string(64, 'a') + R"("}})",
         "keys.equalkeys", "Invalid Sig-Net .equalkeys K0 or configured TUID\n"},
        {"third member", R"({"sig-net_equal_keys":{"scope":"venue","k0":")" + k0 + R"(","x":1}})", "keys.equalkeys",
         "Invalid Sig-Net .equalkeys fields\n"},
        {"other scope", R"({"sig-net_equal_keys":{"scope":"local","k0":")" + k0 + R"("}})", "keys.equalkeys",
         "Sig-Net .equalkeys scope does not match device.signet.scope\n"},
        {"not JSON", "{", "keys.equalkeys", "Invalid Sig-Net .equalkeys JSON\n"},
        {"extension", good, "keys.json", "Sig-Net onboarding input must use the .equalkeys extension\n"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        std::ostringstream line;
        EXPECT_FALSE(Files::onboardSignetEqualKeys(device.config, device.equalKeys(b.body, b.file), line));
        EXPECT_EQ(line.str(), b.line);
        // A refused file leaves the device offboarded with no credential, so the next case and the
        // good file below start from the same point.
        EXPECT_FALSE(fs::exists(credentialPath));
        EXPECT_EQ(json::parse(fileText(sessionPath))["offboarded"], true);
    }

    std::ostringstream line;
    ASSERT_TRUE(Files::onboardSignetEqualKeys(device.config, device.equalKeys(good), line)) << line.str();
    EXPECT_EQ(json::parse(fileText(sessionPath)), json::parse(R"({"change_count":0,"offboarded":false,"session_id":17})"));
    // The advance accepts the record that onboarding wrote and goes on from 17 to 18.
    EXPECT_EQ(Files::advanceSignetSessionId(sessionPath), 18u);
    Store::Keys loaded;
    ASSERT_EQ(store.load(loaded, error), Store::Done);
    signet::Key32 k0Bytes{};
    ASSERT_TRUE(Files::parseHexBytes(k0, k0Bytes));
    signet::Tuid tuid{};
    ASSERT_TRUE(Files::parseHexBytes(device.config.signet.tuid_hex, tuid));
    signet::Key32 expected{};
    // The manager local key depends on the device's TUID as well as on K0, while the sender key
    // below needs K0 alone. Checking both shows that the TUID went in where it belongs.
    ASSERT_TRUE(signet::derive_role_key(k0Bytes, signet::KeyRole::ManagerLocal, expected, &tuid));
    EXPECT_EQ(loaded.managerLocal, expected);
    ASSERT_TRUE(signet::derive_role_key(k0Bytes, signet::KeyRole::Sender, expected));
    EXPECT_EQ(loaded.sender, expected);

    // Onboarding twice keeps the first credential.
    const std::string credential = fileText(store.credentialPath());
    std::ostringstream again;
    // Onboarding does not replace keys. The device has to be offboarded before it can take new
    // ones.
    EXPECT_FALSE(Files::onboardSignetEqualKeys(device.config, device.equalKeys(good), again));
    EXPECT_EQ(again.str(), "Sig-Net operational credential already exists\n");
    EXPECT_EQ(fileText(store.credentialPath()), credential);

    // An exhausted session starts over at offboarding.
    writeFile(sessionPath, "4294967295");
    ASSERT_TRUE(Files::eraseSignetKeys(device.configPath, sessionPath, credentialPath));
    EXPECT_EQ(json::parse(fileText(sessionPath))["session_id"], 0);
}

TEST(ResponderSignetKeys, RefusalsChangeNothing) {
    SecureDevice device;
    // Kept to put the file back for the last part of the test.
    const std::string before = fileText(device.configPath);
    json document = device.configDocument();
    // An empty path gives offboarding nowhere to record the session. It must notice that before it
    // takes the K0 out, so the file still has to match.
    document["device"]["signet"]["session_state_path"] = "";
    writeFile(device.configPath, document.dump(2));
    const std::string withEmptyPath = fileText(device.configPath);
    std::ostringstream out;
    EXPECT_FALSE(Files::offboardSignetLocally(device.configPath, out));
    EXPECT_EQ(out.str(), "device.signet.session_state_path must be a non-empty path for local offboarding\n");
    EXPECT_EQ(fileText(device.configPath), withEmptyPath);

    const std::string noDevice = (device.temp.path() / "bare.json").string();
    // A document without a device section is refused and not rewritten, not even in its spacing.
    writeFile(noDevice, R"({"web": {}})");
    EXPECT_FALSE(Files::removeSignetPlaintextKeys(noDevice));
    EXPECT_EQ(fileText(noDevice), R"({"web": {}})");

    // Key text goes; the order of the remaining members stays.
    writeFile(device.configPath, before);
    ASSERT_TRUE(Files::removeSignetPlaintextKeys(device.configPath));
    const std::string after = fileText(device.configPath);
    EXPECT_EQ(after.find("k0_hex"), std::string::npos);
    EXPECT_LT(after.find("\"app\""), after.find("\"device\""));

    ResponderConfig open = device.config;
    open.signet.securityModeOpen = true;
    std::ostringstream line;
    // The body would be refused too, so this message shows that the mode is checked before the
    // content.
    EXPECT_FALSE(Files::onboardSignetEqualKeys(open, device.equalKeys("{}"), line));
    EXPECT_EQ(line.str(), "Sig-Net .equalkeys onboarding requires an enabled secure responder\n");
}

// sim-device's host-side flags run the same operations on a configuration file.
TEST(ResponderSignetKeys, SimDeviceOnboardsAndOffboards) {
    // Runs the built program in a shell, so the flags, the exit status and the printed text are
    // covered along with the file operations.
    SecureDevice device;
    const std::string tool = std::string(KORV_BINARY_DIR) + "/tests/tools/sim-device";
    // Stops here if the program is missing; otherwise the shell's own error text would be compared
    // below.
    ASSERT_TRUE(fs::exists(tool)) << "sim-device not built";
    const auto run = [&](const std::string& arguments) {
        // Error output is merged in and the exit status is added as a last line, so one comparison
        // covers both. A silent success reads exit=0 and nothing else.
        return korvtest::shellOutput(tool + " --config " + device.configPath + " " + arguments + " 2>&1; echo exit=$?");
    };
    const std::string keys = device.equalKeys(
        R"({"sig-net_equal_keys":{"scope":"venue","k0":"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"}})");
    // The refusal for the extension comes before the empty body is looked at, as the message
    // shows.
    EXPECT_EQ(run("--signet-onboard " + device.equalKeys("{}", "keys.txt")),
              "Sig-Net onboarding input must use the .equalkeys extension\nexit=1\n");
    EXPECT_EQ(run("--signet-onboard " + keys), "exit=0\n");
    EXPECT_TRUE(fs::exists(device.config.signet.credential_store_path + "/operational-keys.credential"));
    // Onboarding also takes the old K0 text out of the configuration file; the fixture had put one
    // there.
    EXPECT_FALSE(device.configDocument()["device"]["signet"].contains("k0_hex"));
    EXPECT_EQ(run("--signet-offboard"), "exit=0\n");
    EXPECT_FALSE(fs::exists(device.config.signet.credential_store_path));
    EXPECT_EQ(json::parse(fileText(device.config.signet.session_state_path))["offboarded"], true);
}

}  // namespace
