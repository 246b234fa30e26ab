// The encrypted file store of Sig-Net root keys: its files and their modes, the refusals and their
// messages, the lifecycle of a reference, an outside decryption with python3's `cryptography`, and what
// concurrent and killed writers (signet-credential-tool processes) leave behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "foundation/CapturedLog.h"
#include "net/testbed/NetTestbed.h"
#include "signet/CredentialTestSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetTestSupport.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace fs = std::filesystem;
using namespace ks::signet_credentials;
using signet::test::CredentialTempDir;

// POSIX leaves this declaration to the program. credSpawn passes it on, so the tool inherits the
// environment of the test.
extern char** environ;

namespace {

const std::string kCredentialTool = KORV_BINARY_DIR "/tests/tools/signet-credential-tool";
const std::string kOpenEnvelopeScript = KORV_SOURCE_DIR "/tests/signet/scripts/open_credential_envelope.py";

// Counts up from `first`, so credBytes(3, 9) is 9, 10, 11. Two calls with another `first` give
// different secrets of the same length, which makes an unwanted overwrite visible. Beyond 255 the
// values wrap to 0.
std::vector<std::uint8_t> credBytes(std::size_t size, std::uint8_t first = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file. The wait for a
// tool's output relies on this: it may read before anything has been written.
std::string credFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewrites an existing file in place, so a damaged or restored key keeps the mode the store gave
// it. Missing parent directories are not created.
void credWriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// lstat reports a link itself and not its target. The mask drops the file type bits and keeps the
// permissions; a missing path gives 0, which matches none of the modes expected below.
unsigned credMode(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted, because a directory is iterated in no particular order and the tests compare whole
// listings. A directory that cannot be opened gives an empty list.
std::vector<std::string> credListing(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Goes by the suffix, so master.key, set-aside keys and staging files do not count.
std::size_t credEnvelopeCount(const fs::path& directory) {
    const auto names = credListing(directory);
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".credential"); });
}

// The directory path is derived from `temp` and the store from the directory, so the members must
// keep this order. The fixture does not create the directory itself: the first write has to do
// that.
class CredentialStoreTest : public ::testing::Test {
protected:
    CredentialTempDir temp;
    fs::path directory = temp.path() / "data" / "signet-credentials";
    EncryptedFileSignetCredentialStore store{directory};
};

}  // namespace

// Follows one secret from an untouched path to a readable envelope, then loosens the modes to see
// them tightened again.
TEST_F(CredentialStoreTest, FirstStoreCreatesThePrivateDirectoryTheKeyAndOneEnvelope) {
    EncryptedFileSignetCredentialStore untouched(temp.path() / "never");
    EXPECT_FALSE(fs::exists(temp.path() / "never")) << "construction touches nothing";

    const auto secret = credBytes(32);
    ASSERT_EQ(store.store("ref-a", secret).code, CredentialStatusCode::Ok);
    EXPECT_EQ(credMode(directory), 0700u);
    EXPECT_EQ(credMode(store.masterKeyPath()), 0600u);
    EXPECT_EQ(fs::file_size(store.masterKeyPath()), 32u);
    const fs::path envelope = store.credentialPath("ref-a");
    // The name has 64 characters before the suffix, however long the reference is. A reference may
    // have 512 characters, more than common file systems take as one file name.
    EXPECT_EQ(envelope.filename().string().size(), 64u + std::string(".credential").size());
    // The envelope adds 40 bytes to the secret: 40 + 32 = 72.
    EXPECT_EQ(fs::file_size(envelope), 72u);
    EXPECT_EQ(credMode(envelope), 0600u);
    // The exact listing also proves that no staging file stayed behind. The envelope comes first
    // as long as its name sorts before the letter m.
    EXPECT_EQ(credListing(directory), (std::vector<std::string>{envelope.filename().string(), "master.key"}));
    const std::string text = credFileText(envelope);
    EXPECT_EQ(text.substr(0, 8), "KSCRED01");
    // The secret must not appear anywhere in the file as plain bytes.
    EXPECT_EQ(text.find(std::string(secret.begin(), secret.end())), std::string::npos);

    const LoadResult loaded = store.load("ref-a");
    EXPECT_EQ(loaded.code, CredentialStatusCode::Ok);
    EXPECT_EQ(loaded.bytes, secret);

    // Loosened modes are restricted again by the next operation.
    fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The directory is now 0750 and the key 0604. A load alone has to bring back 0700 and 0600, so
    // the repair does not depend on a write.
    fs::permissions(store.masterKeyPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(store.load("ref-a").code, CredentialStatusCode::Ok);
    EXPECT_EQ(credMode(directory), 0700u);
    EXPECT_EQ(credMode(store.masterKeyPath()), 0600u);
}

TEST_F(CredentialStoreTest, StoreNeverOverwritesAndReplaceNeverCreates) {
    ASSERT_EQ(store.store("ref-a", credBytes(16)).code, CredentialStatusCode::Ok);
    const std::string before = credFileText(store.credentialPath("ref-a"));
    // The second secret has the same length but other bytes, and the envelope is compared as raw
    // file content, so even a rewrite that still reported AlreadyExists would show.
    const CredentialStatus again = store.store("ref-a", credBytes(16, 9));
    EXPECT_EQ(again.code, CredentialStatusCode::AlreadyExists);
    EXPECT_EQ(credFileText(store.credentialPath("ref-a")), before);

    // Taken before the refused replace, so that an envelope or a staging file left by it would
    // show up as a difference.
    const auto listing = credListing(directory);
    EXPECT_EQ(store.replace("ref-unknown", credBytes(16)).code, CredentialStatusCode::NotFound);
    EXPECT_EQ(credListing(directory), listing);

    // The new secret is longer than the old one (20 bytes after 16), so the length stored in the
    // envelope has to change with the content.
    ASSERT_EQ(store.replace("ref-a", credBytes(20, 7)).code, CredentialStatusCode::Ok);
    EXPECT_EQ(store.load("ref-a").bytes, credBytes(20, 7));
    EXPECT_EQ(store.erase("ref-a").code, CredentialStatusCode::Ok);
    EXPECT_EQ(store.erase("ref-a").code, CredentialStatusCode::NotFound);
    EXPECT_EQ(store.load("ref-a").code, CredentialStatusCode::NotFound);
    // Erasing the last envelope leaves the master key in place.
    EXPECT_EQ(credListing(directory), std::vector<std::string>{"master.key"});
}

// First come damaged envelopes, then a link in place of an envelope, then inputs refused for their
// size. The messages are compared word for word, since they tell apart refusals that share the
// code Failed.
TEST_F(CredentialStoreTest, RefusalsCarryTheirMessages) {
    ASSERT_EQ(store.store("ref-a", credBytes(32)).code, CredentialStatusCode::Ok);
    const std::string envelope = credFileText(store.credentialPath("ref-a"));
    // Writes `n` big-endian into bytes 8 to 11, directly behind the eight magic bytes, then cuts
    // or zero-pads the file to `size`. For 4097, which is 0x1001, the four bytes are 00 00 10 01.
    const auto withLength = [&](std::uint32_t n, std::size_t size) {
        std::string text = envelope;
        text[8] = char(n >> 24), text[9] = char(n >> 16), text[10] = char(n >> 8), text[11] = char(n);
        text.resize(size, '\0');
        return text;
    };
    struct Case {
        const char* name;
        std::string content;  // written as the envelope of "ref-b"
        const char* message;
    };
    std::string tampered = envelope;
    // Flips the lowest bit of one byte behind the header. Magic, length field and file size stay
    // valid, so authentication is the check that has to catch it.
    tampered[30] = char(tampered[30] ^ 1);
    std::string badMagic = envelope;
    badMagic[0] = 'X';
    // Each row is meant to fail one check. 4137 is 4097 + 40, so size and length field agree and
    // the limit of 4096 refuses it; a length of 31 would need 71 bytes, not 72. 39 and 4225 lie
    // one byte outside the accepted file sizes. The first row is an intact envelope, refused
    // because it was sealed for ref-a.
    const Case cases[] = {
        {"envelope of another reference", envelope, "Sig-Net credential authentication failed"},
        {"one ciphertext bit flipped", tampered, "Sig-Net credential authentication failed"},
        {"length field 4097", withLength(4097, 4137), "Sig-Net credential envelope length is invalid"},
        {"length field and size disagree", withLength(31, 72), "Sig-Net credential envelope length is invalid"},
        {"shorter than 40 bytes", envelope.substr(0, 39), "Sig-Net credential envelope is invalid"},
        {"wrong magic", badMagic, "Sig-Net credential envelope is invalid"},
        {"larger than 4224 bytes", std::string(4225, 'x'), "Sig-Net credential could not be read"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the file of the one before, while the envelope of ref-a and the
        // master key stay intact, so a refusal comes from this content alone.
        credWriteFile(store.credentialPath("ref-b"), c.content);
        const LoadResult result = store.load("ref-b");
        EXPECT_EQ(result.code, CredentialStatusCode::Failed) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_TRUE(result.bytes.empty()) << c.name;
    }
    // The old file must go first, because a symlink cannot be created over an existing path.
    // Following the link would reach the envelope of ref-a and end in the authentication message,
    // so the read message shows that the link itself was refused.
    fs::remove(store.credentialPath("ref-b"));
    fs::create_symlink(store.credentialPath("ref-a"), store.credentialPath("ref-b"));
    EXPECT_EQ(store.load("ref-b").message, "Sig-Net credential could not be read") << "a link is never followed";
    fs::remove(store.credentialPath("ref-b"));

    struct InputCase {
        std::string reference;
        std::size_t size;
    };
    // One step outside each limit: secrets have 1 to 4096 bytes, references 1 to 512 characters.
    // Both upper limits are then accepted together.
    for (const InputCase& c : {InputCase{"ref", 4097}, InputCase{"ref", 0}, InputCase{"", 32}, InputCase{std::string(513, 'r'), 32}}) {
        EXPECT_EQ(store.store(c.reference, credBytes(c.size)).message, "Sig-Net credential input is invalid");
        // No envelope exists for these references, yet the answer is not NotFound: the input is
        // checked before the envelope is looked up.
        EXPECT_EQ(store.replace(c.reference, credBytes(c.size)).message, "Sig-Net credential input is invalid");
    }
    EXPECT_EQ(store.store(std::string(512, 'r'), credBytes(4096)).code, CredentialStatusCode::Ok);
    EXPECT_EQ(store.load(std::string(512, 'r')).bytes.size(), 4096u);
    EXPECT_EQ(store.load("").message, "Sig-Net credential reference is empty");
    EXPECT_EQ(store.erase("").message, "Sig-Net credential reference is empty");
}

// With ref-a stored, a new master key would make its envelope unreadable for good. The test
// therefore removes, damages, links and exchanges the key in turn, and expects the original key to
// open ref-a at the end.
TEST_F(CredentialStoreTest, AMissingOrDamagedMasterKeyIsNeverReplacedWhileEnvelopesExist) {
    ASSERT_EQ(store.store("ref-a", credBytes(32)).code, CredentialStatusCode::Ok);
    const std::string key = credFileText(store.masterKeyPath());

    fs::remove(store.masterKeyPath());
    const char* missing = "Sig-Net credential master key is missing while encrypted credentials exist";
    EXPECT_EQ(store.store("ref-b", credBytes(32)).message, missing);
    EXPECT_EQ(store.load("ref-a").message, missing);
    EXPECT_FALSE(fs::exists(store.masterKeyPath())) << "no new key while an envelope exists";

    // 31 and 33 bytes, one to each side of the only valid key size of 32.
    for (const std::string& damaged : {key.substr(0, 31), key + "x"}) {
        credWriteFile(store.masterKeyPath(), damaged);
        EXPECT_EQ(store.load("ref-a").message, "Sig-Net credential master key is missing or invalid");
        EXPECT_EQ(store.store("ref-b", credBytes(32)).message, "Sig-Net credential master key is missing or invalid");
    }
    fs::remove(store.masterKeyPath());
    // The link points to a file that does not exist, yet the message is the one for a damaged key
    // and not the one for a missing key: the link itself counts as something in the key's place.
    fs::create_symlink(temp.path() / "elsewhere.key", store.masterKeyPath());
    EXPECT_EQ(store.load("ref-a").message, "Sig-Net credential master key is missing or invalid");
    fs::remove(store.masterKeyPath());

    // Another key (a fresh one after the user cleared the envelopes) cannot open an old envelope.
    const std::string old = credFileText(store.credentialPath("ref-a"));
    // With its only envelope gone the directory no longer depends on the lost key, so the next
    // store may create a new one.
    fs::remove(store.credentialPath("ref-a"));
    ASSERT_EQ(store.store("ref-c", credBytes(32)).code, CredentialStatusCode::Ok);
    EXPECT_NE(credFileText(store.masterKeyPath()), key);
    credWriteFile(store.credentialPath("ref-a"), old);
    // The new key is well formed, so nothing is wrong with the key file; the mismatch shows only
    // when the envelope is authenticated.
    EXPECT_EQ(store.load("ref-a").message, "Sig-Net credential authentication failed");

    // Restoring the key brings the credential back.
    credWriteFile(store.masterKeyPath(), key);
    // The original key is back, and with it the secret of ref-a. The envelope of ref-c was sealed
    // with the newer key and is not read again here.
    EXPECT_EQ(store.load("ref-a").bytes, credBytes(32));
}

// A damaged master key that no envelope depends on is set aside and replaced by the next write; with
// envelopes it is reported as damaged (the file named in the log) and nothing is touched.
TEST_F(CredentialStoreTest, ADamagedMasterKeyIsReplacedOnlyWhenNoEnvelopeUsesIt) {
    ASSERT_EQ(store.store("ref-a", credBytes(32)).code, CredentialStatusCode::Ok);
    const std::string key = credFileText(store.masterKeyPath());
    const std::string envelope = credFileText(store.credentialPath("ref-a"));
    // 20 of the 32 bytes remain, so the key is recognisably damaged while the envelope of ref-a
    // still depends on it.
    credWriteFile(store.masterKeyPath(), key.substr(0, 20));
    {
        // The log is captured for this block alone, so the line naming the key file must come from
        // the refused store.
        CapturedLog log;
        const CredentialStatus refused = store.store("ref-b", credBytes(32));
        EXPECT_EQ(refused.code, CredentialStatusCode::Damaged);
        EXPECT_EQ(refused.message, "Sig-Net credential master key is missing or invalid");
        EXPECT_TRUE(korvtest::anyLineContains(log.lines(), store.masterKeyPath().string()));
    }
    EXPECT_EQ(store.load("ref-a").code, CredentialStatusCode::Damaged);
    // Neither the load nor the refused store may repair, move or truncate the damaged key, since
    // its remaining bytes may still matter to the user.
    EXPECT_EQ(credFileText(store.masterKeyPath()), key.substr(0, 20));
    EXPECT_EQ(credFileText(store.credentialPath("ref-a")), envelope);
    EXPECT_FALSE(fs::exists(store.credentialPath("ref-b")));

    // Erasing works without a usable key. It removes the last envelope, and that is what allows
    // the following store to set the damaged key aside.
    ASSERT_EQ(store.erase("ref-a").code, CredentialStatusCode::Ok);
    ASSERT_EQ(store.store("ref-c", credBytes(32)).code, CredentialStatusCode::Ok);
    EXPECT_EQ(fs::file_size(store.masterKeyPath()), 32u);
    EXPECT_EQ(credMode(store.masterKeyPath()), 0600u);
    EXPECT_EQ(credFileText(directory / "master.key.damaged"), key.substr(0, 20)) << "kept, not removed";
    EXPECT_EQ(store.load("ref-c").bytes, credBytes(32));

    // A second repair keeps the first damaged key and sets its own beside it.
    ASSERT_EQ(store.erase("ref-c").code, CredentialStatusCode::Ok);
    credWriteFile(store.masterKeyPath(), "second damage");
    ASSERT_EQ(store.store("ref-d", credBytes(32)).code, CredentialStatusCode::Ok);
    // The name for the first damaged key is taken, so the second gets a numbered one. Reusing the
    // name would destroy the bytes kept from the first repair.
    EXPECT_EQ(credFileText(directory / "master.key.damaged"), key.substr(0, 20)) << "the first one kept";
    EXPECT_EQ(credFileText(directory / "master.key.damaged.1"), "second damage");
    EXPECT_EQ(store.load("ref-d").bytes, credBytes(32));
}

TEST_F(CredentialStoreTest, ADirectoryThatIsNoDirectoryIsUnavailable) {
    // Only the parent is created, so that a plain file can take the place where the store expects
    // its directory.
    fs::create_directories(directory.parent_path());
    credWriteFile(directory, "not a directory");
    const CredentialStatus stored = store.store("ref", credBytes(32));
    const LoadResult loaded = store.load("ref");
    EXPECT_EQ(stored.code, CredentialStatusCode::StorageUnavailable);
    EXPECT_EQ(stored.message, "Sig-Net credential directory is unavailable");
    EXPECT_EQ(loaded.code, CredentialStatusCode::StorageUnavailable);
    EXPECT_EQ(loaded.message, "Sig-Net credential directory is unavailable");
    // The same refusal for a link to a real directory. Were it followed, the key and the envelope
    // would land in the target, so the target must stay empty.
    fs::remove(directory);
    fs::create_directory(temp.path() / "elsewhere");
    fs::create_directory_symlink(temp.path() / "elsewhere", directory);
    EXPECT_EQ(store.store("ref", credBytes(32)).code, CredentialStatusCode::StorageUnavailable) << "a linked directory";
    EXPECT_TRUE(credListing(temp.path() / "elsewhere").empty());
}

TEST(SignetCredentialReference, PrefixAndSixteenRandomBytes) {
    const auto a = generateCredentialReference();
    const auto b = generateCredentialReference();
    ASSERT_TRUE(a && b);
    // 21 characters of prefix and 32 hex digits for 16 bytes make 53. The search below starts at
    // index 21 for that reason, as the prefix holds letters that are not hex digits.
    EXPECT_EQ(a->size(), 53u);
    EXPECT_EQ(a->rfind("korvset.signet.k0.v1.", 0), 0u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 21), std::string::npos);
    EXPECT_NE(*a, *b);
}

// The new credential is stored under its own reference before the committer is asked, and the old
// one goes only after consent. The steps below fail at one point after the other and check which
// references remain.
TEST(SignetCredentialLifecycle, InstallCommitsThenErasesTheOldCredential) {
    signet::test::ScriptedCredentialStore store;
    const auto k0 = credBytes(32);
    int generated = 0;
    // A counting generator makes the references predictable: each provision or rotate here takes
    // the next number, whether or not it is committed.
    SignetCredentialLifecycle lifecycle(store, [&] { return std::optional<std::string>("ref-" + std::to_string(++generated)); });
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> commits;
    // Records each pair of current and next reference, so the test can check what the committer
    // was asked to exchange.
    const auto accept = [&](const std::optional<std::string>& current, const std::optional<std::string>& next) {
        commits.emplace_back(current, next);
        return true;
    };

    CredentialLifecycleResult result = lifecycle.provision(k0, accept);
    EXPECT_EQ(result.code, CredentialLifecycleCode::Installed);
    EXPECT_EQ(result.reference, "ref-1");
    result = lifecycle.rotate("ref-1", k0, accept);
    EXPECT_EQ(result.code, CredentialLifecycleCode::Installed);
    EXPECT_EQ(result.reference, "ref-2");
    // The old credential is erased only once the committer has accepted ref-2; until then a
    // configuration may still refer to ref-1.
    EXPECT_FALSE(store.contents.contains("ref-1"));
    EXPECT_EQ(commits.back(), std::make_pair(std::optional<std::string>("ref-1"), std::optional<std::string>("ref-2")));

    // Refused (or throwing) committers: the new credential goes, the current one stays.
    for (const SignetCredentialLifecycle::Committer& refuse :
         {SignetCredentialLifecycle::Committer([](auto&, auto&) { return false; }),
          SignetCredentialLifecycle::Committer([](auto&, auto&) -> bool { throw std::runtime_error("no"); })}) {
        result = lifecycle.rotate("ref-2", k0, refuse);
        EXPECT_EQ(result.code, CredentialLifecycleCode::NotCommitted);
        EXPECT_EQ(result.message, "Sig-Net credential reference update was rejected");
        EXPECT_EQ(result.reference, "ref-2");
        // A single entry proves that the staged credential was erased again; without that, each
        // refusal would leave a secret behind that nothing refers to.
        EXPECT_EQ(store.contents.size(), 1u);
        EXPECT_TRUE(store.contents.contains("ref-2"));
    }
    // Four references have been used so far, so the next one is ref-5. Its erase is made to fail
    // in advance, which leaves the staged credential behind after the refusal. After the call the
    // counter itself is 5, so the check below needs no + 1.
    store.failingErase.insert("ref-" + std::to_string(generated + 1));
    result = lifecycle.rotate("ref-2", k0, [](auto&, auto&) { return false; });
    EXPECT_EQ(result.message, "Sig-Net credential reference update was rejected and the staged credential requires cleanup");
    EXPECT_EQ(result.cleanupReference, "ref-" + std::to_string(generated));

    // The old credential cannot be erased: committed, and both references reported.
    store.failingErase.insert("ref-2");
    // The committer has accepted the new reference, so a failed erase cannot undo the rotation:
    // `reference` is the one now in use, `cleanupReference` the one still to be erased.
    result = lifecycle.rotate("ref-2", k0, accept);
    EXPECT_EQ(result.code, CredentialLifecycleCode::CleanupNeeded);
    EXPECT_EQ(result.reference, "ref-" + std::to_string(generated));
    EXPECT_EQ(result.cleanupReference, "ref-2");
    EXPECT_EQ(result.message, "Sig-Net credential could not be erased");
}

TEST(SignetCredentialLifecycle, RefusalsBeforeAnythingIsCommitted) {
    signet::test::ScriptedCredentialStore store;
    const auto accept = [](auto&, auto&) { return true; };
    struct Case {
        const char* name;
        std::function<CredentialLifecycleResult(SignetCredentialLifecycle&)> run;
        CredentialLifecycleCode code;
        const char* message;
    };
    // The generator returns a reference that the store already holds, so every attempt collides.
    SignetCredentialLifecycle::ReferenceGenerator same = [] { return std::optional<std::string>("taken"); };
    store.contents["taken"] = credBytes(32);
    const Case cases[] = {
        {"31-byte K0", [&](auto& l) { return l.provision(credBytes(31), accept); }, CredentialLifecycleCode::InvalidKey,
         "Sig-Net K0 must be exactly 32 bytes"},
        {"no committer", [&](auto& l) { return l.provision(credBytes(32), nullptr); }, CredentialLifecycleCode::NotCommitted,
         "Sig-Net credential reference committer is unavailable"},
        {"empty current", [&](auto& l) { return l.rotate("", credBytes(32), accept); }, CredentialLifecycleCode::NotStored,
         "Current Sig-Net credential reference is empty"},
    };
    for (const Case& c : cases) {
        // The default generator is enough here, since these cases are refused before a reference
        // matters.
        SignetCredentialLifecycle lifecycle(store);
        const CredentialLifecycleResult result = c.run(lifecycle);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
    SignetCredentialLifecycle colliding(store, same);
    EXPECT_EQ(colliding.provision(credBytes(32), accept).message, "Sig-Net credential reference collision limit reached");
    // Eight attempts, then the lifecycle gives up instead of looping for ever. The count is that
    // of the whole test so far, so it also shows that the three cases above never reached the
    // store.
    EXPECT_EQ(store.storeCalls.size(), 8u);
    SignetCredentialLifecycle noRandom(store, [] { return std::optional<std::string>(); });
    EXPECT_EQ(noRandom.provision(credBytes(32), accept).message, "Sig-Net credential reference could not be generated securely");
    // Queued as the answer to the next store call. The lifecycle has to pass the store's message
    // on and report the store as unavailable, not treat it as another collision.
    store.storeAnswers.push_back({CredentialStatusCode::StorageUnavailable, "Sig-Net credential directory is unavailable"});
    const CredentialLifecycleResult unavailable = SignetCredentialLifecycle(store).provision(credBytes(32), accept);
    EXPECT_EQ(unavailable.code, CredentialLifecycleCode::StoreUnavailable);
    EXPECT_EQ(unavailable.message, "Sig-Net credential directory is unavailable");
}

// A second implementation opens the envelope, so a mistake made alike in sealing and opening,
// which a round trip through the store would hide, shows here.
TEST_F(CredentialStoreTest, Python3CryptographyOpensTheEnvelopeWithTheMasterKeyAndTheReference) {
    // Asks python to import the package first, so that a machine without it is not mistaken for a
    // wrong envelope.
    if (korvtest::runCommand({"python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"}).exitCode != 0) {
        KORV_NEEDS_PEER("python3 with the cryptography package (python3-cryptography) is not installed");
    }
    const auto reference = generateCredentialReference();
    ASSERT_TRUE(reference);
    const auto k0 = signet::test::hex(signet::test::kVectorK0Hex);
    ASSERT_EQ(store.store(*reference, k0).code, CredentialStatusCode::Ok);
    const korvtest::CommandResult result = korvtest::runCommand(
        {"python3", kOpenEnvelopeScript, store.masterKeyPath().string(), store.credentialPath(*reference).string(), *reference});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, std::string(signet::test::kVectorK0Hex) + "\n");
    // Same key and same envelope with another reference: the script must fail, which ties the
    // envelope to its reference outside the store's own code as well.
    const korvtest::CommandResult wrongReference = korvtest::runCommand(
        {"python3", kOpenEnvelopeScript, store.masterKeyPath().string(), store.credentialPath(*reference).string(), "other"});
    EXPECT_NE(wrongReference.exitCode, 0) << "the reference is the additional data";
}

// ---- other processes -------------------------------------------------------------------------------------

namespace {

// signet-credential-tool with `args`; the process id, or -1.
pid_t credSpawn(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> argv{kCredentialTool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of `argv`, so they are taken once the vector is complete;
    // a later insertion could move the strings. The list must end in a null pointer.
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file, emptied at each start, so the parent can read it while the
    // tool runs or after it was killed, without a pipe that could fill up.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and after a failure the pid is not to be relied
    // on, hence the explicit -1.
    if (posix_spawn(&pid, kCredentialTool.c_str(), &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts `count` tool processes storing at once (released together through a start file); their outputs.
std::vector<std::string> credStoreTogether(const fs::path& dir, const fs::path& work,
                                           const std::vector<std::pair<std::string, std::string>>& jobs) {
    // The tools are told to start at this file, which is created only after all of them have been
    // spawned. Without it the first could be done before the last one exists, and nothing would
    // compete.
    const fs::path go = work / "go";
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        pids.push_back(credSpawn({"store", dir.string(), jobs[i].first, jobs[i].second, "--start-at", go.string()},
                                 work / ("out-" + std::to_string(i))));
    }
    credWriteFile(go, "");
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        // The check for a started process matters: waitpid with -1 would wait for any child and
        // could collect one that belongs to a later turn. The output is read after the exit, when
        // it is complete.
        if (pids[i] > 0) ::waitpid(pids[i], &status, 0);
        std::string text = credFileText(work / ("out-" + std::to_string(i)));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        outputs.push_back(text);
    }
    // Removed because the next round uses the same path; a leftover file would release its
    // processes at once.
    fs::remove(go);
    return outputs;
}

}  // namespace

TEST_F(CredentialStoreTest, TwoProcessesUnderOneReferenceGetOneOkAndOneAlreadyExists) {
    ASSERT_TRUE(fs::exists(kCredentialTool)) << "signet-credential-tool is not built";
    // Each round has a new directory, so the processes compete for creating the directory and the
    // master key as well as for the envelope.
    for (int round = 0; round < 10; ++round) {
        const fs::path dir = temp.path() / ("two-" + std::to_string(round));
        const auto outputs = credStoreTogether(dir, temp.path(), {{"shared", std::string(64, 'a')}, {"shared", std::string(64, 'b')}});
        // Either process may win, so the outputs are compared sorted; the unsorted ones then tell
        // which secret must be in the envelope. 64 times the digit a is 32 bytes of 0xAA.
        std::vector<std::string> sorted = outputs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"AlreadyExists", "Ok"})) << "round " << round;
        const LoadResult loaded = EncryptedFileSignetCredentialStore(dir).load("shared");
        ASSERT_EQ(loaded.code, CredentialStatusCode::Ok) << loaded.message;
        const std::uint8_t winner = outputs[0] == "Ok" ? 0xAA : 0xBB;
        EXPECT_EQ(loaded.bytes, std::vector<std::uint8_t>(32, winner)) << "round " << round;
        EXPECT_EQ(credListing(dir).size(), 2u) << "one key, one envelope, no staging file";
    }
}

TEST_F(CredentialStoreTest, TwentyProcessesIntoAnEmptyDirectoryShareOneMasterKey) {
    ASSERT_TRUE(fs::exists(kCredentialTool)) << "signet-credential-tool is not built";
    for (int round = 0; round < 2; ++round) {
        const fs::path dir = temp.path() / ("twenty-" + std::to_string(round));
        std::vector<std::pair<std::string, std::string>> jobs;
        for (int i = 0; i < 20; ++i) {
            char digits[3];
            // Two hex digits of the index and 62 times c make 64 digits, a 32-byte secret that
            // differs between processes: number 10 gets 0a at the front. The buffer holds the two
            // digits and the terminator.
            std::snprintf(digits, sizeof digits, "%02x", i);
            jobs.emplace_back("ref-" + std::to_string(i), std::string(digits) + std::string(62, 'c'));
        }
        const auto outputs = credStoreTogether(dir, temp.path(), jobs);
        for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], "Ok") << "process " << i;
        EXPECT_EQ(credListing(dir).size(), 21u) << "one master.key and 20 envelopes";
        EncryptedFileSignetCredentialStore reader(dir);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            // One reader with one key must open all 20 envelopes. Had two processes each created a
            // key, the envelopes sealed with the one that was lost would fail authentication.
            const LoadResult loaded = reader.load(jobs[i].first);
            ASSERT_EQ(loaded.code, CredentialStatusCode::Ok) << jobs[i].first << ": " << loaded.message;
            EXPECT_EQ(signet::test::to_hex(loaded.bytes), jobs[i].second);
        }
    }
}

TEST_F(CredentialStoreTest, ReplaceKilledAtRandomMomentsLeavesTheOldOrTheNewEnvelope) {
    ASSERT_TRUE(fs::exists(kCredentialTool)) << "signet-credential-tool is not built";
    const std::string a(64, 'a'), b(64, 'b');
    // The old value is in place before the first loop starts, so a kill ahead of any replace still
    // leaves a valid envelope.
    ASSERT_EQ(store.store("victim", signet::test::hex(a)).code, CredentialStatusCode::Ok);
    std::mt19937 random(std::random_device{}());
    // Up to 3 ms, so that over the 40 rounds the kills fall into different steps of a replace. The
    // seed is random, so a failing run cannot be repeated exactly.
    std::uniform_int_distribution<int> delayUs(0, 3000);
    const fs::path output = temp.path() / "loop.out";
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = credSpawn({"replace-loop", directory.string(), "victim", a, b}, output);
        ASSERT_GT(pid, 0);
        // Waits for the tool to report its loop; otherwise the kill could hit the program start
        // and test nothing. The result is checked only after the process has been killed and
        // collected, so a failed assertion leaves no writer running.
        const bool looping = korvtest::waitFor([&] { return credFileText(output).starts_with("looping"); },
                                               std::chrono::seconds(20), std::chrono::milliseconds(1));
        // Crash injection: once the loop runs, the kill lands wherever it happens to be.
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Collecting the process also makes sure that the writer is gone before the envelope is
        // read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(looping) << credFileText(output);
        const LoadResult loaded = store.load("victim");
        ASSERT_EQ(loaded.code, CredentialStatusCode::Ok) << "round " << round << ": " << loaded.message;
        const std::string text = signet::test::to_hex(loaded.bytes);
        // A mixture of both values or a cut-off file must not occur. The load already
        // authenticates the content; this check rules out any third value.
        EXPECT_TRUE(text == a || text == b) << "round " << round;
        EXPECT_EQ(fs::file_size(store.credentialPath("victim")), 72u);
    }
    // Killed writers may leave a staging file; it is never taken for a credential.
    for (const std::string& name : credListing(directory)) {
        EXPECT_TRUE(name == "master.key" || name.ends_with(".credential") || name.starts_with(".staged-")) << name;
    }
    // However often the writer was killed, there is one envelope for the one reference.
    EXPECT_EQ(credEnvelopeCount(directory), 1u);
}
