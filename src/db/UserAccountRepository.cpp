/*
 * Reads and writes rows of user_accounts through short-lived SQLite statements, each run under the
 * repository's mutex and then the store's lock. The lookups share one SELECT and one row reader
 * and differ only in the tail of the query. Registration is the one change made of several
 * statements, so it runs in a transaction; the other writers are single UPDATE or DELETE
 * statements that report whether a row matched. Times go in as text and are also compared as text,
 * so callers must pass them in the stored format for the ordering by last login to hold.
 */
#include "db/UserAccountRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"

using ks::auth::PasswordCredential;
using ks::auth::UserAccountRecord;

namespace {

// rowToRecord reads these columns by position, from uid at 0 to registration_proof_id at 16. A
// column added or moved here must be renumbered there too. The trailing space lets a WHERE or
// ORDER BY tail follow directly.
constexpr const char* kAccountColumns =
    "SELECT uid, email, display_name, auth_provider, password_algorithm, password_hash, password_salt, "
    "password_iterations, offline_expires_at, ticket_hash, ticket_expires_at, failed_attempts, lockout_until, "
    "last_login_at, created_at, updated_at, registration_proof_id FROM user_accounts ";

UserAccountRecord rowToRecord(SQLite::Statement& row) {
    UserAccountRecord record;
    record.uid = row.getColumn(0).getString();
    record.email = row.getColumn(1).getString();
    record.displayName = row.getColumn(2).getString();
    record.authProvider = row.getColumn(3).getString();
    std::string algorithm = row.getColumn(4).getString();
    // A credential is filled in only when it is complete. An account registered without a password
    // is stored with algorithm '' and NULL hash and salt, so it comes back here with no password
    // at all rather than with an empty one.
    if (!algorithm.empty() && !row.getColumn(5).isNull() && !row.getColumn(6).isNull()) {
        record.password = PasswordCredential{std::move(algorithm), row.getColumn(5).getString(),
                                             row.getColumn(6).getString(), row.getColumn(7).getInt()};
    }
    record.offlineExpiresAt = row.getColumn(8).getString();
    if (!row.getColumn(9).isNull()) {
        record.ticketHash = row.getColumn(9).getString();
    }
    record.ticketExpiresAt = row.getColumn(10).getString();
    record.failedAttempts = row.getColumn(11).getInt();
    record.lockoutUntil = row.getColumn(12).getString();
    record.lastLoginAt = row.getColumn(13).getString();
    record.createdAt = row.getColumn(14).getString();
    record.updatedAt = row.getColumn(15).getString();
    if (!row.getColumn(16).isNull()) {
        record.registrationProofId = row.getColumn(16).getString();
    }
    return record;
}

// Keeps "absent" apart from an empty text: the one-argument bind stores NULL, which no "= ?"
// comparison matches, whereas '' would match another ''.
void bindTextOrNull(SQLite::Statement& statement, int index, bool present, const std::string& text) {
    if (present) {
        statement.bind(index, text);
    } else {
        statement.bind(index);
    }
}

} // namespace

// The tail becomes part of the SQL text, so it must be a fixed string of this file; a caller's
// value goes in through the parameter. A null parameter means that the tail has no "?" to bind.
std::optional<UserAccountRecord> UserAccountRepository::findOne(const char* tail, const std::string* parameter) const {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    // Declared after both locks, so it is finalized before they are released; the row is copied
    // into the record while the statement still stands on it.
    SQLite::Statement query(store_.database(), std::string(kAccountColumns) + tail);
    if (parameter != nullptr) {
        query.bind(1, *parameter);
    }
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return rowToRecord(query);
}

std::optional<UserAccountRecord> UserAccountRepository::findByUid(const std::string& uid) const {
    return findOne("WHERE uid = ? LIMIT 1", &uid);
}

std::optional<UserAccountRecord> UserAccountRepository::findByEmail(const std::string& email) const {
    return findOne("WHERE email = ? LIMIT 1", &email);
}

std::optional<UserAccountRecord> UserAccountRepository::findByTicketHash(const std::string& ticketHash) const {
    // setTicket stores the hash as given, even an empty one as '', so without this check an empty
    // hash could match a row.
    if (ticketHash.empty()) {
        return std::nullopt;
    }
    return findOne("WHERE ticket_hash = ? LIMIT 1", &ticketHash);
}

std::optional<UserAccountRecord> UserAccountRepository::findMostRecent() const {
    // Times are compared as text, newest first, and an account with last_login_at '' comes after
    // those that have a time. Since stored times have whole seconds, two accounts can tie on both;
    // the uid then makes the choice repeatable.
    return findOne("ORDER BY last_login_at DESC, updated_at DESC, uid ASC LIMIT 1", nullptr);
}

bool UserAccountRepository::upsert(const ks::auth::UserAccountUpsert& account) {
    if (account.uid.empty() || account.email.empty()) {
        return false;
    }
    std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_);
    SQLite::Database& database = transaction.database();

    // The ON CONFLICT clause below resolves only a clash of uid, so an account holding this e-mail
    // under another uid is removed first. If uid B registers an address held by uid A, A's row
    // goes and B's is inserted with fresh counters.
    SQLite::Statement dropOther(database, "DELETE FROM user_accounts WHERE email = ? AND uid <> ?");
    dropOther.bind(1, account.email);
    dropOther.bind(2, account.uid);
    dropOther.exec();

    if (!account.registrationProofId.empty()) {
        SQLite::Statement used(database,
                               "SELECT 1 FROM user_accounts WHERE registration_proof_id = ? LIMIT 1");
        used.bind(1, account.registrationProofId);
        // The search covers every account, this uid included, so repeating a registration with the
        // same proof id is refused as well. The exception leaves before the commit, so the delete
        // above is not kept either.
        if (used.executeStep()) {
            throw ks::auth::RegistrationProofReplayError();
        }
    }

    const std::string now = TimeUtils::currentTimeStr();
    // A password replaces the stored one; without one (none given, or an empty credential, as an account
    // of an outside identity provider registers) the stored password stays.
    const bool hasPassword = account.password.has_value() && !account.password->algorithm.empty();
    const bool hasProof = !account.registrationProofId.empty();
    // The numbered parameters let one value serve several places: ?13 is both created_at and
    // updated_at. ?14 and ?15 are flags that only the update branch reads. In an update, ticket,
    // last login and proof id change only when a proof is given: for a known uid without one, a
    // new ticketHash is bound but the stored hash stays. The e-mail, display name, provider and
    // offline expiry are replaced each time. Columns not named after DO UPDATE SET, such as
    // created_at and failed_attempts, keep their values.
    SQLite::Statement upsert(
        database,
        "INSERT INTO user_accounts (uid, email, display_name, auth_provider, password_algorithm, password_hash, "
        "password_salt, password_iterations, offline_expires_at, ticket_hash, ticket_expires_at, last_login_at, "
        "created_at, updated_at, registration_proof_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?16) "
        "ON CONFLICT(uid) DO UPDATE SET email = excluded.email, display_name = excluded.display_name, "
        "auth_provider = excluded.auth_provider, "
        "password_algorithm = CASE WHEN ?14 THEN excluded.password_algorithm ELSE password_algorithm END, "
        "password_hash = CASE WHEN ?14 THEN excluded.password_hash ELSE password_hash END, "
        "password_salt = CASE WHEN ?14 THEN excluded.password_salt ELSE password_salt END, "
        "password_iterations = CASE WHEN ?14 THEN excluded.password_iterations ELSE password_iterations END, "
        "offline_expires_at = excluded.offline_expires_at, "
        "ticket_hash = CASE WHEN ?15 THEN excluded.ticket_hash ELSE ticket_hash END, "
        "ticket_expires_at = CASE WHEN ?15 THEN excluded.ticket_expires_at ELSE ticket_expires_at END, "
        "last_login_at = CASE WHEN ?15 THEN excluded.last_login_at ELSE last_login_at END, "
        "registration_proof_id = CASE WHEN ?15 THEN excluded.registration_proof_id ELSE registration_proof_id END, "
        "updated_at = excluded.updated_at");
    upsert.bind(1, account.uid);
    upsert.bind(2, account.email);
    upsert.bind(3, account.displayName);
    upsert.bind(4, account.authProvider);
    // The string overload of bind copies its text, so the temporaries built here and below may end
    // with their line; bindNoCopy would leave the statement pointing at freed memory.
    upsert.bind(5, hasPassword ? account.password->algorithm : std::string());
    bindTextOrNull(upsert, 6, hasPassword, hasPassword ? account.password->hash : std::string());
    bindTextOrNull(upsert, 7, hasPassword, hasPassword ? account.password->salt : std::string());
    upsert.bind(8, hasPassword ? account.password->iterations : 0);
    upsert.bind(9, account.offlineExpiresAt);
    bindTextOrNull(upsert, 10, !account.ticketHash.empty(), account.ticketHash);
    upsert.bind(11, account.ticketExpiresAt);
    upsert.bind(12, account.lastLoginAt);
    upsert.bind(13, now);
    upsert.bind(14, hasPassword ? 1 : 0);
    upsert.bind(15, hasProof ? 1 : 0);
    bindTextOrNull(upsert, 16, hasProof, account.registrationProofId);
    const int changed = upsert.exec();
    transaction.commit();
    return changed > 0;
}

bool UserAccountRepository::setTicket(const std::string& uid, const std::string& ticketHash,
                                      const std::string& ticketExpiresAt) {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Statement update(store_.database(),
                             "UPDATE user_accounts SET ticket_hash = ?, ticket_expires_at = ?, updated_at = ? WHERE uid = ?");
    // The hash is bound as text even when empty; removing a ticket is the work of clearTicket,
    // which writes NULL.
    update.bind(1, ticketHash);
    update.bind(2, ticketExpiresAt);
    update.bind(3, TimeUtils::currentTimeStr());
    update.bind(4, uid);
    return update.exec() > 0;
}

bool UserAccountRepository::clearTicket(const std::string& uid) {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    // A NULL hash can't be found by findByTicketHash, because in SQL a comparison with NULL is
    // never true.
    SQLite::Statement update(store_.database(),
                             "UPDATE user_accounts SET ticket_hash = NULL, ticket_expires_at = '', updated_at = ? "
                             "WHERE uid = ?");
    update.bind(1, TimeUtils::currentTimeStr());
    update.bind(2, uid);
    return update.exec() > 0;
}

bool UserAccountRepository::recordLoginSuccess(const std::string& uid, const std::string& loginAt) {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    // One statement resets the counter and the lock-out and sets the login time, so they change
    // together. The login time comes from the caller, while updated_at is read from the clock
    // here.
    SQLite::Statement update(store_.database(),
                             "UPDATE user_accounts SET failed_attempts = 0, lockout_until = '', last_login_at = ?, "
                             "updated_at = ? WHERE uid = ?");
    update.bind(1, loginAt);
    update.bind(2, TimeUtils::currentTimeStr());
    update.bind(3, uid);
    return update.exec() > 0;
}

bool UserAccountRepository::recordLoginFailure(const std::string& uid, std::int32_t failedAttempts,
                                               const std::string& lockoutUntil) {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Statement update(store_.database(),
                             "UPDATE user_accounts SET failed_attempts = ?, lockout_until = ?, updated_at = ? WHERE uid = ?");
    // The count is stored as given, not added to the old one: after two failures the caller passes
    // 3 for the next. An empty lockoutUntil is the same value that a successful login writes.
    update.bind(1, failedAttempts);
    update.bind(2, lockoutUntil);
    update.bind(3, TimeUtils::currentTimeStr());
    update.bind(4, uid);
    return update.exec() > 0;
}

bool UserAccountRepository::removeByUid(const std::string& uid) {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Statement remove(store_.database(), "DELETE FROM user_accounts WHERE uid = ?");
    remove.bind(1, uid);
    return remove.exec() > 0;
}
