// The Sig-Net settings of the production server as a new user meets them, in a test-bed namespace on an
// empty writable root: a passphrase becomes an encrypted credential (checked with sqlite3, the files'
// modes and python3's `cryptography`), the live data shows presence flags only, every runtime start in
// secure mode is one session more, the refusals keep the stored row, a lost master key leaves Sig-Net
// passive, and no log holds a key or the passphrase.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "signet/CredentialTestSupport.h"
#include "signet/SignetTestSupport.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Hands back the row exactly as stored, so the test can search it for secrets and compare it byte
// for byte before and after a refusal. A failed query comes back from databaseQuery as text
// starting "failed: ", not as an empty row.
std::string signetSettingsRow(const fs::path& database) {
    return test::databaseQuery(database, "SELECT value FROM settings WHERE key='korvset_settings'");
}

// Parses without exceptions: empty output or a "failed: ..." text becomes a discarded value, which
// is not an object, and the result is null. A missing level falls back to an empty object and ends
// in null too. Calling value() on that null throws, so the test asserts is_object() on its first
// result.
json signetOfRow(const fs::path& database) {
    const json row = json::parse(signetSettingsRow(database), nullptr, false);
    if (!row.is_object()) return json();
    return row.value("server", json::object()).value("protocols", json::object()).value("signet", json());
}

// lstat does not follow a symbolic link, so a link in place of the file shows its own mode. The
// mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600. A path
// that cannot be read gives 0, which matches none of the modes expected below.
unsigned signetFileMode(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The secret searches are case-sensitive, so a key written in upper-case hex needs its own search
// text. The cast to unsigned char matters because toupper is undefined for negative char values.
std::string signetUpper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST(SignetSettingsProgram, PassphraseToEncryptedCredentialThroughRestartsAndFailures) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "python3", "node"}); !reason.empty()) {
        KORV_NEEDS_PEER(reason);
    }
    // Finding python3 does not prove that the package is there, so the import itself is tried,
    // down to the module for authenticated ciphers.
    if (korvtest::runCommand({"python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"}).exitCode != 0) {
        KORV_NEEDS_PEER("python3 with the cryptography package (python3-cryptography) is not installed");
    }
    if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws")) {
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
    }

    // Declared before the test bed and the server, and therefore destroyed after both: the
    // directory outlives the process that writes into it.
    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path database = root / "data" / "rideduvez.db";
    const fs::path credentials = root / "data" / "signet-credentials";
    const fs::path logFile = root / "logs" / "korvset-server-signet.log";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& otherSide = bed.addNamespace("peer");
    bed.connect(serverSide, otherSide, 46);
    const std::uint16_t port = 3080;  // the namespace's own port space
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    // The session id "signet" comes back in the log file's name above. The process output goes to
    // server.out, outside the writable root, where it serves as failure text and is searched for
    // secrets at the end.
    korvtest::Process server =
        serverSide.spawn({test::kServer, "--sessionId", "signet", "--no-console-log", "--listen-port", std::to_string(port)},
                         "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(logFile, "HTTP server listening", 20s)) << test::readText(tmp.path() / "server.out");
    EXPECT_FALSE(fs::exists(credentials)) << "the store touches nothing before a key is given";

    const auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return test::namespaceRequest(serverSide, port, method, path, body);
    };
    // Wraps a fragment in the nesting that signetOfRow unwraps: {"managerSessionId":1} is sent as
    // {"server":{"protocols":{"signet":{"managerSessionId":1}}}}.
    const auto settingsPatch = [&](const json& signet) {
        return call("POST", "/api/server/settings", json{{"server", {{"protocols", {{"signet", signet}}}}}}.dump());
    };
    // Closes the runtime before opening it again, so one call stands for one runtime start, which
    // the session count below relies on.
    const auto reopen = [&](const std::string& rigId) {
        EXPECT_EQ(call("DELETE", "/api/rig/runtime").status, 200);
        const test::HttpReply opened = call("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rigId}}.dump());
        EXPECT_EQ(opened.status, 200) << opened.text;
    };
    // Rereads the whole log on each call, so the newest entry is at the back. dump() writes
    // compact JSON without spaces, which lets the callers search for "signet":"active" wherever it
    // is nested.
    const auto modesLines = [&] {
        std::vector<std::string> modes;
        for (const json& line : test::readJsonLines(logFile)) {
            if (line.value("message", "") != "Protocol modes applied") continue;
            modes.push_back(line.dump());
        }
        return modes;
    };

    ASSERT_EQ(call("POST", "/api/server/session/user", R"({"guest":true})").status, 200);
    const test::HttpReply rig = call("POST", "/api/rigs", R"({"name":"Sig-Net stage","scopeMode":"all","selectedUniverses":[]})");
    ASSERT_EQ(rig.status, 201) << rig.text;
    const std::string rigId = rig.body.value("id", "");
    // This start comes before a key is given. The session count takes its baseline later, so it
    // does not enter the differences checked there.
    const test::HttpReply opened = call("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.text;

    // The public vector's passphrase.
    const test::HttpReply saved = settingsPatch({{"k0Passphrase", signet::test::kVectorPassphrase}});
    ASSERT_EQ(saved.status, 200) << saved.text;
    EXPECT_EQ(saved.body.value("message", ""), "Settings saved");

    const std::string row = signetSettingsRow(database);
    const json signet = signetOfRow(database);
    ASSERT_TRUE(signet.is_object()) << row;
    // Exactly one key set is asserted before the indexing below, since operator[] on a const json
    // does not check for a missing key or index.
    ASSERT_EQ(signet.value("keySets", json::array()).size(), 1u) << row;
    const json keySet = signet["keySets"][0];
    const std::string reference = keySet.value("credentialReference", "");
    EXPECT_EQ(reference.size(), 53u) << row;
    EXPECT_TRUE(keySet.contains("k0SetAt")) << row;
    // The field names are searched as well as the values: finding one would mean that the
    // request's own fields had reached the row. Searching the raw text covers every field, not
    // just the expected ones.
    for (const std::string& secret : {std::string("k0Hex"), std::string("k0Passphrase"), std::string(signet::test::kVectorPassphrase),
                                     std::string(signet::test::kVectorK0Hex), signetUpper(signet::test::kVectorK0Hex)}) {
        EXPECT_EQ(row.find(secret), std::string::npos) << secret << " in " << row;
    }

    EXPECT_EQ(signetFileMode(credentials), 0700u);
    EXPECT_EQ(signetFileMode(credentials / "master.key"), 0600u);
    EXPECT_EQ(fs::file_size(credentials / "master.key"), 32u);
    // Collects the envelopes by suffix, so master.key is passed over. The count is asserted before
    // envelopes[0] is used.
    std::vector<fs::path> envelopes;
    for (const auto& entry : fs::directory_iterator(credentials)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".staged-")) << "staging file left: " << name;
        if (name.ends_with(".credential")) envelopes.push_back(entry.path());
    }
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(fs::file_size(envelopes[0]), 72u);
    EXPECT_EQ(signetFileMode(envelopes[0]), 0600u);
    // A second implementation opens the envelope, so an error the server made alike in writing and
    // reading would still show. The comparison is exact, including the final line feed, so extra
    // output fails it too.
    const korvtest::CommandResult outside = korvtest::runCommand({"python3", KORV_SOURCE_DIR "/tests/signet/scripts/open_credential_envelope.py",
                                                                  (credentials / "master.key").string(), envelopes[0].string(), reference});
    EXPECT_EQ(outside.output, std::string(signet::test::kVectorK0Hex) + "\n");

    // The live data: presence flags and times, never the key or the reference.
    const korvtest::CommandResult live = serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "30000", R"("hasK0":true)"}));
    EXPECT_EQ(live.exitCode, 0) << live.output.substr(0, 3000);
    // Only the first output line is parsed as the reply; without a line feed, substr takes the
    // whole output. The secret search below covers all the output.
    const json liveReply = json::parse(live.output.substr(0, live.output.find('\n')), nullptr, false);
    ASSERT_TRUE(liveReply.is_object()) << live.output.substr(0, 3000);
    const json liveSignet = liveReply["payload"]["data"]["metadata"]["discovery"]["signet"];
    EXPECT_EQ(liveSignet.value("hasK0", false), true) << liveSignet;
    EXPECT_EQ(liveSignet.value("k0SetAt", ""), keySet.value("k0SetAt", "")) << liveSignet;
    for (const std::string& secret : {reference, std::string(signet::test::kVectorK0Hex), signetUpper(signet::test::kVectorK0Hex)}) {
        EXPECT_EQ(live.output.find(secret), std::string::npos) << secret;
    }

    // Every runtime start in secure mode is one session more, and Sig-Net keeps its stored mode.
    const std::uint64_t session = signetOfRow(database).value("managerSessionId", std::uint64_t{0});
    for (std::uint64_t start = 1; start <= 2; ++start) {
        reopen(rigId);
        EXPECT_EQ(signetOfRow(database).value("managerSessionId", std::uint64_t{0}), session + start);
    }
    auto modes = modesLines();
    ASSERT_FALSE(modes.empty());
    EXPECT_NE(modes.back().find(R"("signet":"active")"), std::string::npos) << modes.back();

    // Refusals: a credential reference, and a session id that would go back, leave the row as it was.
    const std::string before = signetSettingsRow(database);
    // The reference sent is the one already in use, so the refusal cannot be put down to an
    // unknown value.
    const test::HttpReply manual = settingsPatch({{"keySets", {{{"id", "default"}, {"credentialReference", reference}}}}});
    EXPECT_EQ(manual.status, 400) << manual.text;
    EXPECT_EQ(manual.body.value("message", ""), "These Sig-Net key settings cannot be changed manually.") << manual.text;
    EXPECT_EQ(signetSettingsRow(database), before);
    // Unlike the reference, this patch is answered with 200 and the value is ignored. After two
    // starts the stored number is at least 2, so 1 always lies behind it.
    EXPECT_EQ(settingsPatch({{"managerSessionId", 1}}).status, 200);
    EXPECT_EQ(signetOfRow(database).value("managerSessionId", std::uint64_t{0}), session + 2);

    // A regular file where the credential directory belongs: the key cannot be saved, nothing changes.
    fs::rename(credentials, root / "data" / "signet-credentials.moved");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request is sent.
    std::ofstream(credentials) << "not a directory";
    const std::string unchanged = signetSettingsRow(database);
    const test::HttpReply refused = settingsPatch({{"k0Passphrase", "Another-Passphrase-9"}});
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_EQ(refused.body.value("message", ""), "KorvSet could not securely save the Sig-Net keys. Please try again.");
    EXPECT_EQ(signetSettingsRow(database), unchanged);
    // The regular file has to go first: a directory cannot be renamed onto it.
    fs::remove(credentials);
    fs::rename(root / "data" / "signet-credentials.moved", credentials);

    // The master key lost while the envelope stays: the key set is unusable and Sig-Net runs passive.
    fs::remove(credentials / "master.key");
    // A new start makes the server choose its modes again. If it logged no new line, the last one
    // would still say "active" and the check for "passive" would fail.
    reopen(rigId);
    modes = modesLines();
    ASSERT_FALSE(modes.empty());
    EXPECT_NE(modes.back().find(R"("signet":"passive")"), std::string::npos) << modes.back();
    bool unusableLogged = false;
    // The reason is searched in the whole dumped line, so the check does not depend on which field
    // carries it.
    for (const json& line : test::readJsonLines(logFile)) {
        if (line.value("message", "") == "Sig-Net key set unavailable" &&
            line.dump().find("Sig-Net credential master key is missing while encrypted credentials exist") != std::string::npos) {
            unusableLogged = true;
        }
    }
    EXPECT_TRUE(unusableLogged);
    const korvtest::CommandResult lost = serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "30000", R"("hasK0":false)"}));
    EXPECT_EQ(lost.exitCode, 0) << lost.output.substr(0, 3000);
    EXPECT_FALSE(fs::exists(credentials / "master.key")) << "no new key while an envelope exists";

    // The server is stopped and waited for before the logs are read, so what it writes while
    // shutting down is searched too.
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    EXPECT_EQ(server.waitFor(15000), 0) << test::readText(tmp.path() / "server.out");

    // No log holds a key or the passphrase, as text or as raw bytes.
    std::vector<std::string> secrets = {signet::test::kVectorPassphrase, "Another-Passphrase-9"};
    for (const char* hex : {signet::test::kVectorK0Hex, signet::test::kVectorManagerGlobalHex, signet::test::kVectorCitizenHex,
                            signet::test::kVectorSenderHex}) {
        secrets.push_back(hex);
        secrets.push_back(signetUpper(hex));
        const std::vector<std::uint8_t> raw = signet::test::hex(hex);
        // Built from iterators so that zero bytes inside the key are kept; a C string would end at
        // the first one.
        secrets.emplace_back(raw.begin(), raw.end());
    }
    // server.out lies outside root/logs, so the directory walk would miss it.
    std::vector<fs::path> logs{tmp.path() / "server.out"};
    for (const auto& entry : fs::recursive_directory_iterator(root / "logs")) {
        if (entry.is_regular_file()) logs.push_back(entry.path());
    }
    for (const fs::path& path : logs) {
        const std::string text = test::readText(path);
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            // Failures name the index, not the secret. Two passphrases come first, then three
            // forms of each key: index 4 is the first key's raw bytes, index 5 the second key's
            // hex as given.
            EXPECT_EQ(text.find(secrets[i]), std::string::npos) << path << " holds secret " << i;
        }
    }
}
