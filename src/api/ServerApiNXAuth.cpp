// The server service's local accounts and the auth gate in front of the sign-in operations.
#include "api/ServerApiNXInternal.h"

// Admission to the sign-in operations: one at a time, at most kMaxAuthWaiters waiting.
class AuthGate {
public:
    // Entry has two steps: the caller is counted under waitMutex_, then blocks on authMutex_. The
    // count's mutex is released in between, so further callers are refused at once instead of
    // queueing behind a blocked one.
    explicit AuthGate(ServerApiNX& api) : api_(api) {
        {
            std::lock_guard lock(api_.waitMutex_);
            // The count includes the caller inside. With one inside and three waiting it is 4 and
            // the next is admitted; with four waiting it is 5 and the next is refused. The throw
            // comes before the increment, and no destructor runs for a refused gate, so the count
            // stays right.
            if (api_.authWaiters_ > ServerApiNX::kMaxAuthWaiters) {
                throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Too many attempts. Please wait a moment and try again.");
            }
            ++api_.authWaiters_;
        }
        lock_ = std::unique_lock(api_.authMutex_);
    }
    ~AuthGate() {
        // Unlocked before counting down, so waitMutex_ stays a leaf. For a moment the count may
        // include a caller that has already left, which can refuse one early but never admit one
        // too many.
        lock_.unlock();
        std::lock_guard lock(api_.waitMutex_);
        --api_.authWaiters_;
    }
    AuthGate(const AuthGate&) = delete;
    AuthGate& operator=(const AuthGate&) = delete;

private:
    ServerApiNX& api_;
    std::unique_lock<std::mutex> lock_;
};

int ServerApiNX::authGateCallers() const {
    std::lock_guard lock(waitMutex_);
    return authWaiters_;
}

// ----------------------------------------------------------------------------------------------------
// Local accounts

void ServerApiNX::requireUserAccounts() const {
    if (userAccounts == nullptr) throw std::runtime_error("User accounts are not available in this build");
}

// Reads without the auth gate, so it answers while a sign-in is running. The defaults are set
// first, so the early return without accounts still carries a complete state.
ServerAuthState ServerApiNX::serverAuthStateGet() {
    ServerAuthState state;
    state.setVenueCentralMode(venueCentralSessionActive());
    state.setSingleUserLockHeld(false);
    state.setHasOfflineAccount(false);
    state.setOfflinePasswordAvailable(false);
    if (userAccounts == nullptr) {
        state.setUserAccountsEnabled(false);
        return state;
    }
    state.setUserAccountsEnabled(true);
    if (sessionLock && sessionLock->isHeld()) {
        state.setSingleUserLockHeld(true);
        const ks::auth::SessionPrincipal owner = sessionLock->owner();
        // An owner without an email is reported only as a held lock. The provider is added when a
        // local account has the owner's email.
        if (!owner.email.empty()) {
            state.setLockedEmail(owner.email);
            if (auto account = userAccounts->findByEmail(owner.email)) state.setLockedProvider(account->authProvider);
        }
    }
    if (auto recent = userAccounts->findMostRecent()) {
        state.setLastAccountEmail(recent->email);
        state.setOfflineExpiresAt(recent->offlineExpiresAt);
        const std::string now = ks::auth::isoTimestamp(nowSeconds());
        // Times are compared as text, which follows time order only while stored values have the
        // form isoTimestamp gives. An empty expiry means no offline access, and one equal to now
        // has already expired.
        const bool active = !recent->offlineExpiresAt.empty() && recent->offlineExpiresAt > now;
        state.setHasOfflineAccount(active);
        // An account without a stored password can still be active offline, but the password
        // sign-in would refuse it.
        state.setOfflinePasswordAvailable(active && recent->password.has_value());
    }
    return state;
}

OfflineAccountRegistrationResponse ServerApiNX::serverAuthOfflineAccountPost(const OfflineAccountRegistration& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    requireUserAccounts();
    const std::string proof = body.getRegistrationProof();
    // Checked before the gate, so a malformed request takes no place among the waiting callers.
    if (proof.empty()) throw std::invalid_argument("registrationProof is required");
    AuthGate gate(*this);
    // One reading serves the proof check, the expiry and the login time, so they agree however
    // long the steps between take.
    const std::int64_t now = nowSeconds();
    ks::auth::OfflineRegistrationProofVerifier::Result verified =
        proofVerifier ? proofVerifier(proof, now) : ks::auth::OfflineRegistrationProofVerifier::withConfiguredKeys().verify(proof, now);
    // The result holds either a rejection reason or the claims. The reason goes to the log only;
    // the client gets one general message.
    if (const std::string* reason = std::get_if<std::string>(&verified)) {
        NXLOG_WARNING().status(Status::rejected).kv("reason", *reason).message("Offline registration proof rejected");
        throw ks::auth::OfflineAuthError("invalid_registration_proof", "KorvSet could not verify this online sign-in. Please sign in again.");
    }
    const ks::auth::OfflineRegistrationClaims claims = std::get<ks::auth::OfflineRegistrationClaims>(verified);
    std::string password;
    // For a "google" account a password in the request is ignored, not refused.
    if (claims.provider != "google") {
        if (!body.passwordIsSet() || body.getPassword().empty()) {
            throw std::invalid_argument("password is required for password accounts");
        }
        password = body.getPassword();
    }

    std::lock_guard session(sessionMutex_);
    requireVenueCentralOwner(claims.sub, claims.email);
    const ks::auth::SessionPrincipal principal = ks::auth::principalFor(false, claims.sub, claims.email);
    // A lock taken here is given back when the registration fails after all.
    const bool lockWasFree = sessionLock && !sessionLock->isHeld();
    // Claimed before the try block: if another principal's lock makes this throw, there is nothing
    // to give back.
    if (sessionLock) sessionLock->claimOrThrow(principal, true);
    // True only if the lock was free before the claim. If this principal already held it from a
    // running session, a failed registration must leave it held.
    const bool tookLock = lockWasFree && sessionLock->isHeld();
    try {
        ks::auth::UserAccountUpsert upsert;
        upsert.uid = claims.sub;
        upsert.email = claims.email;
        upsert.authProvider = claims.provider;
        // 183 days, or 15811200 seconds, from now. The ticket gets the same expiry.
        upsert.offlineExpiresAt = ks::auth::isoTimestamp(now + 183 * 24 * 3600);
        upsert.password = claims.provider == "google" ? ks::auth::PasswordCredential{} : ks::auth::derivePassword(password);
        const std::string ticket = ks::auth::generateOpaqueTicket();
        upsert.registrationProofId = claims.jti;
        // Only the hash is stored; the ticket itself leaves in the response. Resume hashes what
        // the client sends and looks that up, so a lost ticket cannot be read back from the store.
        upsert.ticketHash = ks::auth::hashTicket(ticket);
        upsert.ticketExpiresAt = upsert.offlineExpiresAt;
        upsert.lastLoginAt = ks::auth::isoTimestamp(now);
        bool stored = false;
        try {
            // The proof's id goes in with the account, which lets the store refuse a proof that
            // was used before. That refusal gets its own error code, so the client knows to sign
            // in online again.
            stored = userAccounts->upsert(upsert);
        } catch (const ks::auth::RegistrationProofReplayError&) {
            throw ks::auth::OfflineAuthError("registration_proof_used", "This online sign-in was already registered. Please sign in again.");
        }
        if (!stored) throw std::runtime_error("Failed to store the local account");
        NXLOG_INFO().status(Status::succeeded).kv("uid", claims.sub).kv("provider", claims.provider).message("Offline account registered");
        OfflineAccountRegistrationResponse response;
        response.setStatus("ok");
        response.setMessage("Account registered for offline use");
        response.setOfflineTicket(ticket);
        response.setOfflineExpiresAt(upsert.offlineExpiresAt);
        response.setTicketExpiresAt(upsert.offlineExpiresAt);
        response.setUid(claims.sub);
        response.setEmail(claims.email);
        // Success keeps the claimed lock but sets no session user and calls no
        // establishOfflineSession.
        return response;
    } catch (...) {
        if (tookLock) sessionLock->release(principal);
        throw;
    }
}

OfflineSessionResponse ServerApiNX::serverAuthOfflineLoginPost(const OfflineLoginRequest& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    requireUserAccounts();
    const std::string email = ks::auth::normalizeEmail(body.getEmail());
    const std::string password = body.getPassword();
    if (email.empty() || password.empty()) throw std::invalid_argument("email and password are required");
    AuthGate gate(*this);
    const auto account = userAccounts->findByEmail(email);
    if (!account) {
        // Spends the time of a password check, so an unknown email is not told apart by a faster
        // answer; the error is also the same as for a wrong password.
        ks::auth::performDummyVerify();
        NXLOG_WARNING().status(Status::rejected).kv("reason", "invalid_credentials").message("Offline sign-in refused");
        throw ks::auth::OfflineAuthError("invalid_credentials", "Invalid email or password");
    }
    const std::int64_t now = nowSeconds();
    const std::string nowText = ks::auth::isoTimestamp(now);
    // Tested before the password: during a lockout even the right password is refused, and the
    // attempt is not counted.
    if (!account->lockoutUntil.empty() && account->lockoutUntil > nowText) {
        NXLOG_WARNING().status(Status::rejected).kv("uid", account->uid).kv("reason", "too_many_attempts").message("Offline sign-in refused");
        throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Too many failed attempts. Please wait and try again.");
    }
    if (!account->password) {
        throw ks::auth::OfflineAuthError("password_unavailable_offline",
                                         "This account signs in with Google. Reconnect to the internet to sign in.");
    }
    if (account->offlineExpiresAt.empty() || !(account->offlineExpiresAt > nowText)) {
        throw ks::auth::OfflineAuthError("offline_expired", "Offline access has expired. Connect to the internet and sign in again.");
    }
    if (!ks::auth::verifyPassword(password, *account->password)) {
        // The count comes from the record read inside the gate. As sign-ins run one at a time, two
        // wrong passwords cannot both read 2 and both store 3.
        const std::int32_t failures = account->failedAttempts + 1;
        userAccounts->recordLoginFailure(account->uid, failures, ks::auth::lockoutUntilFor(failures, now));
        NXLOG_WARNING().status(Status::rejected).kv("uid", account->uid).kv("reason", "invalid_credentials").message("Offline sign-in refused");
        throw ks::auth::OfflineAuthError("invalid_credentials", "Invalid email or password");
    }
    // Taken only after the slow password check, so sessionUserPost does not wait for it.
    std::lock_guard session(sessionMutex_);
    requireVenueCentralOwner(account->uid, account->email);
    if (sessionLock) sessionLock->claimOrThrow(ks::auth::principalFor(false, account->uid, account->email), true);
    // Recorded after the claim, so a sign-in refused because of the single-user lock does not
    // count as a success.
    userAccounts->recordLoginSuccess(account->uid, nowText);
    return establishOfflineSession(*account);
}

// Locks resumeFailureMutex_ itself, so the caller must not hold it. It only counts; the window is
// opened and tested in serverAuthOfflineResumePost.
void ServerApiNX::noteResumeFailure() {
    std::lock_guard lock(resumeFailureMutex_);
    ++resumeFailureCount_;
}

OfflineSessionResponse ServerApiNX::serverAuthOfflineResumePost(const OfflineResumeRequest& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    requireUserAccounts();
    const std::string ticket = body.getOfflineTicket();
    if (ticket.empty()) throw std::invalid_argument("offlineTicket is required");
    AuthGate gate(*this);
    {
        std::lock_guard lock(resumeFailureMutex_);
        const std::int64_t now = monotonicMicroseconds();
        // A fixed window of 300 seconds, opened by the first attempt after the previous one ran
        // out. After 20 failures in it, further attempts are refused before the ticket is looked
        // up, until more than 300 seconds have passed since it opened. Successes neither count nor
        // clear the failures. The flag is needed because 0 could be a real clock reading.
        if (!resumeWindowStarted_ || now - resumeWindowStartUs_ > 300'000'000) {
            resumeWindowStarted_ = true;
            resumeWindowStartUs_ = now;
            resumeFailureCount_ = 0;
        } else if (resumeFailureCount_ >= 20) {
            throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Too many attempts. Please wait a moment and try again.");
        }
    }
    const auto account = userAccounts->findByTicketHash(ks::auth::hashTicket(ticket));
    if (!account) {
        noteResumeFailure();
        NXLOG_WARNING().status(Status::rejected).kv("reason", "invalid_ticket").message("Offline resume refused");
        throw ks::auth::OfflineAuthError("invalid_ticket", "Saved sign-in is no longer valid. Please sign in again.");
    }
    const std::string nowText = ks::auth::isoTimestamp(nowSeconds());
    // An empty expiry counts as past, so an account lacking either date cannot resume.
    const auto inFuture = [&](const std::string& text) { return !text.empty() && text > nowText; };
    if (!inFuture(account->ticketExpiresAt) || !inFuture(account->offlineExpiresAt)) {
        // The expired ticket is removed from the account, and the attempt counts towards the limit
        // like an unknown ticket.
        userAccounts->clearTicket(account->uid);
        noteResumeFailure();
        throw ks::auth::OfflineAuthError("offline_expired", "Offline access has expired. Connect to the internet and sign in again.");
    }
    std::lock_guard session(sessionMutex_);
    requireVenueCentralOwner(account->uid, account->email);
    if (sessionLock) sessionLock->claimOrThrow(ks::auth::principalFor(false, account->uid, account->email), true);
    return establishOfflineSession(*account);
}

// Common last step of sign-in and resume. The caller holds the gate and sessionMutex_ and has
// claimed the single-user lock, if there is one.
OfflineSessionResponse ServerApiNX::establishOfflineSession(const ks::auth::UserAccountRecord& account) {
    // Runs before the user is set, so a refusal leaves the current session user unchanged.
    requireVenueCentralOwner(account.uid, account.email);
    SentryUtils::setUser(account.uid, account.email, account.displayName);
    SessionContext::currentSession().setUser(account.uid, account.email, account.displayName);
    SentryUtils::scheduleSentryUploads();
    venueCentralSessionActive();
    const std::string ticket = ks::auth::generateOpaqueTicket();
    // Each sign-in or resume issues a new ticket, and the client must keep the one from the latest
    // response. Its expiry is the account's existing offline expiry, so resuming again and again
    // does not extend the period set at registration.
    userAccounts->setTicket(account.uid, ks::auth::hashTicket(ticket), account.offlineExpiresAt);
    NXLOG_INFO().status(Status::succeeded).kv("uid", account.uid).message("Offline session established");
    OfflineSessionResponse response;
    response.setStatus("ok");
    response.setUid(account.uid);
    response.setEmail(account.email);
    response.setName(account.displayName);
    response.setProvider(account.authProvider);
    response.setOfflineExpiresAt(account.offlineExpiresAt);
    response.setTicketExpiresAt(account.offlineExpiresAt);
    response.setOfflineTicket(ticket);
    return response;
}
