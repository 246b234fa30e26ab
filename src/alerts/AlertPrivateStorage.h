#pragma once
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

// The private files of alert delivery: the owner-only SQLite stores of "alert-private" and the key that
// protects the credentials stored in them.
//
// Secrets at rest are AES-256-GCM under one 32-byte key, "secret.key" in its own folder ("alert-keys"
// beside the database, outside "alert-private"), written once through the exclusive key writer. A stored
// value is "enc:v1:" + base64(12-byte nonce, ciphertext, 16-byte tag), its additional data names the
// store and the record, so a value copied to another record does not open. A missing key is made anew on
// the next seal; values sealed under a lost key stay unreadable until saved again.
//
// Threads: any thread; no state besides the files.
namespace ks::alerts {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// An alert folder ("alert-private" or "alert-keys") that is a symbolic link, which could point the
// credentials or their key anywhere: nothing is read or written through it, and webhook and e-mail alerts
// stay unavailable until it is a folder again and the server restarts. The text names the folder.
class AlertFolderUnavailable : public std::runtime_error {
public:
    explicit AlertFolderUnavailable(const std::filesystem::path& folder);
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// The first of `folders` that is a symbolic link, as its refusal; nothing when none is (a missing folder
// is no link: it is made on first use).
std::optional<AlertFolderUnavailable> linkedAlertFolder(std::initializer_list<std::filesystem::path> folders);

// Opens (creating when missing) `folder`/`fileName` as an SQLite database: the folder is created (its
// parent must exist), opened without following a link and set to 0700; a missing file is created 0600
// exclusively without following a link and then opened with SQLite's no-follow flag; busy timeout
// 2000 ms, "PRAGMA secure_delete=ON", a write-ahead log with full syncs (one data sync per commit).
// std::runtime_error `unsafeFolder` / `unsafeFile` for a link (or anything but a directory / regular file)
// in their place; other failures raise their own errors.
std::unique_ptr<SQLite::Database> openPrivateDatabase(const std::filesystem::path& folder, const std::string& fileName,
                                                      const char* unsafeFolder, const char* unsafeFile);

class SecretBox {
public:
    // `keyFolder` holds "secret.key"; it is created 0700 on the first seal when missing. A key folder that
    // is a symbolic link is never read or written: `seal` raises AlertFolderUnavailable and `open` gives
    // nothing.
    explicit SecretBox(std::filesystem::path keyFolder);

    // The sealed form of `plain` for the record `context`. std::runtime_error "Alert secret could not be
    // protected" when no key can be read or made, or the cipher fails.
    std::string seal(std::string_view plain, std::string_view context) const;
    // The plain value of a stored one: a sealed value opened under the key, or a value stored before
    // sealing as it is. Nothing when the key is missing, the value is malformed or it does not open.
    std::optional<std::string> open(std::string_view stored, std::string_view context) const;

    static bool isSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

    const std::filesystem::path& keyFile() const { return keyFile_; }

private:
    std::filesystem::path keyFolder_;
    std::filesystem::path keyFile_;
};

} // namespace ks::alerts
