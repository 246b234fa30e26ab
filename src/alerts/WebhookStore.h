#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alerts/AlertPrivateStorage.h"
#include "alerts/WebhookDestination.h"
#include "db/ConnectionChanges.h"

namespace SQLite {
class Database;
}

// The webhook destinations of every rig, in the private file "webhooks.db" (table destinations(rig,
// namespace, id, revision, document)), scoped by the rig's webhook namespace: a rig that is gone, or whose
// namespace was replaced, sees none of its earlier rows and `prune` deletes them.
//
// The stored document holds the ten destination fields; its "secret" and "url" are sealed (SecretBox,
// additional data: store, rig, namespace, id and field) and its "address" keeps the URL's origin in clear,
// so `list` and `brief` never need the key: a lost key file stops no list and no monitor. Plain stored
// values are still read. A removed destination is the row {"removed":true}, invisible and not to be saved
// again until pruned.
//
// Errors: refusals are std::invalid_argument with fixed messages (save); a stored document that cannot be
// read, or a credential that does not open, is std::runtime_error "Stored webhook settings could not be
// read"; database errors propagate. Secrets never appear in an error text.
//
// Threads and locks: any thread. One mutex serialises every operation. `get`, `list`, `save` and `remove`
// read the rig's namespace from the repository before taking it; `prune` reads namespaces under it (lock
// order: webhook store mutex → alert repository mutex).
namespace ks::alerts {

class AlertRepository;

inline constexpr std::size_t kMaxWebhookDestinations = 32;  // per rig
inline constexpr std::size_t kMaxWebhookSecretBytes = 4096;
// The push service's message endpoint: the default of the setting "alerts.push_endpoint".
inline constexpr const char* kDefaultPushEndpoint = "https://api.pushover.net/1/messages.json";

// A stored destination that cannot be read (a document of the wrong form, or a sealed value whose key is
// gone): "Stored webhook settings could not be read". Deliveries fail the one row; database errors, which
// are runtime errors too, still end a pass.
class StoredWebhookUnreadable : public std::runtime_error {
public:
    StoredWebhookUnreadable() : std::runtime_error("Stored webhook settings could not be read") {}
};

// What the alert monitor needs of a destination to queue a notification: no credential.
struct WebhookBrief {
    std::string name;
    std::string format;
    std::int64_t revision = 0;
    bool enabled = false;
};

class WebhookStore {
public:
    // `folder` is "alert-private", `keyFolder` holds the key of the sealed values ("alert-keys"); both are
    // created when missing (their parents must exist). `pushEndpoint` is the address every "pushover"
    // destination posts to (empty: the setting "alerts.push_endpoint", default kDefaultPushEndpoint): an
    // https address of the webhook address form, else std::invalid_argument "Invalid push endpoint".
    // std::runtime_error "Unsafe webhook storage" for a link in place of the file. When the folder or the
    // key folder is a symbolic link the store opens nothing and is unavailable: `get`, `save` and `remove`
    // raise AlertFolderUnavailable, `brief` and `list` find no destination, `prune` does nothing.
    WebhookStore(AlertRepository& repository, const std::filesystem::path& folder,
                 const std::filesystem::path& keyFolder, std::string pushEndpoint = {});
    ~WebhookStore();
    WebhookStore(const WebhookStore&) = delete;
    WebhookStore& operator=(const WebhookStore&) = delete;

    // The full destination (credential opened), or nothing when the rig has no namespace, the id is
    // unknown or removed.
    std::optional<WebhookDestination> get(const std::string& rigId, const std::string& destinationId) const;
    // The same without opening anything sealed.
    std::optional<WebhookBrief> brief(const std::string& rigId, const std::string& destinationId) const;
    // [{"id", "revision", "name", "address", "format", "auth", "hasSecret", "enabled", "allowInsecure"}] by
    // id; creates no namespace.
    nlohmann::json list(const std::string& rigId) const;
    // The same for the namespace `ns` the alert store gave for the rig ("": none, an empty list). The last
    // list is kept until this store is written to.
    nlohmann::json list(const std::string& rigId, const std::string& ns) const;
    // Creates (expected "revision" 0) or updates a destination from a request body; false when the
    // revision does not match or the id is removed.
    bool save(const std::string& rigId, const std::string& destinationId, const nlohmann::json& body);
    // Replaces the destination by the removal marker at exactly `expectedRevision`; true when one row
    // changed.
    bool remove(const std::string& rigId, const std::string& destinationId, std::int64_t expectedRevision);
    // Deletes every row whose namespace is no longer its rig's (a failed namespace read aborts it).
    void prune();
    // Why the store is unavailable (a linked folder); nothing when it is available.
    const std::optional<AlertFolderUnavailable>& unavailable() const { return unavailable_; }

private:
    std::string context(const std::string& rigId, const std::string& ns, const std::string& id,
                        const char* field) const;
    WebhookDestination decode(const std::string& rigId, const std::string& ns, const std::string& id,
                              std::int64_t revision, const nlohmann::json& document,
                              bool unreadableCredentialsAsEmpty = false) const;

    AlertRepository& repository_;
    SecretBox secrets_;
    std::string pushEndpoint_;
    std::optional<AlertFolderUnavailable> unavailable_;
    std::unique_ptr<SQLite::Database> database_;  // none while unavailable
    // Held around every operation, with the store's own connection; taken after the monitor's mutex and the
    // webhook pass lock, before the repository mutex; nothing is called out under it.
    mutable std::mutex mutex_;
    // The last list and what it was read from; guarded by mutex_.
    mutable ks::db::ConnectionChanges listChanges_;
    mutable std::string listRig_;
    mutable std::string listNamespace_;
    mutable std::shared_ptr<const nlohmann::json> list_;
};

} // namespace ks::alerts
