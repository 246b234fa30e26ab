/*
 * Keeps secrets as individually encrypted files under one master key, and moves a 32-byte K0 from
 * an old reference to a new one. A write prepares the directory and key through ensureStorage,
 * loads the key, builds the envelope in memory and installs it; a load takes the same start, then
 * checks the envelope's form and length before decrypting. The store objects hold just two paths,
 * so the shared state is the directory itself, and the order of steps there carries the
 * guarantees. The lifecycle sits on the store interface and runs store, commit, erase in that
 * order.
 */
#include "signet/SignetCredentialStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <openssl/rand.h>

#include "foundation/ExclusiveFileWriter.h"
#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "signet/AesGcm.h"
#include "signet/Crypto.h"
#include "signet/SecretKey.h"

namespace ks::signet_credentials {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "KSCRED01";
constexpr std::size_t kMagicSize = 8;
// The offsets follow from the field sizes: 8 bytes of magic, 4 of length and 12 of nonce put the
// ciphertext at 24. Those 24 bytes plus the 16-byte tag are the 40 of kEnvelopeOverhead, so
// changing a field means changing that constant too.
constexpr std::size_t kLengthOffset = 8;
constexpr std::size_t kNonceOffset = 12;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kCipherOffset = 24;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kReferencePrefix = "korvset.signet.k0.v1.";
constexpr std::string_view kCredentialExtension = ".credential";
// Must not end in ".credential", or holdsCredentials would count a key set aside as an envelope
// and block the creation of a new key.
constexpr std::string_view kDamagedKeyName = "master.key.damaged";
constexpr int kDamagedKeysKept = 100;  // damaged master keys set aside at most, the first one included
// Bounds the loop in install when a generator keeps returning references that are already taken.
constexpr int kReferenceAttempts = 8;

// The messages users and logs see (the settings code words its own replies from them).
constexpr const char* kDirectoryUnavailable = "Sig-Net credential directory is unavailable";
constexpr const char* kDirectoryPermissions = "Sig-Net credential directory permissions could not be restricted";
constexpr const char* kMasterKeyPermissions = "Sig-Net credential master key permissions could not be restricted";
constexpr const char* kMasterKeyMissingWithCredentials =
    "Sig-Net credential master key is missing while encrypted credentials exist";
constexpr const char* kDirectoryNotInspected = "Sig-Net credential directory could not be inspected";
constexpr const char* kMasterKeyNotGenerated = "Sig-Net credential master key could not be generated securely";
constexpr const char* kMasterKeyNotPersisted = "Sig-Net credential master key could not be persisted";
constexpr const char* kMasterKeyInvalid = "Sig-Net credential master key is missing or invalid";
constexpr const char* kInputInvalid = "Sig-Net credential input is invalid";
constexpr const char* kEncryptionFailed = "Sig-Net credential encryption failed";
constexpr const char* kNotStaged = "Sig-Net encrypted credential could not be staged";
constexpr const char* kNotInstalled = "Sig-Net encrypted credential could not be installed atomically";
constexpr const char* kNotInspected = "Sig-Net credential could not be inspected";
constexpr const char* kReferenceEmpty = "Sig-Net credential reference is empty";
constexpr const char* kNotRead = "Sig-Net credential could not be read";
constexpr const char* kEnvelopeInvalid = "Sig-Net credential envelope is invalid";
constexpr const char* kEnvelopeLengthInvalid = "Sig-Net credential envelope length is invalid";
constexpr const char* kAuthenticationFailed = "Sig-Net credential authentication failed";
constexpr const char* kNotErased = "Sig-Net credential could not be erased";

// The message may stay empty where the code alone says enough, as with Ok, NotFound and
// AlreadyExists.
CredentialStatus status(CredentialStatusCode code, std::string message = {}) { return {code, std::move(message)}; }

// Counts bytes, not characters: a reference of 512 bytes passes and one of 513 does not.
bool validReference(const std::string& reference) {
    return !reference.empty() && reference.size() <= EncryptedFileSignetCredentialStore::kMaxReferenceBytes;
}

// The master key at `path`: exactly 32 bytes of a regular file. The read buffer is wiped.
bool loadMasterKey(const fs::path& path, signet::SecretKey32& key) {
    std::vector<std::uint8_t> bytes;
    // Room for the largest accepted file is reserved first, so that appending up to that size
    // cannot reallocate the vector and free a block with key bytes the wipe below would not reach.
    bytes.reserve(EncryptedFileSignetCredentialStore::kMaxFileBytes);
    const files::ReadOutcome outcome =
        files::readRegularFile(path, EncryptedFileSignetCredentialStore::kMaxFileBytes, bytes);
    // A file of 31 or 33 bytes is refused here, not cut or padded. The fixed-size span in the next
    // step relies on this check.
    const bool ok = outcome == files::ReadOutcome::Ok && bytes.size() == signet::SecretKey32::kSize;
    if (ok) key.assign(std::span<const std::uint8_t, signet::SecretKey32::kSize>(bytes.data(), bytes.size()));
    // Runs on failure as well, since a file of the wrong length may still hold most of a key.
    signet::secure_wipe(bytes);
    return ok;
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> textBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The envelope of `secret` under `key` with `reference` as additional data; false on any cipher failure.
// The ciphertext goes straight into the envelope: no other buffer holds plaintext.
bool encrypt(std::span<const std::uint8_t> secret, const std::string& reference, const signet::SecretKey32& key,
             std::vector<std::uint8_t>& envelope) {
    const std::size_t n = secret.size();
    // Sized once for the whole envelope. A 32-byte secret gives 72 bytes: header and nonce in
    // 0..23, ciphertext in 24..55, tag in 56..71.
    envelope.assign(n + EncryptedFileSignetCredentialStore::kEnvelopeOverhead, 0);
    std::memcpy(envelope.data(), kMagic.data(), kMagicSize);
    // Big-endian, to match read_u32 in load; a length of 32 is stored as 00 00 00 20. The caller
    // has limited n to 4096, so the cast to 32 bits loses nothing.
    envelope[kLengthOffset] = static_cast<std::uint8_t>(n >> 24);
    envelope[kLengthOffset + 1] = static_cast<std::uint8_t>(n >> 16);
    envelope[kLengthOffset + 2] = static_cast<std::uint8_t>(n >> 8);
    envelope[kLengthOffset + 3] = static_cast<std::uint8_t>(n);
    // The nonce has to be in place before the seal reads it, and && stops the seal when the random
    // generator fails. It is drawn anew for each envelope, also when a credential is replaced,
    // because GCM loses its protection if a nonce is used twice under one key.
    const bool ok = RAND_bytes(envelope.data() + kNonceOffset, static_cast<int>(kNonceSize)) == 1 &&
                    signet::aes256GcmSeal(key.bytes(), std::span<const std::uint8_t, kNonceSize>(envelope.data() + kNonceOffset, kNonceSize),
                                          textBytes(reference), secret,
                                          std::span<std::uint8_t>(envelope.data() + kCipherOffset, n),
                                          std::span<std::uint8_t, kTagSize>(envelope.data() + kCipherOffset + n, kTagSize));
    if (!ok) envelope.clear();
    return ok;
}

// Decrypts `envelope` (already checked for form and length) into `out`, sized once.
bool decrypt(const std::vector<std::uint8_t>& envelope, std::size_t n, const std::string& reference,
             const signet::SecretKey32& key, std::vector<std::uint8_t>& out) {
    // The output gets its full size before decryption, so the plaintext is written in place and no
    // reallocation leaves a copy behind.
    out.assign(n, 0);
    const bool ok = signet::aes256GcmOpen(
        key.bytes(), std::span<const std::uint8_t, kNonceSize>(envelope.data() + kNonceOffset, kNonceSize),
        textBytes(reference), std::span<const std::uint8_t>(envelope.data() + kCipherOffset, n),
        std::span<const std::uint8_t, kTagSize>(envelope.data() + kCipherOffset + n, kTagSize), out);
    if (!ok) out.clear();
    return ok;
}

// Whether the directory holds an envelope; nothing on a listing error.
std::optional<bool> holdsCredentials(const fs::path& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return std::nullopt;
    bool found = false;
    // readdir returns null both at the end of the listing and on an error; errno, cleared
    // beforehand, is what tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        // The name needs something before the extension, so a file called just ".credential" does
        // not count. Neither do master.key or the ".staged-" files.
        if (name.size() > kCredentialExtension.size() && name.ends_with(kCredentialExtension)) {
            found = true;
            break;
        }
    }
    // One envelope found settles the question, so errno matters only when none was seen.
    const bool failed = !found && errno != 0;
    ::closedir(listing);
    // An error must not be reported as "no envelopes": the callers take false as leave to make a
    // new master key.
    if (failed) return std::nullopt;
    return found;
}

// A write refused for a damaged key store names the file the user has to restore.
void logDamaged(const fs::path& masterKey, const CredentialStatus& refusal) {
    NXLOG_ERROR()
        .kv("path", masterKey.string())
        .errorMessage(refusal.message)
        .message("Sig-Net key store is damaged: restore its master key or remove the stored Sig-Net keys");
}

}  // namespace

// ---- LoadResult ----------------------------------------------------------------------------------------

LoadResult::LoadResult(LoadResult&& other) noexcept
    : code(other.code), message(std::move(other.message)), bytes(std::move(other.bytes)) {
    // A moved-from vector is valid but its content is unspecified; clearing it makes the source
    // definitely empty.
    other.bytes.clear();
}

// The old secret is wiped before the new one is taken over, because the vector's move assignment
// would otherwise release the old block with its bytes intact. The self-assignment check keeps
// that wipe from destroying the very secret being assigned.
LoadResult& LoadResult::operator=(LoadResult&& other) noexcept {
    if (this != &other) {
        wipe();
        code = other.code;
        message = std::move(other.message);
        bytes = std::move(other.bytes);
        other.bytes.clear();
    }
    return *this;
}

LoadResult::~LoadResult() { wipe(); }

// The wipe comes before clear, which sets the size to zero and would leave nothing for the wipe to
// cover. Calling it again on an empty result does no harm, so a caller may wipe early and still
// let the destructor run.
void LoadResult::wipe() noexcept {
    signet::secure_wipe(bytes);
    bytes.clear();
}

// ---- the file store -------------------------------------------------------------------------------------

EncryptedFileSignetCredentialStore::EncryptedFileSignetCredentialStore(fs::path directory)
    : directory_(std::move(directory)), masterKeyPath_(directory_ / "master.key") {}

// Hashing turns a reference of any length and content into a fixed name of 64 hex digits plus 11
// characters of extension, 75 in all. Slashes or dots in a reference therefore cannot lead out of
// the directory, and a 512-byte reference still fits a file name.
fs::path EncryptedFileSignetCredentialStore::credentialPath(const std::string& reference) const {
    signet::Digest32 digest{};
    signet::sha256(signet::as_bytes(reference), digest);
    return directory_ / (hexText(digest) + std::string(kCredentialExtension));
}

// Prepares the directory first, then looks for a key, then for envelopes, and only then makes a
// key. Ok means that a regular key file is present; an existing key is not read here, so the
// caller must still load it and handle a failure.
CredentialStatus EncryptedFileSignetCredentialStore::ensureStorage() const {
    // The directory: made 0700 when missing; a symbolic link (which could point the key anywhere) or
    // anything but a directory is refused.
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link shows up as a link and fails the S_ISDIR
    // test below.
    if (::lstat(directory_.c_str(), &st) != 0) {
        if (errno != ENOENT) return status(CredentialStatusCode::StorageUnavailable, kDirectoryUnavailable);
        std::error_code ec;
        // The error code is not examined because a parent that could not be made causes the mkdir
        // below to fail. Parents get default permissions; the 0700 applies to the last directory.
        if (directory_.has_parent_path()) fs::create_directories(directory_.parent_path(), ec);
        if (::mkdir(directory_.c_str(), 0700) == 0) {
            // The new directory's own entry must survive a power cut as well as the files in it.
            files::syncDirectory(directory_.has_parent_path() ? directory_.parent_path() : fs::path("."));
        } else if (errno != EEXIST) {
            // EEXIST is not an error here: someone else made the entry after the first look. The
            // second lstat then finds out what it is.
            return status(CredentialStatusCode::StorageUnavailable, kDirectoryUnavailable);
        }
        if (::lstat(directory_.c_str(), &st) != 0) {
            return status(CredentialStatusCode::StorageUnavailable, kDirectoryUnavailable);
        }
    }
    if (!S_ISDIR(st.st_mode)) return status(CredentialStatusCode::StorageUnavailable, kDirectoryUnavailable);
    {
        // The mode is set through a descriptor opened with O_NOFOLLOW, so it applies to the
        // directory that was opened and not to whatever the name points to a moment later. This
        // runs for an existing directory too, tightening for example 0755 to 0700.
        const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool restricted = fd >= 0 && ::fchmod(fd, 0700) == 0;
        if (fd >= 0) ::close(fd);
        if (!restricted) return status(CredentialStatusCode::Failed, kDirectoryPermissions);
    }

    // Three answers: no value when there is no key file, Ok when a regular one is in place, and a
    // failure for anything else. It is asked a second time below, after envelopes were found.
    const auto existingKey = [this, &st]() -> std::optional<CredentialStatus> {
        if (::lstat(masterKeyPath_.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::nullopt;
            return status(CredentialStatusCode::Failed, kDirectoryNotInspected);
        }
        if (!S_ISREG(st.st_mode)) return status(CredentialStatusCode::Failed, kMasterKeyInvalid);
        // Repeated on each call, so a key file put back by hand with mode 0644 is brought to 0600
        // before it is used.
        if (::chmod(masterKeyPath_.c_str(), 0600) != 0) {
            return status(CredentialStatusCode::Failed, kMasterKeyPermissions);
        }
        return status(CredentialStatusCode::Ok);
    };
    if (auto present = existingKey()) return *present;
    // A new key is never made while envelopes exist: they would all be lost under it.
    const std::optional<bool> credentials = holdsCredentials(directory_);
    // If the listing fails it is unknown whether envelopes depend on a lost key, so no key is
    // made.
    if (!credentials) return status(CredentialStatusCode::Failed, kDirectoryNotInspected);
    if (*credentials) {
        // Another writer may have installed the key and an envelope under it since the look above: an
        // envelope is only ever written after its key.
        if (auto present = existingKey()) return *present;
        return status(CredentialStatusCode::Damaged, kMasterKeyMissingWithCredentials);
    }

    signet::SecretKey32 key;
    if (RAND_bytes(key.mutableBytes().data(), static_cast<int>(key.size())) != 1) {
        return status(CredentialStatusCode::Failed, kMasterKeyNotGenerated);
    }
    // Exclusive: the key appears whole or not at all. A writer that loses the race uses the winner's key
    // and removes nothing (the winner may already have encrypted an envelope under it).
    const files::WriteOutcome outcome = files::writeFileExclusively(masterKeyPath_, key.bytes());
    // Wiped before the outcome is examined, so that each return below leaves no key in this
    // variable.
    key.wipe();
    if (outcome == files::WriteOutcome::Installed) return status(CredentialStatusCode::Ok);
    if (outcome == files::WriteOutcome::AlreadyExists) {
        signet::SecretKey32 winner;
        // The winner's key is loaded just to confirm that it is usable; the caller reads it again
        // for itself. If it cannot be read, control falls through to the failure below.
        if (loadMasterKey(masterKeyPath_, winner)) return status(CredentialStatusCode::Ok);
    }
    return status(CredentialStatusCode::Failed, kMasterKeyNotPersisted);
}

// Reached from writeCredential when ensureStorage saw a key file that loadMasterKey then could not
// use. load does not come here: it reports Damaged and changes nothing.
CredentialStatus EncryptedFileSignetCredentialStore::repairMasterKey() const {
    // One repair at a time in the process, each looking again under the lock: a second writer must never
    // set aside the key the first one just made (and may already have encrypted under).
    static std::mutex repairMutex;
    // The mutex is static, so store objects over different directories share it as well.
    // ensureStorage does not take it, which is why it can be called at the end with the lock still
    // held.
    const std::lock_guard lock(repairMutex);
    signet::SecretKey32 key;
    // A thread that waited for the lock usually finds the first one's new key here and returns
    // without moving anything.
    if (loadMasterKey(masterKeyPath_, key)) return status(CredentialStatusCode::Ok);
    struct stat st{};
    // A missing or non-regular entry is left alone; only a regular file gets renamed.
    if (::lstat(masterKeyPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return status(CredentialStatusCode::Failed, kMasterKeyInvalid);
    }
    const std::optional<bool> credentials = holdsCredentials(directory_);
    if (!credentials) return status(CredentialStatusCode::Failed, kDirectoryNotInspected);
    // With envelopes present the unreadable file stays under its own name, since the user may be
    // able to restore it and a new key could not open them.
    if (*credentials) return status(CredentialStatusCode::Damaged, kMasterKeyInvalid);
    // Kept beside the directory's files rather than removed: the user may still want to look at it. An
    // earlier damaged key set aside is never replaced: the next free name of "master.key.damaged",
    // "master.key.damaged.1" … ".99" (beyond: the repair fails and the key stays where it is).
    fs::path aside;
    // Stops at the first free name. With "master.key.damaged" and "master.key.damaged.1" taken,
    // attempts 0 and 1 meet EEXIST and attempt 2 moves the key to "master.key.damaged.2".
    for (int attempt = 0; attempt < kDamagedKeysKept && aside.empty(); ++attempt) {
        const fs::path candidate =
            directory_ / (attempt == 0 ? std::string(kDamagedKeyName) : std::string(kDamagedKeyName) + "." + std::to_string(attempt));
        // RENAME_NOREPLACE makes the test for an existing name and the move one step. A plain
        // rename would silently replace a key set aside earlier.
        int moved = ::renameat2(AT_FDCWD, masterKeyPath_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a link is refused over an existing name too.
            moved = ::link(masterKeyPath_.c_str(), candidate.c_str());
            // The link gave the file a second name; removing the first one frees "master.key" for
            // the new key.
            if (moved == 0) ::unlink(masterKeyPath_.c_str());
        }
        // Only EEXIST leads to the next name. Another error, such as a read-only file system,
        // would recur for each candidate and ends the repair at once.
        if (moved == 0)
            aside = candidate;
        else if (errno != EEXIST)
            return status(CredentialStatusCode::Failed, kMasterKeyInvalid);
    }
    if (aside.empty()) return status(CredentialStatusCode::Failed, kMasterKeyInvalid);
    files::syncDirectory(directory_);
    NXLOG_WARNING()
        .kv("path", masterKeyPath_.string())
        .kv("keptAs", aside.string())
        .message("Sig-Net credential master key was damaged and no credential used it: replaced by a new key");
    // The key's name is now free and no envelope was found, so this call goes on to generate and
    // install a new key.
    return ensureStorage();
}

// The common path of store and replace; the flag decides solely how the finished file is
// installed. The secret is encrypted before any credential file is written, so no plaintext
// reaches the disk.
CredentialStatus EncryptedFileSignetCredentialStore::writeCredential(const std::string& reference,
                                                                     std::span<const std::uint8_t> secret,
                                                                     bool replace) {
    // Checked before ensureStorage, so invalid input creates neither directory nor key. The upper
    // limit of 4096 gives an envelope of 4136 bytes, which is within the 4224 that load will read.
    if (secret.empty() || secret.size() > kMaxSecretBytes || !validReference(reference)) {
        return status(CredentialStatusCode::Failed, kInputInvalid);
    }
    CredentialStatus ready = ensureStorage();
    if (ready.code == CredentialStatusCode::Damaged) logDamaged(masterKeyPath_, ready);
    if (ready.code != CredentialStatusCode::Ok) return ready;
    signet::SecretKey32 key;
    // ensureStorage answers for the presence of the file, not its content: a key cut to 20 bytes
    // passes there and is caught here.
    if (!loadMasterKey(masterKeyPath_, key)) {
        ready = repairMasterKey();
        if (ready.code == CredentialStatusCode::Damaged) logDamaged(masterKeyPath_, ready);
        if (ready.code != CredentialStatusCode::Ok) return ready;
        // The repair reports a status and hands out no key, so the key now in place has to be read
        // from disk.
        if (!loadMasterKey(masterKeyPath_, key)) return status(CredentialStatusCode::Failed, kMasterKeyInvalid);
    }
    std::vector<std::uint8_t> envelope;
    const bool encrypted = encrypt(secret, reference, key, envelope);
    // The key is not needed for the file write, so it is wiped before that and on the failure path
    // too.
    key.wipe();
    if (!encrypted) return status(CredentialStatusCode::Failed, kEncryptionFailed);

    files::WriteOptions options;
    // CreateOnly leaves the decision about an existing file to the installation itself, so two
    // concurrent stores cannot both pass an earlier check.
    options.mode = replace ? files::InstallMode::Replace : files::InstallMode::CreateOnly;
    switch (files::writeFileExclusively(credentialPath(reference), envelope, options)) {
    case files::WriteOutcome::Installed:
        return status(CredentialStatusCode::Ok);
    case files::WriteOutcome::AlreadyExists:
        return status(CredentialStatusCode::AlreadyExists);
    case files::WriteOutcome::StageFailed:
        return status(CredentialStatusCode::Failed, kNotStaged);
    case files::WriteOutcome::InstallFailed:
        break;
    }
    return status(CredentialStatusCode::Failed, kNotInstalled);
}

CredentialStatus EncryptedFileSignetCredentialStore::store(const std::string& reference,
                                                           std::span<const std::uint8_t> secret) {
    return writeCredential(reference, secret, false);
}

CredentialStatus EncryptedFileSignetCredentialStore::replace(const std::string& reference,
                                                             std::span<const std::uint8_t> secret) {
    // Repeated from writeCredential because the lookup comes first: without it an empty reference
    // would be hashed and reported as NotFound instead of invalid input.
    if (secret.empty() || secret.size() > kMaxSecretBytes || !validReference(reference)) {
        return status(CredentialStatusCode::Failed, kInputInvalid);
    }
    struct stat st{};
    // Looked up before any storage is prepared, so replacing an unknown credential does not create
    // a directory or master key. A missing directory also gives ENOENT and thus NotFound.
    if (::lstat(credentialPath(reference).c_str(), &st) != 0) {
        return errno == ENOENT ? status(CredentialStatusCode::NotFound)
                               : status(CredentialStatusCode::Failed, kNotInspected);
    }
    return writeCredential(reference, secret, true);
}

// Although const, a first load can create the directory and the master key through ensureStorage.
// The envelope is read before the key, so an unknown reference gives NotFound even when the key is
// unreadable.
LoadResult EncryptedFileSignetCredentialStore::load(const std::string& reference) const {
    if (!validReference(reference)) return {CredentialStatusCode::Failed, kReferenceEmpty};
    CredentialStatus ready = ensureStorage();
    if (ready.code != CredentialStatusCode::Ok) return {ready.code, std::move(ready.message)};

    std::vector<std::uint8_t> envelope;
    switch (files::readRegularFile(credentialPath(reference), kMaxFileBytes, envelope)) {
    case files::ReadOutcome::Ok:
        break;
    case files::ReadOutcome::NotFound:
        return {CredentialStatusCode::NotFound, {}};
    default:
        return {CredentialStatusCode::Failed, kNotRead};
    }
    signet::SecretKey32 key;
    // An envelope was just read, so an unusable key means stored data that cannot be opened:
    // Damaged, with no attempt at repair.
    if (!loadMasterKey(masterKeyPath_, key)) return {CredentialStatusCode::Damaged, kMasterKeyInvalid};
    // The size test must come first, since the comparison reads 8 bytes and the length field after
    // it 4 more.
    if (envelope.size() < kEnvelopeOverhead ||
        !std::equal(kMagic.begin(), kMagic.end(), envelope.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return {CredentialStatusCode::Failed, kEnvelopeInvalid};
    }
    const std::uint32_t n = signet::read_u32(envelope.data() + kLengthOffset);
    // The stored length has to account for the whole file: n = 32 requires exactly 72 bytes, so
    // both a truncated file and one with trailing bytes are refused. decrypt depends on this for
    // its spans.
    if (n > kMaxSecretBytes || envelope.size() != std::size_t(n) + kEnvelopeOverhead) {
        return {CredentialStatusCode::Failed, kEnvelopeLengthInvalid};
    }
    // Decryption writes directly into the result, whose destructor wipes the bytes; no separate
    // plaintext buffer has to be cleaned up.
    LoadResult result{CredentialStatusCode::Ok, {}};
    // Fails if the nonce, ciphertext or tag was altered, if the envelope was made under another
    // master key, or if it was made for another reference.
    if (!decrypt(envelope, n, reference, key, result.bytes)) {
        return {CredentialStatusCode::Failed, kAuthenticationFailed};
    }
    return result;
}

// Needs neither ensureStorage nor the master key, so credentials can be removed while the key is
// damaged. Once the last envelope is gone, the next store may make a new key.
CredentialStatus EncryptedFileSignetCredentialStore::erase(const std::string& reference) {
    if (!validReference(reference)) return status(CredentialStatusCode::Failed, kReferenceEmpty);
    switch (files::removeFileDurably(credentialPath(reference))) {
    case files::RemoveOutcome::Removed:
        return status(CredentialStatusCode::Ok);
    case files::RemoveOutcome::NotFound:
        return status(CredentialStatusCode::NotFound);
    case files::RemoveOutcome::Failed:
        break;
    }
    return status(CredentialStatusCode::Failed, kNotErased);
}

// The 21-character prefix and 32 hex digits make 53 bytes, well within the 512 the store accepts.
std::optional<std::string> generateCredentialReference() {
    std::array<std::uint8_t, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
    return std::string(kReferencePrefix) + hexText(random);
}

// ---- lifecycle ---------------------------------------------------------------------------------------

SignetCredentialLifecycle::SignetCredentialLifecycle(ISignetCredentialStore& store, ReferenceGenerator generator)
    : store_(store), generator_(std::move(generator)) {}

CredentialLifecycleResult SignetCredentialLifecycle::provision(std::span<const std::uint8_t> k0,
                                                               const Committer& committer) {
    return install(std::nullopt, k0, committer);
}

CredentialLifecycleResult SignetCredentialLifecycle::rotate(const std::string& current,
                                                            std::span<const std::uint8_t> k0,
                                                            const Committer& committer) {
    // An empty reference is refused here because install accepts one and would treat it as having
    // no previous credential to erase.
    if (current.empty()) {
        return {CredentialLifecycleCode::NotStored, {}, {}, "Current Sig-Net credential reference is empty"};
    }
    return install(current, k0, committer);
}

// Stores the new credential, has the committer switch to it, and erases the old one last. A
// failure before the switch leaves the old credential untouched, and one after it leaves at worst
// a surplus file, named in cleanupReference.
CredentialLifecycleResult SignetCredentialLifecycle::install(const std::optional<std::string>& current,
                                                             std::span<const std::uint8_t> k0,
                                                             const Committer& committer) {
    const std::string currentText = current.value_or(std::string());
    // Stricter than the store, which takes 1 to 4096 bytes. On failures up to the commit the
    // result carries the current reference, as that is still the one in use.
    if (k0.size() != signet::SecretKey32::kSize) {
        return {CredentialLifecycleCode::InvalidKey, currentText, {}, "Sig-Net K0 must be exactly 32 bytes"};
    }
    // Calling an empty std::function would throw; testing it before the store also means that no
    // new credential has to be removed.
    if (!committer) {
        return {CredentialLifecycleCode::NotCommitted, currentText, {},
                "Sig-Net credential reference committer is unavailable"};
    }
    std::string next;
    // The limit is tested at the top, so attempts 0 to 7 make up to eight store calls and the
    // ninth pass returns.
    for (int attempt = 0;; ++attempt) {
        if (attempt == kReferenceAttempts) {
            return {CredentialLifecycleCode::NotStored, currentText, {},
                    "Sig-Net credential reference collision limit reached"};
        }
        std::optional<std::string> candidate = generator_ ? generator_() : generateCredentialReference();
        if (!candidate) {
            return {CredentialLifecycleCode::NotStored, currentText, {},
                    "Sig-Net credential reference could not be generated securely"};
        }
        const CredentialStatus stored = store_.store(*candidate, k0);
        if (stored.code == CredentialStatusCode::Ok) {
            next = std::move(*candidate);
            break;
        }
        // A collision is the one failure that a different reference can cure; the others end the
        // loop with the store's message.
        if (stored.code == CredentialStatusCode::AlreadyExists) continue;
        return {stored.code == CredentialStatusCode::StorageUnavailable ? CredentialLifecycleCode::StoreUnavailable
                                                                        : CredentialLifecycleCode::NotStored,
                currentText, {}, stored.message};
    }

    bool accepted = false;
    // An exception counts as a refusal. Letting it escape would skip the erase below and leave a
    // credential whose reference the caller never learns.
    try {
        accepted = committer(current, next);
    } catch (...) {
        accepted = false;
    }
    if (!accepted) {
        // Anything but Ok, NotFound included, hands the new reference back in cleanupReference so
        // that the caller can try the erase again.
        if (store_.erase(next).code == CredentialStatusCode::Ok) {
            return {CredentialLifecycleCode::NotCommitted, currentText, {},
                    "Sig-Net credential reference update was rejected"};
        }
        return {CredentialLifecycleCode::NotCommitted, currentText, next,
                "Sig-Net credential reference update was rejected and the staged credential requires cleanup"};
    }
    if (current && !current->empty()) {
        const CredentialStatus erased = store_.erase(*current);
        // NotFound is fine here, because the old credential is gone either way. On other errors
        // the switch still stands: reference holds the new name and cleanupReference the old one.
        if (erased.code != CredentialStatusCode::Ok && erased.code != CredentialStatusCode::NotFound) {
            return {CredentialLifecycleCode::CleanupNeeded, next, *current,
                    erased.message.empty() ? "Previous Sig-Net credential requires cleanup" : erased.message};
        }
    }
    return {CredentialLifecycleCode::Installed, next, {}, {}};
}

}  // namespace ks::signet_credentials
