#pragma once
// The encrypted store of Sig-Net root keys (K0). The settings keep only a random credential reference per
// key set; the K0 itself lives in one AES-256-GCM envelope per reference in the directory
// "signet-credentials" of the data directory, under a master key ("master.key", 32 random bytes) made
// on first use beside the envelopes.
//
// Files (directory 0700, every file 0600, all written by foundation's exclusive key writer: staged,
// synced, then linked or renamed into place and the directory synced):
//   master.key                                   32 bytes
//   <64 lower-case hex of SHA-256(reference)>.credential
//       "KSCRED01" | N (u32 big-endian) | nonce (12) | ciphertext (N) | tag (16); N + 40 bytes, N 1..4096;
//       the reference is the GCM additional data, so an envelope renamed to another reference fails.
//   .staged-<16 hex>                             a file being installed
//
// Rules: the master key is created lazily and exclusively (a second creator reads the winner's key and
// removes nothing), read afresh and wiped by every operation, and never made while an envelope exists;
// files are opened without following links and only regular files are read. Nothing logs and no status
// message carries key bytes.
//
// Threads: no lock and no cached state; any thread. Concurrent writers (threads or processes) never
// overwrite each other's files: two `store` calls under one reference give one Ok and one AlreadyExists.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ks::signet_credentials {

enum class CredentialStatusCode : std::int32_t {
    Ok = 0,
    NotFound = 1,            // no credential under the reference
    AlreadyExists = 2,       // `store` found a credential under the reference
    StorageUnavailable = 3,  // the directory cannot be created or is not a directory
    Failed = 4,              // anything else; the message says what
    // The master key cannot be read while envelopes encrypted under it exist: nothing can be stored or
    // loaded until the user restores the key or removes the stored credentials.
    Damaged = 5,
};

struct CredentialStatus {
    CredentialStatusCode code = CredentialStatusCode::Ok;
    std::string message;
};

// The result of a load. Move-only; the secret bytes are wiped when the result is destroyed or assigned.
struct LoadResult {
    CredentialStatusCode code = CredentialStatusCode::Failed;
    std::string message;
    std::vector<std::uint8_t> bytes;

    LoadResult() = default;
    LoadResult(CredentialStatusCode c, std::string m) : code(c), message(std::move(m)) {}
    LoadResult(LoadResult&& other) noexcept;
    LoadResult& operator=(LoadResult&& other) noexcept;
    LoadResult(const LoadResult&) = delete;
    LoadResult& operator=(const LoadResult&) = delete;
    ~LoadResult();
    void wipe() noexcept;
};

// The store as its users see it, addressed by credential reference (1..512 bytes).
class ISignetCredentialStore {
public:
    virtual ~ISignetCredentialStore() = default;
    // Writes a new credential; never overwrites (AlreadyExists).
    virtual CredentialStatus store(const std::string& reference, std::span<const std::uint8_t> secret) = 0;
    virtual LoadResult load(const std::string& reference) const = 0;
    // Overwrites an existing credential; never creates one (NotFound).
    virtual CredentialStatus replace(const std::string& reference, std::span<const std::uint8_t> secret) = 0;
    virtual CredentialStatus erase(const std::string& reference) = 0;
};

class EncryptedFileSignetCredentialStore final : public ISignetCredentialStore {
public:
    static constexpr std::size_t kMaxSecretBytes = 4096;
    static constexpr std::size_t kMaxReferenceBytes = 512;
    // Largest file (envelope or master key) the store reads.
    static constexpr std::size_t kMaxFileBytes = 4224;
    static constexpr std::size_t kEnvelopeOverhead = 40;

    // No I/O: nothing is created until the first store, replace or load.
    explicit EncryptedFileSignetCredentialStore(std::filesystem::path directory);

    CredentialStatus store(const std::string& reference, std::span<const std::uint8_t> secret) override;
    LoadResult load(const std::string& reference) const override;
    CredentialStatus replace(const std::string& reference, std::span<const std::uint8_t> secret) override;
    CredentialStatus erase(const std::string& reference) override;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& masterKeyPath() const { return masterKeyPath_; }
    // directory / (lower-case hex SHA-256 of the reference) + ".credential".
    std::filesystem::path credentialPath(const std::string& reference) const;

private:
    CredentialStatus ensureStorage() const;
    // A master key file that exists but cannot be read as a key, with no envelope in the directory,
    // is set aside as "master.key.damaged" (or the next free "master.key.damaged.N", N up to 99: an earlier
    // one is never overwritten) and replaced by a new key (nothing was encrypted under it);
    // with envelopes: Damaged. Ok once a readable key is in place.
    CredentialStatus repairMasterKey() const;
    CredentialStatus writeCredential(const std::string& reference, std::span<const std::uint8_t> secret,
                                     bool replace);

    std::filesystem::path directory_;
    std::filesystem::path masterKeyPath_;
};

// "korvset.signet.k0.v1." and 32 lower-case hex digits of 16 random bytes; none when the random
// generator fails.
std::optional<std::string> generateCredentialReference();

enum class CredentialLifecycleCode : std::int32_t {
    Installed = 0,         // the new reference is committed; `reference` holds it
    InvalidKey = 1,        // the K0 is not 32 bytes
    StoreUnavailable = 2,  // the store reported StorageUnavailable
    NotStored = 3,         // no (usable) reference, or the store failed
    NotCommitted = 4,      // no committer, or the committer refused
    CleanupNeeded = 5,     // committed, but the previous credential could not be erased
};

struct CredentialLifecycleResult {
    CredentialLifecycleCode code = CredentialLifecycleCode::NotStored;
    std::string reference;
    std::string cleanupReference;
    std::string message;
};

// Puts a K0 under a fresh reference and switches the settings to it through a committer, erasing the
// previous credential only once the switch was accepted.
class SignetCredentialLifecycle {
public:
    using ReferenceGenerator = std::function<std::optional<std::string>()>;
    // (expected current reference, new reference) → whether the settings now name the new one.
    using Committer =
        std::function<bool(const std::optional<std::string>& current, const std::optional<std::string>& next)>;

    // `store` is not owned and must outlive the lifecycle; an empty generator uses
    // generateCredentialReference.
    explicit SignetCredentialLifecycle(ISignetCredentialStore& store, ReferenceGenerator generator = {});

    CredentialLifecycleResult provision(std::span<const std::uint8_t> k0, const Committer& committer);
    CredentialLifecycleResult rotate(const std::string& current, std::span<const std::uint8_t> k0,
                                     const Committer& committer);
    CredentialLifecycleResult install(const std::optional<std::string>& current, std::span<const std::uint8_t> k0,
                                      const Committer& committer);

private:
    ISignetCredentialStore& store_;
    ReferenceGenerator generator_;
};

}  // namespace ks::signet_credentials
