#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "db/PasswordCredential.h"

class Rideduvez;

// The local user accounts (table user_accounts): registration, lookup by user id, e-mail or ticket hash,
// tickets and the counters of failed sign-ins. Decisions (checking passwords, issuing tickets, lock-out
// times) belong to the session handling; this repository stores what it is given.
//
// Nothing is caught and nothing is logged: database errors reach the caller, who must not log the
// records either. Writing operations return true when a row changed (false for an unknown user id).
class IUserAccountRepository {
public:
    virtual ~IUserAccountRepository() = default;
    // Inserts or updates the account of account.uid in one transaction; another account with the same
    // e-mail address is removed. An update keeps created_at, the failed attempts and the lock-out, and the
    // stored password when the account carries none. False without touching the database for an empty
    // user id or e-mail.
    virtual bool upsert(const ks::auth::UserAccountUpsert& account) = 0;
    virtual std::optional<ks::auth::UserAccountRecord> findByUid(const std::string& uid) const = 0;
    // Exact match: the caller normalises the address.
    virtual std::optional<ks::auth::UserAccountRecord> findByEmail(const std::string& email) const = 0;
    // None for an empty hash.
    virtual std::optional<ks::auth::UserAccountRecord> findByTicketHash(const std::string& ticketHash) const = 0;
    // The account that signed in last, then the one written last, then the lowest user id.
    virtual std::optional<ks::auth::UserAccountRecord> findMostRecent() const = 0;
    virtual bool setTicket(const std::string& uid, const std::string& ticketHash, const std::string& ticketExpiresAt) = 0;
    virtual bool clearTicket(const std::string& uid) = 0;
    // Resets the failed attempts and the lock-out.
    virtual bool recordLoginSuccess(const std::string& uid, const std::string& loginAt) = 0;
    virtual bool recordLoginFailure(const std::string& uid, std::int32_t failedAttempts,
                                    const std::string& lockoutUntil) = 0;
    virtual bool removeByUid(const std::string& uid) = 0;
};

// Threads: any thread. Every operation holds the repository's mutex and then the store lock from start to
// end, so a lookup never sees half of an upsert.
class UserAccountRepository final : public IUserAccountRepository {
public:
    explicit UserAccountRepository(Rideduvez& store) : store_(store) {}

    bool upsert(const ks::auth::UserAccountUpsert& account) override;
    std::optional<ks::auth::UserAccountRecord> findByUid(const std::string& uid) const override;
    std::optional<ks::auth::UserAccountRecord> findByEmail(const std::string& email) const override;
    std::optional<ks::auth::UserAccountRecord> findByTicketHash(const std::string& ticketHash) const override;
    std::optional<ks::auth::UserAccountRecord> findMostRecent() const override;
    bool setTicket(const std::string& uid, const std::string& ticketHash, const std::string& ticketExpiresAt) override;
    bool clearTicket(const std::string& uid) override;
    bool recordLoginSuccess(const std::string& uid, const std::string& loginAt) override;
    bool recordLoginFailure(const std::string& uid, std::int32_t failedAttempts,
                            const std::string& lockoutUntil) override;
    bool removeByUid(const std::string& uid) override;

private:
    // `tail`: the condition with one "?" parameter (and the limit), after "FROM user_accounts".
    std::optional<ks::auth::UserAccountRecord> findOne(const char* tail, const std::string* parameter) const;

    Rideduvez& store_;
    // Makes each multi-statement change one step; taken before the store lock.
    mutable std::mutex mutex_;
};
