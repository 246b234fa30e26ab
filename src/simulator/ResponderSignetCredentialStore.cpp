#include "simulator/ResponderSignetCredentialStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "foundation/ExclusiveFileWriter.h"
#include "signet/AesGcm.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "KRSIG001";
constexpr std::size_t kNonceOffset = 8;
constexpr std::size_t kCipherOffset = 20;
constexpr std::size_t kKeyBytes = 128;
constexpr std::size_t kTagOffset = kCipherOffset + kKeyBytes;
constexpr std::size_t kCredentialSize = kTagOffset + signet::kGcmTagSize;
static_assert(kCredentialSize == 164);
constexpr std::size_t kMaxCredentialRead = 512;
// Authenticated with every credential: names the file's purpose and version.
constexpr std::string_view kLabel = "KorvResponder Sig-Net operational keys v1";
static_assert(kLabel.size() == 41);

constexpr const char* kAuthentication = "Sig-Net operational credential is unavailable or failed authentication";

std::span<const std::uint8_t> labelBytes() {
    return {reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()};
}

// The 32-byte master key, read afresh; false unless the file holds exactly that.
bool readMasterKey(const fs::path& path, std::array<std::uint8_t, 32>& key) {
    std::vector<std::uint8_t> bytes;
    const bool ok = ks::files::readRegularFile(path, key.size(), bytes) == ks::files::ReadOutcome::Ok &&
                    bytes.size() == key.size();
    if (ok) std::copy(bytes.begin(), bytes.end(), key.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

bool exists(const fs::path& path, bool& failed) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    failed = error && error != std::errc::no_such_file_or_directory;
    return !error && fs::exists(status);
}

}  // namespace

ResponderSignetCredentialStore::Keys::~Keys() { wipe(); }

void ResponderSignetCredentialStore::Keys::wipe() noexcept {
    for (auto* key : {&managerGlobal, &managerLocal, &sender, &citizen}) OPENSSL_cleanse(key->data(), key->size());
}

ResponderSignetCredentialStore::ResponderSignetCredentialStore(fs::path directory)
    : directory_(std::move(directory)),
      masterKeyPath_(directory_ / "master.key"),
      credentialPath_(directory_ / "operational-keys.credential") {}

bool ResponderSignetCredentialStore::ensureStorage(std::string& error) {
    std::error_code failure;
    fs::create_directories(directory_, failure);
    if (failure || !fs::is_directory(directory_, failure)) {
        error = "Sig-Net credential directory is unavailable";
        return false;
    }
    if (::chmod(directory_.c_str(), 0700) != 0) {
        error = "Sig-Net credential directory permissions could not be restricted";
        return false;
    }
    bool inspectFailed = false;
    if (exists(masterKeyPath_, inspectFailed)) {
        if (::chmod(masterKeyPath_.c_str(), 0600) != 0) {
            error = "Sig-Net credential master key permissions could not be restricted";
            return false;
        }
        return true;
    }
    if (exists(credentialPath_, inspectFailed) || inspectFailed) {
        error = "Sig-Net credential master key is missing";
        return false;
    }
    std::array<std::uint8_t, 32> key{};
    bool ok = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
    if (ok) {
        // Another writer that made one first wins; its key is the one used from then on.
        const auto outcome = ks::files::writeFileExclusively(masterKeyPath_, key);
        ok = outcome == ks::files::WriteOutcome::Installed || outcome == ks::files::WriteOutcome::AlreadyExists;
    }
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) error = "Sig-Net credential master key could not be persisted";
    return ok;
}

ResponderSignetCredentialStore::Result ResponderSignetCredentialStore::load(Keys& keys, std::string& error) const {
    error.clear();
    keys.wipe();
    bool inspectFailed = false;
    if (!exists(credentialPath_, inspectFailed)) {
        if (!inspectFailed) return NothingStored;
        error = "Sig-Net credential could not be inspected";
        return Failed;
    }
    std::vector<std::uint8_t> credential;
    std::array<std::uint8_t, 32> master{};
    std::array<std::uint8_t, kKeyBytes> plain{};
    const bool ok =
        ks::files::readRegularFile(credentialPath_, kMaxCredentialRead, credential) == ks::files::ReadOutcome::Ok &&
        credential.size() == kCredentialSize && std::equal(kMagic.begin(), kMagic.end(), credential.begin()) &&
        readMasterKey(masterKeyPath_, master) &&
        signet::aes256GcmOpen(master, std::span<const std::uint8_t, signet::kGcmNonceSize>(credential.data() + kNonceOffset, signet::kGcmNonceSize),
                              labelBytes(), std::span<const std::uint8_t>(credential.data() + kCipherOffset, kKeyBytes),
                              std::span<const std::uint8_t, signet::kGcmTagSize>(credential.data() + kTagOffset, signet::kGcmTagSize),
                              plain);
    if (ok) {
        std::copy_n(plain.begin(), 32, keys.managerGlobal.begin());
        std::copy_n(plain.begin() + 32, 32, keys.managerLocal.begin());
        std::copy_n(plain.begin() + 64, 32, keys.sender.begin());
        std::copy_n(plain.begin() + 96, 32, keys.citizen.begin());
    }
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(credential.data(), credential.size());
    if (ok) return Done;
    error = kAuthentication;
    return Failed;
}

ResponderSignetCredentialStore::Result ResponderSignetCredentialStore::store(const Keys& keys, bool replace,
                                                                             std::string& error) {
    error.clear();
    if (!ensureStorage(error)) return Failed;
    std::array<std::uint8_t, 32> master{};
    if (!readMasterKey(masterKeyPath_, master)) {
        error = "Sig-Net credential master key is unavailable";
        return Failed;
    }
    std::array<std::uint8_t, kKeyBytes> plain{};
    std::copy(keys.managerGlobal.begin(), keys.managerGlobal.end(), plain.begin());
    std::copy(keys.managerLocal.begin(), keys.managerLocal.end(), plain.begin() + 32);
    std::copy(keys.sender.begin(), keys.sender.end(), plain.begin() + 64);
    std::copy(keys.citizen.begin(), keys.citizen.end(), plain.begin() + 96);
    std::array<std::uint8_t, kCredentialSize> blob{};
    std::memcpy(blob.data(), kMagic.data(), kMagic.size());
    const bool sealed =
        RAND_bytes(blob.data() + kNonceOffset, static_cast<int>(signet::kGcmNonceSize)) == 1 &&
        signet::aes256GcmSeal(master, std::span<const std::uint8_t, signet::kGcmNonceSize>(blob.data() + kNonceOffset, signet::kGcmNonceSize),
                              labelBytes(), plain, std::span<std::uint8_t>(blob.data() + kCipherOffset, kKeyBytes),
                              std::span<std::uint8_t, signet::kGcmTagSize>(blob.data() + kTagOffset, signet::kGcmTagSize));
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!sealed) {
        OPENSSL_cleanse(blob.data(), blob.size());
        error = "Sig-Net operational keys could not be encrypted";
        return Failed;
    }
    ks::files::WriteOptions options;
    options.mode = replace ? ks::files::InstallMode::Replace : ks::files::InstallMode::CreateOnly;
    const ks::files::WriteOutcome outcome = ks::files::writeFileExclusively(credentialPath_, blob, options);
    OPENSSL_cleanse(blob.data(), blob.size());
    switch (outcome) {
    case ks::files::WriteOutcome::Installed:
        return Done;
    case ks::files::WriteOutcome::AlreadyExists:
        error = "Sig-Net operational credential already exists";
        return Failed;
    case ks::files::WriteOutcome::StageFailed:
        error = "Sig-Net encrypted credential could not be staged";
        return Failed;
    case ks::files::WriteOutcome::InstallFailed:
        break;
    }
    error = "Sig-Net encrypted credential could not be installed";
    return Failed;
}

ResponderSignetCredentialStore::Result ResponderSignetCredentialStore::erase(std::string& error) {
    error.clear();
    const ks::files::RemoveOutcome credential = ks::files::removeFileDurably(credentialPath_);
    if (credential == ks::files::RemoveOutcome::Failed) {
        error = "Sig-Net operational credential could not be erased";
        return Failed;
    }
    if (ks::files::removeFileDurably(masterKeyPath_) == ks::files::RemoveOutcome::Failed) {
        error = "Sig-Net credential master key could not be erased";
        return Failed;
    }
    std::error_code ignored;
    if (fs::is_directory(directory_, ignored) && fs::is_empty(directory_, ignored)) fs::remove(directory_, ignored);
    return credential == ks::files::RemoveOutcome::Removed ? Done : NothingStored;
}

bool ResponderSignetCredentialStore::hasCredential() const {
    bool failed = false;
    return exists(credentialPath_, failed);
}
