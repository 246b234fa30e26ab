// The server service's session user and the single-user lock.
#include "api/ServerApiNXInternal.h"

// ----------------------------------------------------------------------------------------------------
// Session user and lock

bool ServerApiNX::venueCentralSessionActive() {
    // The lock is tested before the latch, so a released lock ends the Venue session even if the
    // latch is still set.
    if (!venueCentralConfigured || userAccounts == nullptr || !sessionLock || !sessionLock->isHeld()) return false;
    if (venueCentralLatch_.load()) return true;
    const ks::auth::SessionPrincipal owner = sessionLock->owner();
    // The first time the session user is found to own the lock, the latch is set. From then on the
    // answer stays true while the lock is held, even if the session user no longer matches. The
    // test for an empty id keeps an owner without an id from matching a session without a user.
    if (!owner.userId.empty() && owner.userId == SessionContext::currentSession().userId()) {
        venueCentralLatch_.exchange(true);
        return true;
    }
    return false;
}

// Lets anyone through while no Venue session is active. After that the user id alone decides; the
// email only goes into the error.
void ServerApiNX::requireVenueCentralOwner(const std::string& userId, const std::string& email) {
    if (!venueCentralSessionActive()) return;
    const ks::auth::SessionPrincipal owner = sessionLock->owner();
    if (userId.empty() || userId != owner.userId) {
        throw ks::auth::SessionLockedError(owner, ks::auth::principalFor(false, userId, email));
    }
}

// Tells claimOrThrow whether the accounts on this server back the claimed identity. With an id,
// the id must exist and a given email must be that account's: a known id with another account's
// email is refused. The email is looked up alone only when there is no id.
bool ServerApiNX::principalIsCorroborated(const ks::auth::SessionPrincipal& principal) const {
    if (principal.guest) return true;
    if (userAccounts == nullptr) return false;
    if (!principal.userId.empty()) {
        const auto account = userAccounts->findByUid(principal.userId);
        return account && (principal.email.empty() || account->email == principal.email);
    }
    if (!principal.email.empty()) return userAccounts->findByEmail(principal.email).has_value();
    return false;
}

// Fills the reply from one snapshot, so id, email and name belong to the same moment. Empty values
// stay unset instead of being sent as empty text.
SessionUserUpdate ServerApiNX::sessionUserGet() {
    ks::logging::RequestScope scope("api.session.read", std::nullopt, "", currentSessionId());
    const SessionContext::Snapshot session = SessionContext::currentSession().snapshot();
    SessionUserUpdate user;
    if (!session.userId.empty()) user.setId(session.userId);
    if (!session.userEmail.empty()) user.setEmail(session.userEmail);
    if (!session.userName.empty()) user.setName(session.userName);
    if (session.guest) user.setGuest(true);
    return user;
}

// Handles sign-out, guest and sign-in, told apart by which members the body sets.
MessageStatusResponse ServerApiNX::sessionUserPost(const SessionUserUpdate& body) {
    ks::logging::RequestScope scope("api.session.user", std::nullopt, "", currentSessionId());
    NXLOG_INFO().status(Status::requested).message("Session user update requested");
    const std::string id = body.idIsSet() ? body.getId() : std::string();
    const std::string email = body.emailIsSet() ? body.getEmail() : std::string();
    const std::string name = body.nameIsSet() ? body.getName() : std::string();
    const bool guest = body.guestIsSet() && body.isGuest();
    // A name does not count as an identity: a body with only a name signs the user out.
    const bool signOut = !guest && id.empty() && email.empty();

    // Held from the Venue check until the new user is set, so two posts cannot mix one's claim
    // with the other's user.
    std::unique_lock sessionGuard(sessionMutex_);
    if (venueCentralSessionActive()) {
        // The Venue server's session is left as it is, and the client still gets "ok".
        if (guest || signOut) return reply("ok", "Connected to the Venue server");
        requireVenueCentralOwner(id, email);
    }
    SessionContext& session = SessionContext::currentSession();
    if (signOut) {
        const SessionContext::Snapshot current = session.snapshot();
        // Taken before the session is cleared, because release has to be told who is leaving.
        const ks::auth::SessionPrincipal principal =
            current.guest ? ks::auth::principalFor(true, "", "") : ks::auth::principalFor(false, current.userId, current.userEmail);
        // Runs while the old user is still set and the lock not yet released.
        if (sessionSwitchHook_) sessionSwitchHook_();
        // The lock is kept if the predicate is set and says so; the session is cleared either way.
        if (sessionLock && !(keepLockPredicate_ && keepLockPredicate_())) sessionLock->release(principal);
        SentryUtils::setUser("", "", "");
        session.setUser("", "", "");
        session.setGuest(false);
        NXLOG_INFO().status(Status::succeeded).message("Session user cleared");
        return reply("ok", "User cleared");
    }
    const ks::auth::SessionPrincipal principal = ks::auth::principalFor(guest, id, email);
    // Claimed before anything is changed, so a refused claim leaves the previous user in place.
    if (sessionLock) sessionLock->claimOrThrow(principal, principalIsCorroborated(principal));
    const SessionContext::Snapshot current = session.snapshot();
    // The hook is for a change from one user to another: neither a first sign-in on an empty
    // session nor a repeated post by the same user runs it.
    const std::string currentKey = ks::auth::principalKeyFor(current.guest, current.userId, current.userEmail);
    if (!currentKey.empty() && currentKey != ks::auth::principalKeyFor(guest, id, email) && sessionSwitchHook_) sessionSwitchHook_();
    SentryUtils::setUser(id, email, name);
    if (guest) {
        session.setUser("", "", "");
        session.setGuest(true);
    } else {
        session.setUser(id, email, name);
    }
    SentryUtils::scheduleSentryUploads();
    // Called for its side effect: if the new user owns the lock, the latch is set now and not at
    // some later request.
    venueCentralSessionActive();
    // The hook may reach back into the services: it runs after the claim-and-set steps.
    sessionGuard.unlock();
    if (sessionStartedHook_) sessionStartedHook_();
    NXLOG_INFO().status(Status::succeeded).message("Session user updated");
    return reply("ok", "User updated");
}
