#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

// The simulated Sig-Net node's four operational keys, kept encrypted in one private directory: a random
// master key ("master.key", 32 bytes, 0600) and the credential ("operational-keys.credential", 164 bytes:
// "KRSIG001", a 12-byte nonce, the 128 key bytes under AES-256-GCM with the master key, the 16-byte tag).
// Both are written through foundation's exclusive key writer (staged 0600, synced, linked or renamed into
// place, directory synced), so a reader sees the old or the new file, never a torn one.
//
// Keys and key bytes are never logged or returned in a message. Every operation reads its files afresh;
// no lock and no state: start-up, the offboard hook and the host-side onboarding use it one at a time.
class ResponderSignetCredentialStore {
public:
    // Manager global (role 2), manager local (role 3, bound to the node's TUID), sender (role 0) and
    // citizen (role 1) keys. Wiped when destroyed.
    struct Keys {
        std::array<std::uint8_t, 32> managerGlobal{};
        std::array<std::uint8_t, 32> managerLocal{};
        std::array<std::uint8_t, 32> sender{};
        std::array<std::uint8_t, 32> citizen{};
        ~Keys();
        void wipe() noexcept;
    };

    enum Result : int {
        Done = 0,
        NothingStored = 1,  // load and erase only
        Failed = 2,         // the error text says what
    };

    explicit ResponderSignetCredentialStore(std::filesystem::path directory);

    // The stored keys (all zero unless Done).
    Result load(Keys& keys, std::string& error) const;
    // Without `replace` an existing credential is kept: "Sig-Net operational credential already exists".
    Result store(const Keys& keys, bool replace, std::string& error);
    // Removes the credential, the master key and then the directory when empty. A master key already
    // gone counts as removed, so that a half-erased store can still be erased.
    Result erase(std::string& error);
    bool hasCredential() const;
    // The directory (0700) and a master key, made when neither it nor a credential exists.
    bool ensureStorage(std::string& error);

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& masterKeyPath() const { return masterKeyPath_; }
    const std::filesystem::path& credentialPath() const { return credentialPath_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path masterKeyPath_;
    std::filesystem::path credentialPath_;
};
