/*
 * Keeps at most one e-mail authorization in a one-row SQLite table, with its token sealed by
 * secrets_ before it is written. While the folders are unavailable, writers throw and readers
 * return nothing. After construction the database is used under one mutex, which currentLocked
 * expects its caller to hold; current opens the token on each call, while brief serves a kept copy
 * without it.
 */
#include "alerts/EmailCredentialStore.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#include "foundation/NXLogging.h"

namespace ks::alerts {
namespace {

// The context holds a NUL after 19 characters, so the length 25 (19 + 1 + 5) is given explicitly;
// a view built from the pointer alone would end at the NUL.
constexpr const char* kTokenContext = "email-authorization\0token";
constexpr std::size_t kTokenContextBytes = 25;

bool urlSafeBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view tokenContext() {
    return {kTokenContext, kTokenContextBytes};
}

} // namespace

bool emailTokenForm(const std::string& token) {
    const std::string_view prefix(kEmailTokenPrefix);
    if (token.size() != kEmailTokenBytes || !token.starts_with(prefix) || token[prefix.size()] != '.')
        return false;
    for (std::size_t i = prefix.size() + 1; i < token.size(); ++i)
        if (!urlSafeBase64(token[i]))
            return false;
    return true;
}

// An unavailable folder is recorded, not thrown: the database is then never opened, so each method
// must test unavailable_ before using database_.
EmailCredentialStore::EmailCredentialStore(const std::filesystem::path& folder, const std::filesystem::path& keyFolder)
    : secrets_(keyFolder), unavailable_(linkedAlertFolder({folder, keyFolder})) {
    if (unavailable_)
        return;
    database_ = openPrivateDatabase(folder, "email-authorization.db", "Unsafe alert credential directory",
                                    "Unsafe alert credential file");
    database_->exec("CREATE TABLE IF NOT EXISTS authorization (id INTEGER PRIMARY KEY CHECK(id=1),token TEXT NOT "
                    "NULL,subject TEXT NOT NULL,email TEXT NOT NULL,enabled INTEGER NOT NULL CHECK(enabled IN (0,1)))");
}

EmailCredentialStore::~EmailCredentialStore() = default;

void EmailCredentialStore::save(const EmailCredential& credential) {
    if (!emailTokenForm(credential.token) || credential.subject.empty() ||
        credential.subject.size() > kMaxEmailSubjectBytes || credential.email.empty() ||
        credential.email.size() > kMaxEmailAddressBytes)
        throw std::invalid_argument("Invalid email authorization");
    if (unavailable_)
        throw *unavailable_;
    const std::string sealed = secrets_.seal(credential.token, tokenContext());
    std::lock_guard lock(mutex_);
    SQLite::Statement upsert(*database_, "INSERT INTO authorization VALUES(1,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                                         "token=excluded.token,subject=excluded.subject,email=excluded.email,"
                                         "enabled=excluded.enabled");
    upsert.bind(1, sealed);
    upsert.bind(2, credential.subject);
    upsert.bind(3, credential.email);
    upsert.bind(4, credential.enabled ? 1 : 0);
    upsert.exec();
    unreadableLogged_ = false;
}

std::optional<EmailCredential> EmailCredentialStore::current() const {
    if (unavailable_)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    return currentLocked();
}

std::optional<EmailCredential> EmailCredentialStore::brief() const {
    if (unavailable_)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const ks::db::ConnectionChanges changes = ks::db::connectionChanges(*database_);
    // The row is read and its token opened again only when the connection's changes differ from
    // those noted with the kept copy; a missing row is remembered too.
    if (briefChanges_ != changes) {
        brief_ = currentLocked();
        if (brief_) {
            // clear() alone would leave the token's bytes in the string's buffer, so they are
            // overwritten first.
            OPENSSL_cleanse(brief_->token.data(), brief_->token.size());
            brief_->token.clear();
        }
        briefChanges_ = changes;
    }
    return brief_;
}

std::optional<EmailCredential> EmailCredentialStore::currentLocked() const {
    SQLite::Statement select(*database_, "SELECT token,subject,email,enabled FROM authorization WHERE id=1");
    if (!select.executeStep())
        return std::nullopt;
    auto token = secrets_.open(select.getColumn(0).getString(), tokenContext());
    if (!token) {
        // Warns once until the next save, as repeated reads would otherwise repeat the message.
        if (!unreadableLogged_) {
            NXLOG_WARNING().message("Stored e-mail authorization could not be read; reconnect e-mail alerts");
            unreadableLogged_ = true;
        }
        return std::nullopt;
    }
    return EmailCredential{std::move(*token), select.getColumn(1).getString(), select.getColumn(2).getString(),
                           select.getColumn(3).getInt() != 0};
}

// Matches on the subject, so a row saved for another one is left as it is; the sealed token stays
// stored.
void EmailCredentialStore::disable(const std::string& subject) {
    if (unavailable_)
        throw *unavailable_;
    std::lock_guard lock(mutex_);
    SQLite::Statement update(*database_, "UPDATE authorization SET enabled=0 WHERE subject=?");
    update.bind(1, subject);
    update.exec();
}

// Deletes the row only while it still holds the given token, so a newer one saved in the meantime
// survives; the lock spans comparison and deletion. A token that cannot be opened is left in
// place.
void EmailCredentialStore::clearIfToken(const std::string& token) {
    if (unavailable_)
        throw *unavailable_;
    std::lock_guard lock(mutex_);
    SQLite::Statement select(*database_, "SELECT token FROM authorization WHERE id=1");
    if (!select.executeStep())
        return;
    const auto stored = secrets_.open(select.getColumn(0).getString(), tokenContext());
    // Ends the read before the DELETE runs on the same connection.
    select.reset();
    // CRYPTO_memcmp takes one length for both sides, so the sizes must match before it is called.
    if (!stored || stored->size() != token.size() ||
        CRYPTO_memcmp(stored->data(), token.data(), token.size()) != 0)
        return;
    database_->exec("DELETE FROM authorization WHERE id=1");
}

} // namespace ks::alerts
