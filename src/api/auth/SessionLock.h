#pragma once
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks::auth {

// Who asks for the server session: an account (user id and normalised e-mail) or a guest.
struct SessionPrincipal {
    std::string userId;
    std::string email;
    bool guest = false;
};

// Trims spaces, tabs, CR and LF at both ends and lower-cases every byte (C locale).
std::string normalizeEmail(std::string_view email);
// A guest (empty id and e-mail), or the user id as received with the normalised e-mail.
SessionPrincipal principalFor(bool guest, const std::string& userId, const std::string& email);
// "guest", "user:"+id, "email:"+e-mail as received, or "".
std::string principalKeyFor(bool guest, const std::string& userId, const std::string& email);

// Another account holds the server session. The text tells the user what to do.
class SessionLockedError : public std::runtime_error {
public:
    SessionLockedError(SessionPrincipal owner, SessionPrincipal refused);
    const SessionPrincipal& owner() const { return owner_; }
    const SessionPrincipal& refused() const { return refused_; }

private:
    SessionPrincipal owner_;
    SessionPrincipal refused_;
};

// The one process-wide lock that lets one account hold the server session until it signs out (or the
// process ends). Threads: any; one mutex serialises every operation, so a claim is one step.
class SingleUserSessionLock {
public:
    enum Claim : int { Taken = 0, HeldBySame = 1, HeldByOther = 2 };

    explicit SingleUserSessionLock(bool enabled = true) : enabled_(enabled) {}

    // Same kind, and the same non-empty user id, else the same non-empty e-mail.
    static bool matches(const SessionPrincipal& a, const SessionPrincipal& b);
    // Held: 1 when the owner matches, 2 when not. Free: a non-guest becomes the owner; 0.
    int claim(const SessionPrincipal& principal);
    // Held by another: throws SessionLockedError. Free: taken only by a corroborated non-guest.
    void claimOrThrow(const SessionPrincipal& principal, bool corroborated);
    // Frees the lock when the owner matches.
    bool release(const SessionPrincipal& principal);
    bool isHeld() const;
    SessionPrincipal owner() const;

private:
    const bool enabled_;
    mutable std::mutex mutex_;  // guards held_ and owner_; the innermost of the session locks, a leaf
    bool held_ = false;
    SessionPrincipal owner_;
};

} // namespace ks::auth
