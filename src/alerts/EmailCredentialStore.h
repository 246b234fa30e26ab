#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "alerts/AlertPrivateStorage.h"
#include "db/ConnectionChanges.h"

namespace SQLite {
class Database;
}

// The installation's one e-mail authorization: the e-mail web service's bearer token and the account it
// belongs to, in the private file "email-authorization.db" (one row, id 1). The token is sealed at rest
// (SecretBox); a token stored before sealing is still read. It is never logged, never part of an error or
// a reply: `current` hands it only to the delivery worker.
//
// Errors: std::invalid_argument "Invalid email authorization" (save); std::runtime_error "Unsafe alert
// credential file" for a link in its place; database errors propagate. When the folder or the key folder
// is a symbolic link the store opens nothing and is unavailable: `save`, `disable` and `clearIfToken`
// raise AlertFolderUnavailable, `current` and `brief` find no authorization. A token that no longer opens (its key file is gone) reads as no authorization, logged once.
//
// Threads: any thread; one mutex around every operation and the connection.
namespace ks::alerts {

// The prefix word of the web service's tokens: "ksalert." + 43 URL-safe Base64 characters.
inline constexpr const char* kEmailTokenPrefix = "ksalert";
inline constexpr std::size_t kEmailTokenBytes = 51;
inline constexpr std::size_t kMaxEmailSubjectBytes = 128;
inline constexpr std::size_t kMaxEmailAddressBytes = 320;

struct EmailCredential {
    std::string token;  // a secret
    std::string subject;
    std::string email;
    bool enabled = true;
};

// Whether `token` has the web service's token form.
bool emailTokenForm(const std::string& token);

class EmailCredentialStore {
public:
    // `folder` is "alert-private", `keyFolder` holds the key of the sealed token ("alert-keys").
    EmailCredentialStore(const std::filesystem::path& folder, const std::filesystem::path& keyFolder);
    ~EmailCredentialStore();
    EmailCredentialStore(const EmailCredentialStore&) = delete;
    EmailCredentialStore& operator=(const EmailCredentialStore&) = delete;

    void save(const EmailCredential& credential);
    std::optional<EmailCredential> current() const;
    // current() without its token (empty): kept, once read, until this store is written to, so the
    // overview and the owner checks neither read the row nor open the token each time.
    std::optional<EmailCredential> brief() const;
    void disable(const std::string& subject);
    // Deletes the authorization only when it still holds `token` (compared in constant time).
    void clearIfToken(const std::string& token);
    // Why the store is unavailable (a linked folder); nothing when it is available.
    const std::optional<AlertFolderUnavailable>& unavailable() const { return unavailable_; }

private:
    SecretBox secrets_;
    std::optional<AlertFolderUnavailable> unavailable_;
    std::unique_ptr<SQLite::Database> database_;  // none while unavailable
    // Held around every operation, with the store's own connection; taken after the e-mail pass lock,
    // before the repository mutex; nothing is called out under it.
    mutable std::mutex mutex_;
    mutable bool unreadableLogged_ = false;
    // The last brief and what it was read from; guarded by mutex_.
    mutable std::optional<ks::db::ConnectionChanges> briefChanges_;
    mutable std::optional<EmailCredential> brief_;

    std::optional<EmailCredential> currentLocked() const;
};

} // namespace ks::alerts
