/*
 * Tests offline sign-in from its building blocks up to the API. The first tests call the proof
 * verifier, password derivation, tickets, lockout times and the session lock directly.
 * SessionApiTest then runs a ServerApiNX over a temporary store with a manual clock, where a
 * signed registration proof creates an account, and password sign-in and ticket resume each hand
 * out a new ticket. The lock, the accounts and the process-wide SessionContext are shared by these
 * calls, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ApiTestSupport.h"
#include "NullDeviceController.h"
#include "api/ServerApiNX.h"
#include "api/auth/OfflineAuth.h"
#include "api/auth/SessionLock.h"
#include "db/SettingsRepository.h"
#include "db/StoreTestSupport.h"
#include "db/UserAccountRepository.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "support/Eventually.h"
#include "support/RegistrationProof.h"
#include "telemetry/SentryUtils.h"

using json = nlohmann::json;
using namespace apitest;
using namespace ks::auth;
using namespace org::openapitools::server::model;

namespace {

// Unix time in seconds. Proofs are issued at this moment and the fixture's clock starts at it, so
// a fresh proof is valid without any waiting.
constexpr std::int64_t kNow = 1'760'000'000;

// The signer of registration proofs, issued at kNow.
struct ProofSigner : korvtest::RegistrationProofSigner {
    explicit ProofSigner(std::string kid) : RegistrationProofSigner(std::move(kid), kNow) {}
};

// The result holds either the claims or a reason text; this turns both into one string, with "ok"
// standing for the claims.
std::string reasonOf(const OfflineRegistrationProofVerifier::Result& result) {
    if (const auto* reason = std::get_if<std::string>(&result)) return *reason;
    return "ok";
}

} // namespace

TEST(RegistrationProof, VerifierCases) {
    ProofSigner signer("k1");
    ProofSigner other("k2");
    const OfflineRegistrationProofVerifier verifier({signer.trusted(), other.trusted()});
    EXPECT_EQ(reasonOf(verifier.verify(signer.proof("j1"), kNow)), "ok");
    // Verifying the same proof twice succeeds, since the verifier keeps no record of use. Refusing
    // a second use of a jti is left to the registration call.
    const auto claims = std::get<OfflineRegistrationClaims>(verifier.verify(signer.proof("j1"), kNow));
    EXPECT_EQ(claims.email, "user@example.com");

    // The change is made before signing, so the signature fits the altered payload and the reason
    // returned comes from the check of that claim.
    auto withPayload = [&](const std::function<void(json&)>& change) {
        json payload = signer.payload("j1");
        change(payload);
        return reasonOf(verifier.verify(signer.proof(signer.header(), payload), kNow));
    };
    auto withHeader = [&](const std::function<void(json&)>& change) {
        json header = signer.header();
        change(header);
        return reasonOf(verifier.verify(signer.proof(header, signer.payload("j1")), kNow));
    };
    // The clock tolerance is 60 seconds each way: an iat 59 seconds ahead passes and 61 fails, and
    // an exp 30 seconds past passes and 61 fails.
    EXPECT_EQ(withPayload([](json& p) { p["iat"] = kNow + 59; p["exp"] = kNow + 600; }), "ok");
    EXPECT_EQ(withPayload([](json& p) { p["iat"] = kNow + 61; }), "expired");
    EXPECT_EQ(withPayload([](json& p) { p["exp"] = kNow - 30; p["iat"] = kNow - 100; }), "ok");
    EXPECT_EQ(withPayload([](json& p) { p["exp"] = kNow - 61; p["iat"] = kNow - 100; }), "expired");
    // The extreme values must not overflow when the tolerance is added or subtracted; a wrapped
    // sum would turn this into "expired".
    EXPECT_EQ(withPayload([](json& p) { p["iat"] = INT64_MIN; p["exp"] = INT64_MAX; }), "ok");
    EXPECT_EQ(withPayload([](json& p) { p["aud"] = "other"; }), "wrong_claims");
    EXPECT_EQ(withPayload([](json& p) { p["provider"] = "github"; }), "wrong_claims");
    // An e-mail of blanks only counts as empty. It has the right type, so the reason is
    // "wrong_claims"; a missing or wrongly typed claim is "malformed".
    EXPECT_EQ(withPayload([](json& p) { p["email"] = " \t"; }), "wrong_claims");
    EXPECT_EQ(withPayload([](json& p) { p.erase("jti"); }), "malformed");
    EXPECT_EQ(withPayload([](json& p) { p["iat"] = "1"; }), "malformed");
    // The kid stands in both header and payload and the two must agree, even though k2 is itself a
    // trusted key.
    EXPECT_EQ(withPayload([](json& p) { p["kid"] = "k2"; }), "invalid_signature");
    EXPECT_EQ(withHeader([](json& h) { h["alg"] = "ES256"; }), "invalid_signature");
    EXPECT_EQ(withHeader([](json& h) { h["typ"] = "JWT"; }), "invalid_signature");
    EXPECT_EQ(withHeader([](json& h) { h["kid"] = "k9"; }), "unknown_key");

    const std::string good = signer.proof("j1");
    const std::size_t dot = good.find('.');
    json tampered = signer.payload("j1");
    tampered["sub"] = "user-2";
    // Keeps the original header and signature and swaps only the middle segment: the first substr
    // ends just after the first dot, the last one starts at the second dot.
    EXPECT_EQ(reasonOf(verifier.verify(good.substr(0, dot + 1) + ProofSigner::segment(tampered) + good.substr(good.rfind('.')), kNow)),
              "invalid_signature");
    // Segments are base64url without padding, so a trailing "=" already makes the proof malformed.
    EXPECT_EQ(reasonOf(verifier.verify(good + "=", kNow)), "malformed");
    EXPECT_EQ(reasonOf(verifier.verify("abc.def", kNow)), "malformed");
    // The padding brings the proof to exactly kMaxRegistrationProofBytes + 1, one byte over the
    // limit.
    EXPECT_EQ(reasonOf(verifier.verify(good + std::string(kMaxRegistrationProofBytes + 1 - good.size(), 'A'), kNow)), "malformed");
    EXPECT_EQ(reasonOf(OfflineRegistrationProofVerifier({}).verify(good, kNow)), "unknown_key");

    // Keys from the setting: a bad entry is skipped.
    const json setting = json::array({signer.configEntry(),
                                      json{{"kid", "bad"}, {"publicKey", "AAAA"}}, json(3)});
    // Of the three entries only the signer's survives: "AAAA" decodes to 3 bytes where an Ed25519
    // key needs 32, and the number 3 is no object.
    const auto configured = OfflineRegistrationProofVerifier::fromConfig(setting);
    EXPECT_EQ(configured.keyCount(), 1u);
    EXPECT_EQ(reasonOf(configured.verify(good, kNow)), "ok");
}

// Checks the verifier against an independent Ed25519 implementation, so that an error shared by
// the test signer and the verifier cannot hide. It needs the openssl and base64 commands on the
// machine.
TEST(RegistrationProof, AcceptsAProofSignedByTheOpensslCommandLine) {
    dbtest::TempDir dir;
    const auto key = dir.path() / "key.pem";
    ASSERT_EQ(dbtest::runCommand("openssl genpkey -algorithm ed25519 -out " + key.string()).exitCode, 0);
    const auto der = dbtest::runCommand("openssl pkey -in " + key.string() + " -pubout -outform DER | base64 -w0");
    ASSERT_EQ(der.exitCode, 0);
    std::vector<std::uint8_t> spki;
    // The output is cut at the first line break. If there is none, find_first_of gives npos and
    // substr keeps the whole text.
    ASSERT_TRUE(base64Decode(der.output.substr(0, der.output.find_first_of("\r\n")), spki));
    ASSERT_EQ(spki.size(), 44u);
    // The DER form of an Ed25519 public key is a 12-byte prefix followed by the 32 raw bytes, 44
    // in all; the verifier takes only the raw key.
    const std::vector<std::uint8_t> publicKey(spki.end() - 32, spki.end());
    const json header = {{"alg", "EdDSA"}, {"typ", "KSVP"}, {"kid", "cli"}};
    const json payload = {{"kid", "cli"}, {"aud", "korvset-offline-account"}, {"sub", "u"}, {"email", "a@b.c"},
                          {"provider", "google"}, {"jti", "j"}, {"iat", kNow}, {"exp", kNow + 60}};
    // The signature covers these exact bytes, header segment, dot and payload segment, so the same
    // string goes into the file and into the finished proof.
    const std::string signedPart = ProofSigner::segment(header) + "." + ProofSigner::segment(payload);
    dbtest::writeBytes(dir.path() / "message", signedPart);
    // With -rawin openssl takes the message itself rather than a digest, as Ed25519 requires.
    const auto signature = dbtest::runCommand("openssl pkeyutl -sign -rawin -inkey " + key.string() + " -in " +
                                              (dir.path() / "message").string() + " | base64 -w0");
    ASSERT_EQ(signature.exitCode, 0);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(base64Decode(signature.output.substr(0, signature.output.find_first_of("\r\n")), bytes));
    const OfflineRegistrationProofVerifier verifier({{"cli", publicKey}});
    // openssl's signature arrives in standard base64 and is encoded again as base64url, the
    // alphabet of the proof's segments.
    EXPECT_EQ(reasonOf(verifier.verify(signedPart + "." + base64UrlEncode(bytes), kNow)), "ok");
}

// Recomputes the stored hash with Python's hashlib, which pins the algorithm, the iteration count,
// the 32-byte length and the base64 form of salt and hash. It needs python3 on the machine.
TEST(PasswordCredential, VerifiesWithPythonHashlibAndRejectsMalformedCredentials) {
    const PasswordCredential credential = derivePassword("correct horse");
    EXPECT_EQ(credential.algorithm, "pbkdf2-hmac-sha256");
    EXPECT_EQ(credential.iterations, 600000);
    EXPECT_TRUE(verifyPassword("correct horse", credential));
    EXPECT_FALSE(verifyPassword("correct horsE", credential));
    const auto python = dbtest::runCommand(
        "python3 -c \"import base64,hashlib,sys; print(base64.b64encode(hashlib.pbkdf2_hmac('sha256', b'correct horse', "
        "base64.b64decode('" + credential.salt + "'), 600000, 32)).decode())\"");
    // Python's print ends its output with a newline, hence the one added here.
    EXPECT_EQ(python.output, credential.hash + "\n");
    PasswordCredential broken = credential;
    // A credential that names another algorithm or holds a hash of the wrong length must give
    // false, not an exception, even for the right password.
    broken.algorithm = "md5";
    EXPECT_FALSE(verifyPassword("correct horse", broken));
    broken = credential;
    broken.hash = "AAAA";
    EXPECT_FALSE(verifyPassword("correct horse", broken));
    // RFC 7914 section 11 (PBKDF2-HMAC-SHA256, 1 iteration) through the stored form.
    std::vector<std::uint8_t> salt{'s', 'a', 'l', 't'};
    // The fields are algorithm, hash, salt and iterations; the hash is filled in below.
    // Verification takes the iteration count from the credential, so this one with a single
    // iteration can be checked as well.
    PasswordCredential rfc{"pbkdf2-hmac-sha256", "", base64Encode(salt), 1};
    std::vector<std::uint8_t> expected = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                          0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                          0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    rfc.hash = base64Encode(expected);
    EXPECT_TRUE(verifyPassword("passwd", rfc));
}

TEST(Tickets, AreOpaqueAndStoredAsDigests) {
    const std::string ticket = generateOpaqueTicket();
    // 32 bytes take 43 characters in base64url without padding, since 256 bits at 6 bits each
    // round up to 43.
    EXPECT_EQ(ticket.size(), 43u);
    EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(generateOpaqueTicket(), ticket);
    // The digest is SHA-256 in lower-case hex, without a salt, so the hash of a presented ticket
    // can be compared directly with the stored one.
    EXPECT_EQ(hashTicket("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The wait is 60 seconds at the fifth failure and doubles with each further one, up to 900. The
// eighth gives 60 * 2^3 = 480 seconds, or 00:08:00; the fortieth must stop at 15 minutes without
// overflowing the doubling. An empty string means no lockout.
TEST(Lockout, GrowsFromTheFifthFailure) {
    EXPECT_EQ(lockoutUntilFor(4, 0), "");
    EXPECT_EQ(lockoutUntilFor(5, 0), "1970-01-01T00:01:00Z");
    EXPECT_EQ(lockoutUntilFor(8, 0), "1970-01-01T00:08:00Z");
    EXPECT_EQ(lockoutUntilFor(40, 0), "1970-01-01T00:15:00Z");
}

TEST(SessionPrincipals, NormaliseAndMatch) {
    EXPECT_EQ(normalizeEmail("  Mixed.Case@Example.COM\t\r\n"), "mixed.case@example.com");
    // Blanks are trimmed only at the ends; one inside the address stays.
    EXPECT_EQ(normalizeEmail(" in ner@x "), "in ner@x");
    EXPECT_EQ(normalizeEmail(" \t "), "");
    EXPECT_EQ(principalKeyFor(true, "u", "e"), "guest");
    EXPECT_EQ(principalKeyFor(false, "u", "e"), "user:u");
    // The key is built from the e-mail as given, without lower-casing, so a caller normalises it
    // first.
    EXPECT_EQ(principalKeyFor(false, "", "E"), "email:E");
    // A shared e-mail is enough for a match even when the ids differ. Two guests do not match each
    // other, and a guest does not match a user with the same id.
    EXPECT_TRUE(SingleUserSessionLock::matches({"u1", "a@x", false}, {"u2", "a@x", false}));
    EXPECT_FALSE(SingleUserSessionLock::matches({"", "", true}, {"", "", true}));
    EXPECT_FALSE(SingleUserSessionLock::matches({"u", "", false}, {"u", "", true}));
}

// Each round starts with a fresh lock and eight different users racing for it. Repeating the race
// 20 times gives an occasional double claim more chances to show.
TEST(SessionLock, EightThreadsClaimingAFreeLockLeaveOneOwner) {
    for (int round = 0; round < 20; ++round) {
        SingleUserSessionLock lock;
        std::atomic<int> taken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                try {
                    lock.claimOrThrow({"u" + std::to_string(i), "", false}, true);
                    // Reading the owner back matters: a claim that returned without error but did
                    // not make this thread's user the owner is not counted.
                    if (lock.owner().userId == "u" + std::to_string(i)) ++taken;
                } catch (const SessionLockedError&) {
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(taken, 1);
        EXPECT_TRUE(lock.isHeld());
    }
}

namespace {

// The service with its session lock, account repository, clock and proof verifier replaced by
// members the tests can reach. The SessionContext belongs to the whole process, so the user is
// cleared before and after each test.
class SessionApiTest : public ::testing::Test {
protected:
    SessionApiTest() : store(root.open()), settings(*store), accounts(*store) {
        SentryUtils::sentryEnabled = false;
        SessionContext::currentSession().setUser("", "", "");
        SessionContext::currentSession().setGuest(false);
        // The two callbacks capture the fixture and look at its members when called, so a test may
        // change keepLock at any time after construction.
        api = std::make_unique<ServerApiNX>(settings, links, managers, controller, devices, nullptr, nullptr,
                                            [this] { ++sessionsStarted; }, nullptr, nullptr, [this] { return keepLock; });
        api->sessionLock = lock;
        api->userAccounts = &accounts;
        api->clock = &clock;
        // The verifier is wrapped in a function so that a test can put its own in place, as the
        // sign-in gate test does.
        api->proofVerifier = [this](const std::string& proof, std::int64_t now) { return verifier.verify(proof, now); };
    }
    ~SessionApiTest() override { SessionContext::currentSession().setUser("", "", ""); }

    // Empty arguments are left unset in the update. With no id, no e-mail and no guest flag the
    // request is a sign-out.
    std::string post(const std::string& id, const std::string& email, bool guest = false) {
        SessionUserUpdate update;
        if (!id.empty()) update.setId(id);
        if (!email.empty()) update.setEmail(email);
        if (guest) update.setGuest(true);
        return api->sessionUserPost(update).getMessage();
    }
    std::string registerAccount(const std::string& jti, const std::string& password = "pw-1", const std::string& provider = "password") {
        OfflineAccountRegistration registration;
        registration.setRegistrationProof(signer.proof(jti, provider));
        if (!password.empty()) registration.setPassword(password);
        return api->serverAuthOfflineAccountPost(registration).getOfflineTicket();
    }
    OfflineSessionResponse login(const std::string& email, const std::string& password) {
        OfflineLoginRequest request;
        request.setEmail(email);
        request.setPassword(password);
        return api->serverAuthOfflineLoginPost(request);
    }
    // Turns the two expected refusals into their codes. Another exception, such as
    // SessionLockedError, passes through and fails the test.
    std::string loginCode(const std::string& email, const std::string& password) {
        try {
            login(email, password);
            return "ok";
        } catch (const OfflineAuthError& error) {
            return error.code();
        } catch (const OfflineRateLimitedError& error) {
            return error.code();
        }
    }
    // A successful resume replaces the ticket, and next receives the new one; on a refusal next
    // stays untouched.
    std::string resumeCode(const std::string& ticket, std::string* next = nullptr) {
        OfflineResumeRequest request;
        request.setOfflineTicket(ticket);
        try {
            auto response = api->serverAuthOfflineResumePost(request);
            if (next) *next = response.getOfflineTicket();
            return "ok";
        } catch (const OfflineAuthError& error) {
            return error.code();
        } catch (const OfflineRateLimitedError& error) {
            return error.code();
        }
    }
    // ASSERT_TRUE leaves only this helper, so after a failed insert the test itself goes on,
    // already marked as failed.
    void addAccount(const std::string& uid, const std::string& email) {
        UserAccountUpsert upsert;
        upsert.uid = uid;
        upsert.email = email;
        upsert.authProvider = "password";
        ASSERT_TRUE(accounts.upsert(upsert));
    }

    // The wall time is in microseconds, hence the factor on kNow. Time moves only through
    // advance(), so lockouts and expiry can be tested to the second.
    NXManualSystemTime clock{kNow * 1'000'000, 5'000'000'000};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store;
    SettingsRepository settings;
    UserAccountRepository accounts;
    FakeLinkManager links;
    FakeManagers managers;
    FakeNetworkController controller;
    NullDeviceController devices;
    ProofSigner signer{"k1"};
    OfflineRegistrationProofVerifier verifier{{signer.trusted()}};
    std::shared_ptr<SingleUserSessionLock> lock = std::make_shared<SingleUserSessionLock>();
    bool keepLock = false;
    int sessionsStarted = 0;
    // Declared last and so destroyed first, while the repositories, the clock and the callbacks'
    // fixture members still exist.
    std::unique_ptr<ServerApiNX> api;
};

} // namespace

TEST_F(SessionApiTest, LockKeepsOtherAccountsOutUntilTheOwnerSignsOut) {
    addAccount("u1", "owner@example.com");
    // The address is trimmed and lower-cased before the lock stores it, which the next check
    // shows.
    EXPECT_EQ(post("u1", " Owner@Example.com"), "User updated");
    EXPECT_EQ(lock->owner().email, "owner@example.com");
    EXPECT_EQ(sessionsStarted, 1);
    try {
        post("", "", true);
        FAIL();
    } catch (const SessionLockedError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "You tried to sign in as Guest access, but owner@example.com is already signed in on this KorvSet server. "
                  "Restart KorvSet to sign in as a different user. Signing out is not enough, but owner@example.com can "
                  "sign back in without a restart.");
    }
    // The refused guest request must leave the running session as it was, so the lock is checked
    // before the session changes.
    EXPECT_EQ(SessionContext::currentSession().userId(), "u1");
    EXPECT_EQ(post("u-other", "OWNER@example.com"), "User updated"); // same e-mail matches

    // With keepLock set, signing out clears the user but not the lock. Someone else is still
    // refused, while the owner can sign in again below and then release it with keepLock off.
    keepLock = true;
    EXPECT_EQ(post("", ""), "User cleared");
    EXPECT_TRUE(lock->isHeld());
    EXPECT_THROW(post("u2", "x@example.com"), SessionLockedError);
    keepLock = false;
    post("u1", "owner@example.com");
    EXPECT_EQ(post("", ""), "User cleared");
    EXPECT_FALSE(lock->isHeld());
    EXPECT_EQ(SessionContext::currentSession().userId(), "");
}

TEST_F(SessionApiTest, UnknownAccountsLeaveTheLockFreeAndGuestsReadBackAsGuests) {
    // This user has no account row. The sign-in itself goes through, but only a known account
    // takes the lock.
    post("stranger", "s@example.com");
    EXPECT_FALSE(lock->isHeld());
    addAccount("u1", "a@example.com");
    post("u1", "a@example.com");
    EXPECT_TRUE(lock->isHeld());
    // Signs out first, because the lock held by u1 would refuse the guest.
    post("", "");
    post("", "", true);
    json j;
    to_json(j, api->sessionUserGet());
    // The whole object is compared, so an empty id or e-mail must be left out rather than sent as
    // an empty string.
    EXPECT_EQ(j, json({{"guest", true}}));
}

TEST_F(SessionApiTest, VenueCentralSessionIsPinnedToItsOwner) {
    api->venueCentralConfigured = true;
    addAccount("u1", "a@example.com");
    post("u1", "a@example.com");
    EXPECT_TRUE(api->venueCentralSessionActive());
    // Guest and sign-out requests are answered with a plain message instead of an error, and the
    // user stays u1.
    EXPECT_EQ(post("", "", true), "Connected to the Venue server");
    EXPECT_EQ(post("", ""), "Connected to the Venue server");
    EXPECT_EQ(SessionContext::currentSession().userId(), "u1");
    // In this mode the id decides: u1 with another e-mail passes, while u2 with the owner's e-mail
    // is refused, although the ordinary lock would accept a matching e-mail.
    EXPECT_EQ(post("u1", "other@example.com"), "User updated");
    EXPECT_THROW(post("u2", "a@example.com"), SessionLockedError);
}

TEST_F(SessionApiTest, RegistrationSignInAndResume) {
    const std::string ticket = registerAccount("j1");
    EXPECT_EQ(ticket.size(), 43u);
    EXPECT_TRUE(lock->isHeld());
    auto account = accounts.findByEmail("user@example.com");
    ASSERT_TRUE(account);
    // The account holds the digest of the ticket; the ticket itself is returned only to the
    // caller.
    EXPECT_EQ(account->ticketHash, hashTicket(ticket));
    try {
        // The proof is still within its time, so the refusal comes from its jti having been used.
        registerAccount("j1");
        FAIL();
    } catch (const OfflineAuthError& error) {
        EXPECT_EQ(error.code(), "registration_proof_used");
    }

    const auto first = login("  USER@example.com ", "pw-1");
    EXPECT_EQ(first.getUid(), "user-1");
    EXPECT_EQ(SessionContext::currentSession().userId(), "user-1");
    // An account has one valid ticket at a time. The second sign-in replaces the first ticket, and
    // each successful resume replaces the one it was given.
    const auto second = login("user@example.com", "pw-1");
    EXPECT_NE(first.getOfflineTicket(), second.getOfflineTicket());
    EXPECT_EQ(resumeCode(first.getOfflineTicket()), "invalid_ticket");
    std::string next;
    EXPECT_EQ(resumeCode(second.getOfflineTicket(), &next), "ok");
    EXPECT_EQ(resumeCode(second.getOfflineTicket()), "invalid_ticket");
    EXPECT_EQ(resumeCode(next), "ok");

    ServerAuthState state = api->serverAuthStateGet();
    EXPECT_TRUE(state.isUserAccountsEnabled());
    EXPECT_TRUE(state.isSingleUserLockHeld());
    EXPECT_EQ(state.getLockedEmail(), "user@example.com");
    EXPECT_TRUE(state.isHasOfflineAccount());
    EXPECT_TRUE(state.isOfflinePasswordAvailable());

    // Offline access ends 183 days after the registration.
    clock.advance(std::chrono::hours(24 * 184));
    // The clock now stands 184 days after the registration, one day past the limit, so even the
    // right password is refused.
    EXPECT_EQ(loginCode("user@example.com", "pw-1"), "offline_expired");
}

// A Google registration goes through without a password, and a later password sign-in gets its own
// code rather than "invalid_credentials". For the signer's default provider a missing password is
// an invalid argument.
TEST_F(SessionApiTest, GoogleAccountsHaveNoOfflinePassword) {
    registerAccount("g1", "", "google");
    EXPECT_EQ(loginCode("user@example.com", "anything"), "password_unavailable_offline");
    EXPECT_FALSE(api->serverAuthStateGet().isOfflinePasswordAvailable());
    OfflineAccountRegistration missing;
    missing.setRegistrationProof(signer.proof("p2"));
    EXPECT_THROW(api->serverAuthOfflineAccountPost(missing), std::invalid_argument);
}

TEST_F(SessionApiTest, FailedRegistrationGivesBackTheLockItTook) {
    registerAccount("j1");
    // The first registration left the lock held. Releasing it by hand makes the replayed proof
    // take the lock anew, so the last check shows that the failed call gave it back.
    lock->release(lock->owner());
    ASSERT_FALSE(lock->isHeld());
    EXPECT_THROW(registerAccount("j1"), OfflineAuthError);
    EXPECT_FALSE(lock->isHeld());
}

TEST_F(SessionApiTest, WrongPasswordsLockOutLongerEachTime) {
    registerAccount("j1");
    // Four failures stay below the threshold, so no lockout time is stored yet.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loginCode("user@example.com", "wrong"), "invalid_credentials");
    EXPECT_EQ(accounts.findByUid("user-1")->lockoutUntil, "");
    // These are the waits after the fifth to the ninth failure; the ninth would be 960 seconds but
    // is capped at 900.
    for (int seconds : {60, 120, 240, 480, 900}) {
        EXPECT_EQ(loginCode("user@example.com", "wrong"), "invalid_credentials");
        // During a lockout the right password is refused too. The refusals do not count as
        // failures, or the next wait would be longer than the one expected here.
        EXPECT_EQ(loginCode("user@example.com", "pw-1"), "too_many_attempts");
        // One second before the end the account is still locked; one second later the next attempt
        // is checked again.
        clock.advance(std::chrono::seconds(seconds - 1));
        EXPECT_EQ(loginCode("user@example.com", "pw-1"), "too_many_attempts") << seconds;
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(loginCode("user@example.com", "pw-1"), "ok");
    // A successful sign-in sets the count back to zero, so the next lockout again needs five
    // failures.
    EXPECT_EQ(accounts.findByUid("user-1")->failedAttempts, 0);
}

// Each failure reads the count and writes it back, so overlapping attempts could lose one. Four
// callers fit through the gate, one inside and three waiting, and four failures stay below the
// lockout, so each attempt is really counted.
TEST_F(SessionApiTest, FourConcurrentWrongPasswordsCountFour) {
    registerAccount("j1");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { loginCode("user@example.com", "wrong"); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accounts.findByUid("user-1")->failedAttempts, 4);
}

// The sign-in gate: one operation at a time and at most four callers waiting; the next caller of any of
// the three operations is refused at once, and the gate admits again once the others are through.
TEST_F(SessionApiTest, SignInGateAdmitsOneAtATimeAndRefusesBeyondFourWaiting) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int inside = 0, mostInside = 0, entered = 0;
    // The registration proof is checked inside the gate: there a caller waits until released.
    api->proofVerifier = [&](const std::string&, std::int64_t) -> OfflineRegistrationProofVerifier::Result {
        std::unique_lock hold(mutex);
        ++entered;
        mostInside = std::max(mostInside, ++inside);
        // The wait gives up the mutex, so a second caller let in by mistake could enter here and
        // raise mostInside to 2.
        changed.wait(hold, [&] { return release; });
        --inside;
        // The verifier's reason does not reach the caller: the service answers with
        // "invalid_registration_proof", which the threads count.
        return std::string("unknown_key");
    };
    // The flag is set under the mutex so that no waiter misses it, and it stays true, so later
    // proof checks no longer stop here.
    const auto releaseAll = [&] {
        const std::lock_guard hold(mutex);
        release = true;
        changed.notify_all();
    };
    const auto registration = [this] {
        OfflineAccountRegistration body;
        body.setRegistrationProof("proof");
        body.setPassword("pw-1");
        api->serverAuthOfflineAccountPost(body);
    };
    std::atomic<int> refusedProofs{0};
    std::vector<std::thread> callers;
    // One caller is inside the gate and kMaxAuthWaiters are queued, five in all, which fills it
    // exactly.
    for (int i = 0; i < 1 + ServerApiNX::kMaxAuthWaiters; ++i) {
        callers.emplace_back([&] {
            try {
                registration();
            } catch (const OfflineAuthError& error) {
                if (error.code() == "invalid_registration_proof") ++refusedProofs;
            }
        });
    }
    // The calls beyond the limit make sense only once all five are counted at the gate. The check
    // that follows is an EXPECT, since leaving the test with unjoined threads would end the
    // process.
    const bool full = korvtest::eventually([&] { return api->authGateCallers() == 1 + ServerApiNX::kMaxAuthWaiters; });
    EXPECT_TRUE(full) << api->authGateCallers() << " callers at the gate";

    // Each refusal is immediate; one admitted by mistake would wait for the release, so it runs apart.
    const struct {
        const char* name;
        std::function<void()> call;
    } beyond[] = {
        {"registration", registration},
        {"sign-in", [this] { login("user@example.com", "pw-1"); }},
        {"resume", [this] {
             OfflineResumeRequest request;
             request.setOfflineTicket("ticket");
             api->serverAuthOfflineResumePost(request);
         }},
    };
    for (const auto& caller : beyond) {
        SCOPED_TRACE(caller.name);
        // Runs on its own thread so that the wait below can time out, which a direct call could
        // not.
        auto outcome = std::async(std::launch::async, [&caller]() -> std::string {
            try {
                caller.call();
                return "admitted";
            } catch (const OfflineRateLimitedError& error) {
                return error.code() + ": " + error.what();
            } catch (const std::exception& error) {
                return std::string("other: ") + error.what();
            }
        });
        // A call still running after 30 seconds got past the gate and sits in it. Releasing the
        // callers lets get() return instead of hanging the test.
        if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "admitted past a full gate";
            releaseAll();
        }
        EXPECT_EQ(outcome.get(), "too_many_attempts: Too many attempts. Please wait a moment and try again.");
    }

    releaseAll();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(mostInside, 1) << "one sign-in operation at a time";
    // Only the five admitted callers reached the verifier; the refused registration was turned
    // away before its proof was looked at.
    EXPECT_EQ(entered, 1 + ServerApiNX::kMaxAuthWaiters);
    EXPECT_EQ(refusedProofs, 1 + ServerApiNX::kMaxAuthWaiters);
    EXPECT_EQ(api->authGateCallers(), 0);
    try {
        registration();
        ADD_FAILURE() << "the proof verifier refuses every proof here";
    } catch (const OfflineAuthError& error) {
        EXPECT_EQ(error.code(), "invalid_registration_proof") << "the gate admits again";
    }
}

TEST_F(SessionApiTest, ResumeLimiterRefusesAfterTwentyFailuresUntilTheWindowPasses) {
    const std::string ticket = registerAccount("j1");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(resumeCode("not-a-ticket"), "invalid_ticket");
    // After 20 failures even a valid ticket is refused. The refusal does not use the ticket up,
    // since the same one works at the end.
    EXPECT_EQ(resumeCode(ticket), "too_many_attempts");
    clock.advance(std::chrono::seconds(300));
    // A failure exactly 300 seconds old still counts; at 301 seconds the window has passed.
    EXPECT_EQ(resumeCode(ticket), "too_many_attempts");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(resumeCode(ticket), "ok");
}

// Runs a registration, a sign-in and a failed sign-in, then searches the raw bytes of the store's
// files and the log for the password, both tickets and the proof.
TEST_F(SessionApiTest, SecretsReachNeitherTheDatabaseNorTheLog) {
    const std::string password = "pw-Secret-4711";
    const std::string proof = signer.proof("secret-jti-proof");
    OfflineAccountRegistration registration;
    registration.setRegistrationProof(proof);
    registration.setPassword(password);
    const std::string ticket = api->serverAuthOfflineAccountPost(registration).getOfflineTicket();
    const std::string next = login("user@example.com", password).getOfflineTicket();
    // The wrong password contains the right one, so a logged failed attempt would be found by the
    // same search.
    EXPECT_EQ(loginCode("user@example.com", "Wrong-" + password), "invalid_credentials");
    // Closes the store before its files are read. Nothing may call the service after this point.
    store.reset();
    // Searches each regular file below the root, so files the database keeps beside its main one
    // are covered too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.root())) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = dbtest::readBytes(entry.path());
        for (const std::string& secret : {password, ticket, next, proof}) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        }
    }
    const std::string log = dbtest::readBytes(SessionContext::currentSession().logFilePath());
    for (const std::string& secret : {password, ticket, next, proof}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// Without accounts a sign-in throws, but the state can still be read: its flags are false and the
// locked e-mail is left out of the JSON.
TEST_F(SessionApiTest, AccountsUnavailableWithoutARepository) {
    api->userAccounts = nullptr;
    EXPECT_THROW(login("a@b", "c"), std::runtime_error);
    json j;
    to_json(j, api->serverAuthStateGet());
    EXPECT_EQ(j, json::parse(R"({"venueCentralMode":false,"userAccountsEnabled":false,"singleUserLockHeld":false,
        "hasOfflineAccount":false,"offlinePasswordAvailable":false})"));
}
