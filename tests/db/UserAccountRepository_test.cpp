/*
 * Checks how accounts are stored, replaced and found again, using a real database and a clock the
 * tests move by hand. Most tests write through upsert(), change one aspect through a narrower
 * call, and read the record back by uid, email or ticket hash. The central question is what a
 * second upsert of the same account replaces and what it leaves alone: passwords, tickets, proof
 * ids and login counters each have their own rule. Where a record could hide the difference
 * between an empty and a missing value, the tests query the database file directly.
 */
#include "db/UserAccountRepository.h"

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace dbtest;
using ks::auth::PasswordCredential;
using ks::auth::UserAccountUpsert;


// Fills only the fields that most tests share. The ticket, registration proof and last sign-in
// keep their defaults, so a test that needs them sets them on the result before the upsert.
UserAccountUpsert account(const std::string& uid, const std::string& email,
                          std::optional<PasswordCredential> password = std::nullopt) {
    UserAccountUpsert upsert;
    upsert.uid = uid;
    upsert.email = email;
    upsert.displayName = "Name " + uid;
    upsert.authProvider = "password";
    upsert.password = std::move(password);
    upsert.offlineExpiresAt = "2024-04-05T00:00:00Z";
    return upsert;
}

// The two credentials differ in three of their four parts, so a record that mixed an old part with
// a new one would equal neither.
const PasswordCredential kFirst{"pbkdf2-sha256", "aGFzaA==", "c2FsdA==", 600000};
const PasswordCredential kSecond{"pbkdf2-sha256", "bmV3", "c2FsdDI=", 700000};

// The order of the members matters: the clock stands at its fixed time before the store opens, the
// root exists before the store, and the repository refers to the store and so comes last.
class UserAccountRepositoryTest : public ::testing::Test {
protected:
    NXManualSystemTime clock{kMarch5};
    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    UserAccountRepository repository{*store};
};

TEST_F(UserAccountRepositoryTest, UpsertKeepsWhatTheAccountDoesNotCarry) {
    ASSERT_TRUE(repository.upsert(account("u1", "a@example.com", kFirst)));
    ASSERT_TRUE(repository.recordLoginFailure("u1", 3, "2024-03-05T15:00:00Z"));
    // Moves the clock so that the two timestamps can differ: the second upsert must change
    // updatedAt to 14:07:39 and leave createdAt at 14:07:09.
    clock.advance(std::chrono::seconds(30));

    UserAccountUpsert again = account("u1", "a@example.com");
    again.displayName = "Renamed";
    ASSERT_TRUE(repository.upsert(again));
    auto record = repository.findByUid("u1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->displayName, "Renamed");
    EXPECT_EQ(record->password, kFirst);
    // The count is the number passed in, not the number of calls: one call with 3 stores 3. The
    // later upsert must not reset it, or registering again would lift a lockout.
    EXPECT_EQ(record->failedAttempts, 3);
    EXPECT_EQ(record->lockoutUntil, "2024-03-05T15:00:00Z");
    EXPECT_EQ(record->createdAt, "2024-03-05T14:07:09Z");
    EXPECT_EQ(record->updatedAt, "2024-03-05T14:07:39Z");

    ASSERT_TRUE(repository.upsert(account("u1", "a@example.com", kSecond)));
    EXPECT_EQ(repository.findByUid("u1")->password, kSecond);
}

// Re-registering an account: only a password replaces the stored one. Without one (none given, or the
// empty credential an outside identity provider's account registers with) the stored password stays.
TEST_F(UserAccountRepositoryTest, ReRegisteringWithoutAPasswordKeepsTheStoredOne) {
    struct Case {
        const char* name;
        std::optional<PasswordCredential> given;
        std::optional<PasswordCredential> stored;
    };
    const Case cases[] = {
        {"no credential", std::nullopt, kFirst},
        {"an empty credential", PasswordCredential{}, kFirst},
        {"a password", kSecond, kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the account back to kFirst and the "password" provider before each case, so that
        // neither the password nor the provider left by the case before can make the checks below
        // pass.
        ASSERT_TRUE(repository.upsert(account("u1", "a@example.com", kFirst)));
        UserAccountUpsert again = account("u1", "a@example.com", c.given);
        again.authProvider = "google";
        ASSERT_TRUE(repository.upsert(again));
        EXPECT_EQ(repository.findByUid("u1")->password, c.stored);
        // Shows that the second upsert did write; without this, an upsert that did nothing would
        // also keep the password.
        EXPECT_EQ(repository.findByUid("u1")->authProvider, "google");
    }
    // A first registration without a password stores none.
    ASSERT_TRUE(repository.upsert(account("u2", "b@example.com", PasswordCredential{})));
    // The empty credential reads back as no password at all, not as a credential with empty parts.
    EXPECT_FALSE(repository.findByUid("u2")->password);
}

TEST_F(UserAccountRepositoryTest, AnAddressBelongsToOneAccount) {
    ASSERT_TRUE(repository.upsert(account("old", "shared@example.com", kFirst)));
    ASSERT_TRUE(repository.upsert(account("other", "other@example.com")));
    // The newest registration takes the address over: the account "old" disappears along with its
    // password, and "other" is untouched.
    ASSERT_TRUE(repository.upsert(account("new", "shared@example.com")));
    EXPECT_FALSE(repository.findByUid("old"));
    EXPECT_EQ(repository.findByEmail("shared@example.com")->uid, "new");
    EXPECT_TRUE(repository.findByUid("other"));
    // The lookup compares the address exactly, so a different letter case finds nothing.
    EXPECT_FALSE(repository.findByEmail("SHARED@example.com"));

    // An empty uid or email is refused with false, not an exception, and writes nothing: the count
    // below is still 2, for "new" and "other".
    EXPECT_FALSE(repository.upsert(account("", "x@example.com")));
    EXPECT_FALSE(repository.upsert(account("x", "")));
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT count(*) FROM user_accounts"), "2");
}

TEST_F(UserAccountRepositoryTest, TicketsAreFoundByTheirHashUntilCleared) {
    UserAccountUpsert withTicket = account("u1", "a@example.com");
    withTicket.ticketHash = "h1";
    withTicket.ticketExpiresAt = "2024-03-06T00:00:00Z";
    ASSERT_TRUE(repository.upsert(withTicket));
    EXPECT_EQ(repository.findByTicketHash("h1")->uid, "u1");
    // An empty hash has to find nothing, even though accounts without a ticket exist in other uses
    // of this table.
    EXPECT_FALSE(repository.findByTicketHash(""));

    // An account has one ticket at a time, so setting h2 makes h1 useless at once.
    ASSERT_TRUE(repository.setTicket("u1", "h2", "2024-03-07T00:00:00Z"));
    EXPECT_FALSE(repository.findByTicketHash("h1"));
    EXPECT_EQ(repository.findByTicketHash("h2")->ticketExpiresAt, "2024-03-07T00:00:00Z");

    ASSERT_TRUE(repository.clearTicket("u1"));
    EXPECT_FALSE(repository.findByTicketHash("h2"));
    const auto record = repository.findByUid("u1");
    // Clearing removes hash and expiry together; the hash reads back as no value, the expiry as an
    // empty string.
    EXPECT_FALSE(record->ticketHash);
    EXPECT_EQ(record->ticketExpiresAt, "");
    // An upsert without a ticket stores none.
    ASSERT_TRUE(repository.upsert(account("u2", "b@example.com")));
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT ticket_hash IS NULL FROM user_accounts WHERE uid = 'u2'"), "1");
}

TEST_F(UserAccountRepositoryTest, RowsReadWithThePasswordOnlyWhenComplete) {
    ASSERT_TRUE(repository.upsert(account("u1", "a@example.com", kFirst)));
    ASSERT_TRUE(repository.upsert(account("u2", "b@example.com")));
    // An account without a password has NULL for hash and salt but 0 for the iterations. The first
    // column prints as nothing, hence the leading bar.
    EXPECT_EQ(sqliteCli(root.databaseFile(),
                        "SELECT password_algorithm, password_hash IS NULL, password_salt IS NULL, password_iterations "
                        "FROM user_accounts WHERE uid = 'u2'"),
              "|1|1|0");
    {
        StoreLock lock = store->lock();
        // Writes states that the calls above do not produce. The first account loses only its
        // salt, and the rest of its credential must then not be returned either; the NULL counters
        // of the second must read as 0 and an empty string.
        store->database().exec("UPDATE user_accounts SET password_salt = NULL WHERE uid = 'u1';"
                               "UPDATE user_accounts SET failed_attempts = NULL, lockout_until = NULL WHERE uid = 'u2'");
    }
    EXPECT_FALSE(repository.findByUid("u1")->password);
    const auto u2 = repository.findByUid("u2");
    EXPECT_FALSE(u2->password);
    EXPECT_EQ(u2->failedAttempts, 0);
    EXPECT_EQ(u2->lockoutUntil, "");
}

TEST_F(UserAccountRepositoryTest, MostRecentBySignInThenWriteThenId) {
    EXPECT_FALSE(repository.findMostRecent());
    ASSERT_TRUE(repository.upsert(account("b", "b@example.com")));
    ASSERT_TRUE(repository.upsert(account("a", "a@example.com")));
    EXPECT_EQ(repository.findMostRecent()->uid, "a"); // same second: lowest id
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(repository.upsert(account("c", "c@example.com")));
    EXPECT_EQ(repository.findMostRecent()->uid, "c");
    // The sign-in time of 14:00:00 is earlier than the write of "c" at 14:07:10, yet "b" comes
    // first, because "c" has no sign-in at all.
    ASSERT_TRUE(repository.recordLoginSuccess("b", "2024-03-05T14:00:00Z"));
    EXPECT_EQ(repository.findMostRecent()->uid, "b");
}

TEST_F(UserAccountRepositoryTest, LoginCountersAndUnknownUsers) {
    ASSERT_TRUE(repository.upsert(account("u1", "a@example.com")));
    ASSERT_TRUE(repository.recordLoginFailure("u1", 5, "2024-03-05T14:30:00Z"));
    // A successful sign-in clears both the count and the lockout, even though the lockout still
    // had a later call to undo it.
    ASSERT_TRUE(repository.recordLoginSuccess("u1", "2024-03-05T14:40:00Z"));
    const auto record = repository.findByUid("u1");
    EXPECT_EQ(record->failedAttempts, 0);
    EXPECT_EQ(record->lockoutUntil, "");
    EXPECT_EQ(record->lastLoginAt, "2024-03-05T14:40:00Z");

    // Calls that change one account return false for an unknown uid and do not create it.
    EXPECT_FALSE(repository.setTicket("nobody", "h", "t"));
    EXPECT_FALSE(repository.clearTicket("nobody"));
    EXPECT_FALSE(repository.recordLoginSuccess("nobody", "t"));
    EXPECT_FALSE(repository.recordLoginFailure("nobody", 1, "t"));
    EXPECT_FALSE(repository.removeByUid("nobody"));
    EXPECT_TRUE(repository.removeByUid("u1"));
    EXPECT_FALSE(repository.findByUid("u1"));
}

TEST_F(UserAccountRepositoryTest, AFailedUpsertKeepsTheOtherAccount) {
    ASSERT_TRUE(repository.upsert(account("old", "shared@example.com")));
    {
        StoreLock lock = store->lock();
        // The trigger refuses just the new uid. RAISE(ABORT) undoes only the statement it stops,
        // so whatever the upsert did before that to free the address is undone only if the whole
        // upsert is one transaction.
        store->database().exec("CREATE TRIGGER refuse BEFORE INSERT ON user_accounts WHEN NEW.uid = 'new' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // A database error comes out as an exception, unlike the plain false for an empty uid or
    // email.
    EXPECT_ANY_THROW(repository.upsert(account("new", "shared@example.com")));
    EXPECT_TRUE(repository.findByUid("old"));
}

} // namespace

// Stands outside the unnamed namespace but still reaches the fixture and helpers, whose names are
// visible in the rest of this source file.
TEST_F(UserAccountRepositoryTest, RegistrationProofIdsAreUsedOnceAndCarryTheTicket) {
    UserAccountUpsert first = account("u1", "a@example.com", kFirst);
    first.registrationProofId = "proof-1";
    first.ticketHash = "h1";
    first.ticketExpiresAt = "2024-04-05T00:00:00Z";
    first.lastLoginAt = "2024-03-05T14:07:09Z";
    ASSERT_TRUE(repository.upsert(first));
    EXPECT_EQ(repository.findByUid("u1")->registrationProofId, "proof-1");
    // The same proof id is refused even for the account that used it first, so a repeated
    // registration is not treated as a harmless retry.
    EXPECT_THROW(repository.upsert(first), ks::auth::RegistrationProofReplayError);
    UserAccountUpsert other = account("u2", "b@example.com");
    other.registrationProofId = "proof-1";
    EXPECT_THROW(repository.upsert(other), ks::auth::RegistrationProofReplayError);
    // The refusal has to come without leaving a new account behind.
    EXPECT_FALSE(repository.findByUid("u2"));

    // Without a proof id the ticket and the proof stay; an empty credential keeps the password.
    UserAccountUpsert refresh = account("u1", "a@example.com", PasswordCredential{});
    refresh.ticketHash = "h9";
    ASSERT_TRUE(repository.upsert(refresh));
    const auto record = repository.findByUid("u1");
    // The given h9 is ignored: for an account that already exists, an upsert without a proof id
    // leaves the ticket alone. setTicket() is the call that replaces it.
    EXPECT_EQ(record->ticketHash, "h1");
    EXPECT_EQ(record->registrationProofId, "proof-1");
    EXPECT_EQ(record->password, kFirst);
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'user_accounts_registration_proof'"), "1");
}
