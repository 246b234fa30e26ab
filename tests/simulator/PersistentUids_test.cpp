/*
 * Exercises how applyResolvedUidMode rewrites the RDM UIDs of a loaded configuration. Dynamic mode
 * needs an interface address, persistent mode derives device ids from a seed kept in an identity
 * file, and absolute mode leaves the configured ids alone. The tests build a configuration from
 * JSON, resolve it once or more, then compare the UIDs, the error text and what is left on disk.
 * Tests that touch the disk work in a temporary directory of their own. Two of them fork, to race
 * the first creation of the identity file and to kill its writer midway.
 */
#include "simulator/PersistentUids.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "simulator/ResponderConfig.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Owns a fresh directory for one test and removes it with all its contents when the test's scope
// ends, also after a failed ASSERT, which returns early.
class UidTempDir {
public:
    UidTempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // constant string.
        std::string pattern = (fs::temp_directory_path() / "korv-uid-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~UidTempDir() {
        // The error_code overload keeps remove_all from reporting a file system error by throwing,
        // which would end the program inside a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Returns the file byte for byte, so that comparisons notice any rewrite. A file that cannot be
// opened reads as an empty string.
std::string readUidText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A root 7ff7:10000001 and fixtures with these device ids on one port.
ResponderConfig configWith(RdmUidMode mode, std::vector<uint32_t> fixtureIds, json extra = json::object()) {
    // The extra settings go in first; the mode and the ports are then set on top, and other keys
    // such as a TUID stay.
    json doc = extra;
    doc["device"]["rdm"]["uid"]["mode"] = mode == RdmUidMode::dynamic ? "dynamic"
                                          : mode == RdmUidMode::persistent ? "persistent"
                                                                           : "absolute";
    // Starts as an explicit array, so that an empty id list gives [] and not null.
    json fixtures = json::array();
    for (uint32_t id : fixtureIds)
        fixtures.push_back({{"uid", {{"manufacturer", 0x7FF7}, {"device_id", id}}}});
    doc["device"]["artnet"]["ports"] = json::array({{{"universe", 0}, {"rdm_devices", fixtures}}});
    std::ostringstream errors;
    auto config = ResponderConfig::loadFromJson(doc, "sim.json", errors);
    // ASSERT cannot be used in a function that returns a value. A failed load is therefore
    // recorded here and the caller goes on with a default configuration.
    EXPECT_TRUE(config) << errors.str();
    if (!config)
        return {};
    return std::move(*config);
}

// The root's UID comes first, then the fixtures in port order; the tests below index the result
// that way.
std::vector<RdmUid> uidsOf(const ResponderConfig& c) {
    std::vector<RdmUid> out{c.rdm.uid};
    for (const auto& port : c.artnet.ports)
        for (const auto& f : port.rdm_devices)
            out.push_back(f.uid);
    return out;
}

constexpr IPv4 kIp = IPv4::fromOctets(10, 0, 0, 5);

}  // namespace

TEST(PersistentUids, DynamicMode) {
    auto c = configWith(RdmUidMode::dynamic, {0x20000000});
    std::ostringstream errors;
    // The directory in this path does not exist and the call still succeeds: dynamic mode needs no
    // identity file.
    ASSERT_TRUE(c.applyResolvedUidMode(kIp, "/nonexistent/identity.json", errors));
    // The results fit a low half made from both 16-bit halves of the configured id: 0x1000 and
    // 0x0001 give 0x1001, and for the fixture 0x2000 and 0x0000 give 0x2000. The high half 0x000F
    // is the same for both.
    EXPECT_EQ(c.rdm.uid, RdmUid(0x7FF7, 0x000F1001));
    EXPECT_EQ(c.artnet.ports[0].rdm_devices[0].uid, RdmUid(0x7FF7, 0x000F2000));
    // The TUID is the manufacturer in four hex digits and the device id padded to eight, hence the
    // zeros before f1001.
    EXPECT_EQ(c.signet.tuid_hex, "7ff7000f1001");
    EXPECT_TRUE(c.uidModeApplied);
    // A second call changes nothing, whatever the address.
    ASSERT_TRUE(c.applyResolvedUidMode(IPv4{}, "/nonexistent/identity.json", errors));
    EXPECT_EQ(c.rdm.uid, RdmUid(0x7FF7, 0x000F1001));
    EXPECT_EQ(errors.str(), "");

    // 0x00011000 has the root's halves swapped, 0x0001 and 0x1000, so two ids that differ in the
    // file meet in f1001. This is caught only after the mode is applied, and the message prints
    // the id without padding.
    auto clash = configWith(RdmUidMode::dynamic, {0x00011000});
    EXPECT_FALSE(clash.applyResolvedUidMode(kIp, "/nonexistent/identity.json", errors));
    EXPECT_EQ(errors.str(), "Duplicate RDM UID after applying dynamic mode: 7ff7:f1001\n");
    // The flag stays clear after a failure, so the configuration does not pass for a resolved one.
    EXPECT_FALSE(clash.uidModeApplied);

    for (IPv4 bad : {IPv4{}, IPv4{0xFFFFFFFF}}) {
        auto noIp = configWith(RdmUidMode::dynamic, {});
        // The stream is shared by several calls and would otherwise still hold the previous
        // message.
        errors.str("");
        EXPECT_FALSE(noIp.applyResolvedUidMode(bad, "/nonexistent/identity.json", errors));
        EXPECT_EQ(errors.str(), "Cannot resolve dynamic RDM UID mode without a valid interface IP\n");
    }
    auto absolute = configWith(RdmUidMode::absolute, {0x20000000});
    errors.str("");
    // Absolute mode asks for neither an address nor a file, so the default address refused above
    // is accepted here.
    EXPECT_TRUE(absolute.applyResolvedUidMode(IPv4{}, "/nonexistent/identity.json", errors));
    EXPECT_EQ(uidsOf(absolute), (std::vector<RdmUid>{{0x7FF7, 0x10000001}, {0x7FF7, 0x20000000}}));
    EXPECT_EQ(errors.str(), "");
}

TEST(PersistentUids, CreatesTheIdentityOnceAndDerivesStableUids) {
    UidTempDir dir;
    // Two levels are missing, and both have to be created with owner-only access, as checked
    // below.
    const fs::path state = dir.path() / "state" / "nested";
    const fs::path identity = state / "installation-identity.json";
    auto first = configWith(RdmUidMode::persistent, {0x20000000, 0x20000001});
    std::ostringstream errors;
    ASSERT_TRUE(first.applyResolvedUidMode(kIp, identity.string(), errors)) << errors.str();
    EXPECT_EQ(errors.str(), "");

    struct stat st{};
    ASSERT_EQ(::stat(identity.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must match
    // exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(state.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string text = readUidText(identity);
    const json document = json::parse(text);
    EXPECT_EQ(document.size(), 2u);
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["seed"].get<std::string>().size(), 64u);
    // Four characters precede the key, which fits an opening brace, a line break and an indent of
    // two.
    EXPECT_EQ(text.find("\"seed\""), 4u);
    EXPECT_EQ(text.back(), '\n');
    // One entry means that no staging file is left beside the identity.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);

    // Manufacturers stay, device ids change, all distinct; the TUID follows the root.
    const auto uids = uidsOf(first);
    EXPECT_EQ(uids.size(), 3u);
    for (const auto& uid : uids)
        EXPECT_EQ(uid.manufacturerId, 0x7FF7);
    EXPECT_NE(uids[0].deviceId, 0x10000001u);
    EXPECT_NE(uids[1], uids[2]);
    EXPECT_EQ(first.signet.tuid_hex, fmt::format("7ff7{:08x}", uids[0].deviceId));

    auto second = configWith(RdmUidMode::persistent, {0x20000000, 0x20000001});
    // The second start finds the file and reads the seed from it: the UIDs repeat and the file
    // keeps its bytes.
    ASSERT_TRUE(second.applyResolvedUidMode(kIp, identity.string(), errors));
    EXPECT_EQ(uidsOf(second), uids);
    EXPECT_EQ(readUidText(identity), text);

    // An explicit TUID stays as configured.
    json explicitTuid;
    // This is the text of the configured root UID 7ff7:10000001. It must stay although the root
    // itself gets a new device id.
    explicitTuid["device"]["signet"]["tuid_hex"] = "7ff710000001";
    auto third = configWith(RdmUidMode::persistent, {}, explicitTuid);
    ASSERT_TRUE(third.applyResolvedUidMode(kIp, identity.string(), errors));
    EXPECT_EQ(third.signet.tuid_hex, "7ff710000001");
}

TEST(PersistentUids, DerivationFromAKnownSeed) {
    UidTempDir dir;
    const fs::path identity = dir.path() / "installation-identity.json";
    std::string seed;
    // Gives the 32 bytes 0 to 31 as 64 hex digits, from "00" up to "1F".
    for (int i = 0; i < 32; ++i)
        seed += fmt::format("{:02X}", i);  // upper case is accepted
    // The temporary stream is closed at the end of the statement, so the whole file is written
    // before it is read below.
    std::ofstream(identity) << json{{"seed", seed}, {"version", 1}}.dump();
    // This is 0x20000000 in decimal, the form in which device ids enter the hash.
    auto c = configWith(RdmUidMode::persistent, {536870912});
    std::ostringstream errors;
    ASSERT_TRUE(c.applyResolvedUidMode(kIp, identity.string(), errors)) << errors.str();
    // SHA-256(seed | "KorvResponder RDM UID v1" 0 label 0 "32759:<device id>" | counter), first four bytes.
    EXPECT_EQ(c.rdm.uid, RdmUid(0x7FF7, 0xE65E67C0));
    EXPECT_EQ(c.artnet.ports[0].rdm_devices[0].uid, RdmUid(0x7FF7, 0x30E8EDBC));
}

TEST(PersistentUids, DamagedIdentityIsReportedAndNeverRewritten) {
    UidTempDir dir;
    const fs::path identity = dir.path() / "installation-identity.json";
    const std::string quoted = "\"" + identity.string() + "\"";
    // Parentheses matter: with braces this would be a string of two characters.
    const std::string seed64(64, 'a');
    // A missing version, or a number other than 1, counts as unsupported. A version of the wrong
    // type, a seed of the wrong type or length or with a non-hex digit, and text that is no
    // complete JSON object count as invalid.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {json{{"seed", seed64}, {"version", 2}}.dump(), "Unsupported KorvResponder installation identity version: "},
        {json{{"seed", seed64}}.dump(), "Unsupported KorvResponder installation identity version: "},
        {json{{"seed", std::string(63, 'a')}, {"version", 1}}.dump(), "Invalid KorvResponder installation identity: "},
        {json{{"seed", std::string(63, 'a') + "g"}, {"version", 1}}.dump(), "Invalid KorvResponder installation identity: "},
        {json{{"seed", 5}, {"version", 1}}.dump(), "Invalid KorvResponder installation identity: "},
        {json{{"seed", seed64}, {"version", "1"}}.dump(), "Invalid KorvResponder installation identity: "},
        {"[]", "Invalid KorvResponder installation identity: "},
        {"", "Invalid KorvResponder installation identity: "},
        {"{\"seed\":", "Invalid KorvResponder installation identity: "},
    };
    for (const auto& c : cases) {
        std::ofstream(identity, std::ios::trunc) << c.text;
        auto config = configWith(RdmUidMode::persistent, {});
        std::ostringstream errors;
        EXPECT_FALSE(config.applyResolvedUidMode(kIp, identity.string(), errors)) << c.text;
        EXPECT_EQ(errors.str(), c.message + quoted + "\n") << c.text;
        // The damaged file must stay as it was, since a fresh seed in its place would silently
        // change the UIDs of the installation.
        EXPECT_EQ(readUidText(identity), c.text);
        EXPECT_FALSE(config.uidModeApplied);
        EXPECT_EQ(config.rdm.uid, RdmUid(0x7FF7, 0x10000001));
    }
    // Unreadable: a directory in its place.
    fs::remove(identity);
    // Reading a directory as a file fails for root too, whom permission bits would not stop.
    fs::create_directory(identity);
    auto config = configWith(RdmUidMode::persistent, {});
    std::ostringstream errors;
    EXPECT_FALSE(config.applyResolvedUidMode(kIp, identity.string(), errors));
    EXPECT_EQ(errors.str(), "Could not read KorvResponder installation identity: " + quoted + "\n");
}

TEST(PersistentUids, ConcurrentFirstStartsAgree) {
    // Who wins depends on timing, so the race is repeated, each time in a new directory.
    for (int round = 0; round < 50; ++round) {
        UidTempDir dir;
        const std::string identity = (dir.path() / "state" / "installation-identity.json").string();
        // The first pipe is the starting gate, the second carries the children's answers back.
        int go[2], results[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                // Nothing is ever written to this pipe. The read returns at end of file, once
                // every copy of the write end is closed, which is why the child has just closed
                // its own.
                char byte;
                (void)::read(go[0], &byte, 1);  // start together
                auto c = configWith(RdmUidMode::persistent, {0x20000000});
                std::ostringstream errors;
                const bool ok = c.applyResolvedUidMode(kIp, identity, errors);
                // Twelve bytes are far below the size up to which pipe writes are atomic, so the
                // two children's records cannot mix.
                const uint32_t ids[3] = {ok ? 1u : 0u, c.rdm.uid.deviceId, c.artnet.ports[0].rdm_devices[0].uid.deviceId};
                (void)::write(results[1], ids, sizeof ids);
                ::_exit(0);
            }
        }
        ::close(go[0]);
        ::close(go[1]);  // releases both
        ::close(results[1]);
        // The records arrive in either order, so they are only compared with each other. With the
        // parent's write end closed, a child that dies without writing leads to a short read and
        // not to a hang.
        uint32_t a[3] = {}, b[3] = {};
        ASSERT_EQ(::read(results[0], a, sizeof a), ssize_t(sizeof a));
        ASSERT_EQ(::read(results[0], b, sizeof b), ssize_t(sizeof b));
        ::close(results[0]);
        for (pid_t child : children)
            ::waitpid(child, nullptr, 0);
        EXPECT_EQ(a[0], 1u);
        EXPECT_EQ(b[0], 1u);
        // Equal ids show that both processes used one seed: the one that came second took over the
        // file of the first.
        EXPECT_EQ(a[1], b[1]) << "round " << round;
        EXPECT_EQ(a[2], b[2]) << "round " << round;
        const fs::path state = fs::path(identity).parent_path();
        // The loser's staging file must be gone as well.
        ASSERT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1) << "round " << round;
        struct stat st{};
        ASSERT_EQ(::stat(identity.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const json document = json::parse(readUidText(identity));
        EXPECT_EQ(document.size(), 2u);
        EXPECT_TRUE(document.contains("seed") && document.contains("version"));
    }
}

TEST(PersistentUids, KilledBeforeTheLinkLeavesOnlyTheTemporaryFile) {
    UidTempDir dir;
    const fs::path identity = dir.path() / "installation-identity.json";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so only the child has the hook and the parent's own call below runs
        // through. SIGKILL cannot be caught, so no cleanup runs, as in a real crash.
        responder::detail::identityBeforeLinkHook = [] { ::raise(SIGKILL); };
        auto c = configWith(RdmUidMode::persistent, {});
        std::ostringstream errors;
        c.applyResolvedUidMode(kIp, identity.string(), errors);
        ::_exit(3);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG has a meaning only after this check. A child that got past the hook would exit
    // normally with 3 and fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(fs::exists(identity));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    // The staging name is random: it carries nothing of the seed.
    EXPECT_EQ(left[0].filename().string().rfind(".staged-", 0), 0u);
    EXPECT_EQ(left[0].filename().string().size(), std::string(".staged-").size() + 16);
    // The content is already written before the link, so the final name does not appear on a file
    // that is still empty.
    EXPECT_FALSE(readUidText(left[0]).empty());
    // Cutting the 8 characters of ".staged-" leaves the 16 random ones, which must not occur in
    // the file.
    EXPECT_EQ(readUidText(left[0]).find(left[0].filename().string().substr(8)), std::string::npos);

    auto c = configWith(RdmUidMode::persistent, {});
    std::ostringstream errors;
    // The leftover file does not block the next start, which creates the identity as usual.
    EXPECT_TRUE(c.applyResolvedUidMode(kIp, identity.string(), errors)) << errors.str();
    EXPECT_TRUE(fs::exists(identity));
}
