#include "api/auth/SessionLock.h"

namespace ks::auth {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string labelOf(const SessionPrincipal& principal) {
    if (!principal.email.empty()) return principal.email;
    if (principal.guest) return "Guest access";
    if (!principal.userId.empty()) return principal.userId;
    return "Another account";
}

std::string lockedMessage(const SessionPrincipal& owner, const SessionPrincipal& refused) {
    const std::string ownerLabel = labelOf(owner);
    return "You tried to sign in as " + labelOf(refused) + ", but " + ownerLabel +
           " is already signed in on this KorvSet server. Restart KorvSet to sign in as a different user. "
           "Signing out is not enough, but " +
           ownerLabel + " can sign back in without a restart.";
}

} // namespace

std::string normalizeEmail(std::string_view email) {
    std::size_t begin = 0;
    std::size_t end = email.size();
    while (begin < end && isBlank(email[begin])) ++begin;
    while (end > begin && isBlank(email[end - 1])) --end;
    std::string result(email.substr(begin, end - begin));
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

SessionPrincipal principalFor(bool guest, const std::string& userId, const std::string& email) {
    if (guest) return SessionPrincipal{{}, {}, true};
    return SessionPrincipal{userId, normalizeEmail(email), false};
}

std::string principalKeyFor(bool guest, const std::string& userId, const std::string& email) {
    if (guest) return "guest";
    if (!userId.empty()) return "user:" + userId;
    if (!email.empty()) return "email:" + email;
    return {};
}

SessionLockedError::SessionLockedError(SessionPrincipal owner, SessionPrincipal refused)
    : std::runtime_error(lockedMessage(owner, refused)), owner_(std::move(owner)), refused_(std::move(refused)) {}

bool SingleUserSessionLock::matches(const SessionPrincipal& a, const SessionPrincipal& b) {
    if (a.guest != b.guest) return false;
    if (!a.userId.empty() && a.userId == b.userId) return true;
    return !a.email.empty() && a.email == b.email;
}

int SingleUserSessionLock::claim(const SessionPrincipal& principal) {
    if (!enabled_) return Taken;
    std::lock_guard lock(mutex_);
    if (held_) return matches(owner_, principal) ? HeldBySame : HeldByOther;
    if (!principal.guest) {
        held_ = true;
        owner_ = principal;
    }
    return Taken;
}

void SingleUserSessionLock::claimOrThrow(const SessionPrincipal& principal, bool corroborated) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    if (held_) {
        if (!matches(owner_, principal)) throw SessionLockedError(owner_, principal);
        return;
    }
    if (corroborated && !principal.guest) {
        held_ = true;
        owner_ = principal;
    }
}

bool SingleUserSessionLock::release(const SessionPrincipal& principal) {
    if (!enabled_) return false;
    std::lock_guard lock(mutex_);
    if (!held_ || !matches(owner_, principal)) return false;
    held_ = false;
    owner_ = SessionPrincipal{};
    return true;
}

bool SingleUserSessionLock::isHeld() const {
    if (!enabled_) return false;
    std::lock_guard lock(mutex_);
    return held_;
}

SessionPrincipal SingleUserSessionLock::owner() const {
    if (!enabled_) return {};
    std::lock_guard lock(mutex_);
    return held_ ? owner_ : SessionPrincipal{};
}

} // namespace ks::auth
