/*
 * Opens owner-only SQLite databases and turns credentials into sealed text and back. Both the
 * database opener and the sealing side prepare their folder through the same helper before
 * creating a file in it. Sealing reads the key file, or creates it and reads it back, then
 * encrypts and encodes; opening runs the same steps in reverse. The key is not kept between calls
 * but read from disk for each one that needs it. Sealing reports failure by throwing, while
 * opening returns nothing when a value cannot be recovered.
 */
#include "alerts/AlertPrivateStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/ExclusiveFileWriter.h"

namespace fs = std::filesystem;

namespace ks::alerts {
namespace {

constexpr std::size_t kKeyBytes = 32;
// 12 bytes is OpenSSL's default nonce length for GCM, so neither direction sets it; another length
// would need an extra control call in both, and would make stored values unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr int kBusyTimeoutMs = 2000;
constexpr const char* kKeyFileName = "secret.key";
constexpr const char* kSealFailed = "Alert secret could not be protected";

// Takes the reason from errno, so a caller that made other system calls since the failure must
// restore errno first.
[[noreturn]] void raiseErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor. A negative value is accepted, so the result of open can be wrapped first
// and tested afterwards; copying is disabled because two owners would close the same descriptor
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder, created when missing and set to 0700, never through a link.
void preparePrivateFolder(const fs::path& folder, const char* unsafeFolder) {
    // EEXIST says only that something has this name; the open below decides whether it is a
    // folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        raiseErrno("cannot create " + folder.string());
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        // Saved because lstat may overwrite errno. Linux can report ENOTDIR instead of ELOOP for a
        // link when O_DIRECTORY is also given, hence the second check.
        const int error = errno;
        struct stat info{};
        if (error == ELOOP || (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)))
            throw std::runtime_error(unsafeFolder);
        errno = error;
        raiseErrno("cannot open " + folder.string());  // e.g. a file of that name: no folder
    }
    // Works on the opened descriptor, so the mode goes to the folder that was checked even if the
    // path is renamed meanwhile. It also narrows a folder that existed with wider rights.
    if (::fchmod(dir.get(), 0700) != 0)
        raiseErrno("cannot restrict " + folder.string());
}

// The destructor wipes the key on every normal return and during exception unwinding, so users
// need no cleanup of their own.
struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool readKey(const fs::path& file, Key& key) {
    std::vector<std::uint8_t> bytes;
    // Room for 33 bytes up front avoids a reallocation that would leave key bytes in freed memory.
    // The limit is one above the key size so that a longer file is not accepted for its first 32
    // bytes.
    bytes.reserve(kKeyBytes + 1);
    const bool ok = files::readRegularFile(file, kKeyBytes + 1, bytes) == files::ReadOutcome::Ok &&
                    bytes.size() == kKeyBytes;
    if (ok)
        std::memcpy(key.bytes.data(), bytes.data(), kKeyBytes);
    // Runs after a failed read too, since the buffer may hold part of a key.
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    // Four characters per started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes but does not count: 28 bytes need 41, and the resize leaves 40.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
    // The size cap also keeps the cast to int below in range.
    if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20))
        return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // 40 characters ending in "==" decode to 30 bytes, of which 28 are real. Left in, the padding
    // would shift the place where the tag is looked for.
    std::size_t length = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.ends_with("=="))
        length -= 2;
    else if (text.ends_with("="))
        length -= 1;
    out.resize(length);
    return out;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// lstat examines the link itself, not its destination. A path that cannot be inspected counts as
// no link.
bool isLink(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

AlertFolderUnavailable::AlertFolderUnavailable(const fs::path& folder)
    : std::runtime_error("Webhook and e-mail alerts are unavailable: the folder \"" + folder.filename().string() +
                         "\" beside the database is a symbolic link. Replace it with a folder and restart KorvSet."),
      folder_(folder) {}

std::optional<AlertFolderUnavailable> linkedAlertFolder(std::initializer_list<fs::path> folders) {
    for (const fs::path& folder : folders)
        if (isLink(folder))
            return AlertFolderUnavailable(folder);
    return std::nullopt;
}

std::unique_ptr<SQLite::Database> openPrivateDatabase(const fs::path& folder, const std::string& fileName,
                                                      const char* unsafeFolder, const char* unsafeFile) {
    preparePrivateFolder(folder, unsafeFolder);
    const fs::path file = folder / fileName;
    struct stat info{};
    // The file is created here rather than by SQLite so that it has mode 0600 from its first
    // moment.
    if (::lstat(file.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            throw std::runtime_error(unsafeFile);
    } else if (errno == ENOENT) {
        Fd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (created.get() < 0 && errno != EEXIST)  // EEXIST: another opener was first
            raiseErrno("cannot create " + file.string());
    } else {
        raiseErrno("cannot inspect " + file.string());
    }
    std::unique_ptr<SQLite::Database> database;
    try {
        database = std::make_unique<SQLite::Database>(
            file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW, kBusyTimeoutMs);
    } catch (const SQLite::Exception&) {
        // SQLite's error does not single out a link, so the path is inspected again to choose the
        // caller's message.
        if (::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            throw std::runtime_error(unsafeFile);
        throw;
    }
    database->exec("PRAGMA secure_delete=ON");
    // A rollback journal with full syncs costs four data syncs per commit; the write-ahead log with full
    // syncs costs one and still keeps every committed save across a power loss. Its files take the
    // database file's mode.
    database->exec("PRAGMA journal_mode=WAL");
    // This setting belongs to the connection, not the file, so each open has to repeat it.
    database->exec("PRAGMA synchronous=FULL");
    if (::chmod(file.c_str(), 0600) != 0)
        raiseErrno("cannot restrict " + file.string());
    return database;
}

// The file path is built from the member, not the moved-from parameter; this relies on keyFolder_
// being declared first.
SecretBox::SecretBox(fs::path keyFolder) : keyFolder_(std::move(keyFolder)), keyFile_(keyFolder_ / kKeyFileName) {}

std::string SecretBox::seal(std::string_view plain, std::string_view context) const {
    // Checked before the key is touched, so the caller gets the error naming the folder instead of
    // the general sealing failure.
    if (isLink(keyFolder_))
        throw AlertFolderUnavailable(keyFolder_);
    Key key;
    if (!readKey(keyFile_, key)) {
        preparePrivateFolder(keyFolder_, kSealFailed);
        std::vector<std::uint8_t> fresh(kKeyBytes);
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
            throw std::runtime_error(kSealFailed);
        // The key is used only after being read back from disk, so nothing is sealed under a key
        // that was not stored.
        const files::WriteOutcome written = files::writeFileExclusively(keyFile_, fresh);
        OPENSSL_cleanse(fresh.data(), fresh.size());
        // AlreadyExists: a concurrent writer won; its key is the one.
        if ((written != files::WriteOutcome::Installed && written != files::WriteOutcome::AlreadyExists) ||
            !readKey(keyFile_, key))
            throw std::runtime_error(kSealFailed);
    }
    // Nonce, ciphertext and tag share one buffer: 5 plain bytes give 33, with the nonce at 0 to
    // 11, the ciphertext at 12 to 16 and the tag at 17 to 32.
    std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
    if (RAND_bytes(sealed.data(), static_cast<int>(kNonceBytes)) != 1)
        throw std::runtime_error(kSealFailed);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The order is fixed by GCM: key and nonce, then the context with no output buffer, then the
    // text, and the tag only after the final step. The second update overwrites length, so the
    // comparison concerns the text alone.
    const bool ok =
        cipher && EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) == 1 &&
        EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) == 1 &&
        EVP_EncryptUpdate(cipher.get(), sealed.data() + kNonceBytes, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        static_cast<std::size_t>(length) == plain.size() &&
        EVP_EncryptFinal_ex(cipher.get(), sealed.data() + kNonceBytes + plain.size(), &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            sealed.data() + kNonceBytes + plain.size()) == 1;
    if (!ok)
        throw std::runtime_error(kSealFailed);
    return std::string(kSealedPrefix) + base64(sealed);
}

std::optional<std::string> SecretBox::open(std::string_view stored, std::string_view context) const {
    if (!isSealed(stored))
        return std::string(stored);
    const auto sealed = unbase64(stored.substr(kSealedPrefix.size()));
    // 28 bytes is the sealed form of an empty text; anything shorter would make the subtraction
    // for n wrap around.
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    Key key;
    if (isLink(keyFolder_) || !readKey(keyFile_, key))
        return std::nullopt;
    const std::size_t n = sealed->size() - kNonceBytes - kTagBytes;
    std::string plain(n, '\0');
    std::array<unsigned char, kTagBytes> tag{};
    std::memcpy(tag.data(), sealed->data() + kNonceBytes + n, kTagBytes);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The context must equal the one used for sealing. The tag is set before the final step, which
    // verifies it; until that succeeds the decrypted bytes are unverified.
    const bool ok =
        cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed->data()) == 1 &&
        EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) == 1 &&
        EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          sealed->data() + kNonceBytes, static_cast<int>(n)) == 1 &&
        static_cast<std::size_t>(length) == n &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &finalLength) == 1;
    if (!ok) {
        // Text that failed verification is wiped and never returned.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

} // namespace ks::alerts
