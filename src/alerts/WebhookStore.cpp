#include "alerts/WebhookStore.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "alerts/AlertRepository.h"
#include "alerts/WebhookAddress.h"
#include "alerts/WebhookMessage.h"
#include "foundation/NXConfig.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

constexpr const char* kUnsafe = "Unsafe webhook storage";
constexpr const char* kRemovedMarker = R"({"removed":true})";
constexpr std::size_t kMaxIdBytes = 100;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxTopicBytes = 64;
constexpr std::size_t kPushoverKeyBytes = 30;
constexpr std::size_t kMaxItemIdDigits = 20;

bool alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool idText(const std::string& text, std::size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes)
        return false;
    for (char c : text)
        if (!alnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

bool pushoverKey(const std::string& text) {
    if (text.size() != kPushoverKeyBytes)
        return false;
    for (char c : text)
        if (!alnum(c))
            return false;
    return true;
}

bool zabbixItemIdText(const std::string& text) {
    if (text.empty() || text.size() > kMaxItemIdDigits || text.front() < '1' || text.front() > '9')
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isRemoved(const json& document) {
    const auto removed = document.find("removed");
    return removed != document.end() && removed->is_boolean() && removed->get<bool>();
}

json parseStored(const std::string& text) {
    json document = json::parse(text, nullptr, false);
    if (!document.is_object())
        throw StoredWebhookUnreadable();
    return document;
}

template <class T>
T storedField(const json& document, const char* key) {
    const auto it = document.find(key);
    if (it == document.end())
        throw StoredWebhookUnreadable();
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            throw StoredWebhookUnreadable();
    } else if (!it->is_string()) {
        throw StoredWebhookUnreadable();
    }
    return it->get<T>();
}

std::string storedText(const json& document, const char* key, const std::string& fallback) {
    const auto it = document.find(key);
    if (it == document.end())
        return fallback;
    if (!it->is_string())
        throw StoredWebhookUnreadable();
    return it->get<std::string>();
}

// The expected revision of a save: only a JSON integer can match.
std::optional<std::int64_t> integerRevision(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// The origin shown by `list` for a document stored before origins were kept beside a sealed URL.
std::string originOf(const std::string& url) {
    try {
        return parseWebhookUrl(url).origin;
    } catch (const std::invalid_argument&) {
        return {};
    }
}

// The stored revision and document of one destination row; nothing when there is none. The caller holds
// the store's mutex.
struct StoredRow {
    std::int64_t revision = 0;
    json document;
};

std::optional<StoredRow> readRow(SQLite::Database& database, const std::string& rigId, const std::string& ns,
                                 const std::string& id) {
    SQLite::Statement select(database, "SELECT revision,document FROM destinations WHERE rig=? AND namespace=? AND id=?");
    select.bind(1, rigId);
    select.bind(2, ns);
    select.bind(3, id);
    if (!select.executeStep())
        return std::nullopt;
    return StoredRow{select.getColumn(0).getInt64(), parseStored(select.getColumn(1).getString())};
}

// The live (saved, not removed) row of a destination under the rig's current namespace, made into a value
// by `make(namespace, row)` under the store's mutex; nothing for a rig without a namespace or a missing or
// removed row. The namespace is read before the mutex is taken.
template <class Make>
auto readLive(AlertRepository& repository, std::mutex& mutex, SQLite::Database& database, const std::string& rigId,
              const std::string& id, Make make) -> std::optional<decltype(make(std::string(), StoredRow()))> {
    const std::string ns = repository.webhookNamespace(rigId, false);
    if (ns.empty())
        return std::nullopt;
    std::lock_guard lock(mutex);
    const auto row = readRow(database, rigId, ns, id);
    if (!row || isRemoved(row->document))
        return std::nullopt;
    return make(ns, *row);
}

} // namespace

WebhookStore::WebhookStore(AlertRepository& repository, const std::filesystem::path& folder,
                           const std::filesystem::path& keyFolder, std::string pushEndpoint)
    : repository_(repository), secrets_(keyFolder), pushEndpoint_(std::move(pushEndpoint)) {
    if (pushEndpoint_.empty())
        pushEndpoint_ = NXConfig::instance()->svalue("alerts.push_endpoint", kDefaultPushEndpoint);
    try {
        if (!parseWebhookUrl(pushEndpoint_).https)
            throw std::invalid_argument("Invalid push endpoint");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("Invalid push endpoint");
    }
    unavailable_ = linkedAlertFolder({folder, keyFolder});
    if (unavailable_)
        return;
    database_ = openPrivateDatabase(folder, "webhooks.db", kUnsafe, kUnsafe);
    database_->exec("CREATE TABLE IF NOT EXISTS destinations(rig TEXT,namespace TEXT,id TEXT,revision INTEGER,"
                    "document TEXT,PRIMARY KEY(rig,namespace,id))");
}

WebhookStore::~WebhookStore() = default;

std::string WebhookStore::context(const std::string& rigId, const std::string& ns, const std::string& id,
                                  const char* field) const {
    std::string text = "webhooks";
    for (const std::string* part : {&rigId, &ns, &id}) {
        text += '\0';
        text += *part;
    }
    text += '\0';
    text += field;
    return text;
}

WebhookDestination WebhookStore::decode(const std::string& rigId, const std::string& ns, const std::string& id,
                                        std::int64_t revision, const json& document,
                                        bool unreadableCredentialsAsEmpty) const {
    WebhookDestination destination;
    destination.id = id;
    destination.revision = revision;
    destination.name = storedField<std::string>(document, "name");
    const auto url = secrets_.open(storedField<std::string>(document, "url"), context(rigId, ns, id, "url"));
    destination.auth = storedField<std::string>(document, "auth");
    const auto secret =
        secrets_.open(storedField<std::string>(document, "secret"), context(rigId, ns, id, "secret"));
    destination.enabled = storedField<bool>(document, "enabled");
    destination.allowInsecure = storedField<bool>(document, "allowInsecure");
    destination.format = storedText(document, "format", "generic");
    destination.topic = storedText(document, "topic", "");
    destination.recipient = storedText(document, "recipient", "");
    destination.zabbixItemId = storedText(document, "zabbixItemId", "");
    if ((!url || !secret) && !unreadableCredentialsAsEmpty)
        throw StoredWebhookUnreadable();
    destination.url = url.value_or(std::string());
    destination.secret = secret.value_or(std::string());
    return destination;
}

std::optional<WebhookDestination> WebhookStore::get(const std::string& rigId, const std::string& destinationId) const {
    if (unavailable_)
        throw *unavailable_;
    return readLive(repository_, mutex_, *database_, rigId, destinationId, [&](const std::string& ns, const StoredRow& row) {
        return decode(rigId, ns, destinationId, row.revision, row.document);
    });
}

std::optional<WebhookBrief> WebhookStore::brief(const std::string& rigId, const std::string& destinationId) const {
    if (unavailable_)
        return std::nullopt;
    return readLive(repository_, mutex_, *database_, rigId, destinationId, [](const std::string&, const StoredRow& row) {
        return WebhookBrief{storedField<std::string>(row.document, "name"),
                            storedText(row.document, "format", "generic"), row.revision,
                            storedField<bool>(row.document, "enabled")};
    });
}

json WebhookStore::list(const std::string& rigId) const { return list(rigId, repository_.webhookNamespace(rigId, false)); }

json WebhookStore::list(const std::string& rigId, const std::string& ns) const {
    json out = json::array();
    if (ns.empty() || unavailable_)
        return out;
    std::lock_guard lock(mutex_);
    const ks::db::ConnectionChanges changes = ks::db::connectionChanges(*database_);
    if (list_ && listChanges_ == changes && listRig_ == rigId && listNamespace_ == ns)
        return *list_;
    SQLite::Statement select(*database_, "SELECT id,revision,document FROM destinations WHERE rig=? AND namespace=? "
                                         "ORDER BY id");
    select.bind(1, rigId);
    select.bind(2, ns);
    while (select.executeStep()) {
        const json document = parseStored(select.getColumn(2).getString());
        if (isRemoved(document))
            continue;
        const std::string url = storedField<std::string>(document, "url");
        std::string address = storedText(document, "address", "");
        if (address.empty() && !SecretBox::isSealed(url))
            address = originOf(url);
        out.push_back({{"id", select.getColumn(0).getString()},
                       {"revision", select.getColumn(1).getInt64()},
                       {"name", storedField<std::string>(document, "name")},
                       {"address", address},
                       {"format", storedText(document, "format", "generic")},
                       {"auth", storedField<std::string>(document, "auth")},
                       {"hasSecret", !storedField<std::string>(document, "secret").empty()},
                       {"enabled", storedField<bool>(document, "enabled")},
                       {"allowInsecure", storedField<bool>(document, "allowInsecure")}});
    }
    listChanges_ = changes;
    listRig_ = rigId;
    listNamespace_ = ns;
    list_ = std::make_shared<const json>(out);
    return out;
}

bool WebhookStore::save(const std::string& rigId, const std::string& destinationId, const json& body) {
    if (unavailable_)
        throw *unavailable_;
    if (!idText(destinationId, kMaxIdBytes) || !body.is_object())
        throw std::invalid_argument("Invalid webhook settings");
    const std::string ns = repository_.webhookNamespace(rigId, true);
    std::lock_guard lock(mutex_);

    WebhookDestination current;
    current.enabled = true;
    current.format = "generic";
    std::int64_t currentRevision = 0;
    bool exists = false;
    if (const auto row = readRow(*database_, rigId, ns, destinationId)) {
        if (isRemoved(row->document))
            return false;
        exists = true;
        currentRevision = row->revision;
        // A credential that no longer opens (its key is gone) reads as empty here and cannot be kept: the
        // save must bring the URL and the secret again, which repairs the destination.
        current = decode(rigId, ns, destinationId, currentRevision, row->document, true);
    }
    const auto expected = integerRevision(body.at("revision"));
    if (!expected || *expected != currentRevision)
        return false;
    if (!exists) {
        SQLite::Statement count(*database_, "SELECT COUNT(*) FROM destinations WHERE rig=? AND namespace=? AND "
                                            "document<>?");
        count.bind(1, rigId);
        count.bind(2, ns);
        count.bind(3, kRemovedMarker);
        count.executeStep();
        if (count.getColumn(0).getInt64() >= static_cast<std::int64_t>(kMaxWebhookDestinations))
            throw std::invalid_argument("Too many webhook destinations");
    }

    const std::string name = body.at("name").get<std::string>();
    const std::string auth = body.value("auth", std::string("none"));
    const std::string format = body.value("format", current.format);
    if (!isWebhookFormat(format))
        throw std::invalid_argument("Invalid webhook format");
    std::string url = body.value("url", std::string());
    if (url.empty())
        url = current.url;
    if (format == "pushover")
        url = pushEndpoint_;
    std::string secret = body.value("secret", std::string());
    if (secret.empty() && auth == current.auth && format == current.format)
        secret = current.secret;
    if (auth == "none" && format != "pushover" && format != "zabbix")
        secret.clear();

    const bool knownAuth = auth == "none" || auth == "bearer" || auth == "hmac";
    if (name.empty() || name.size() > kMaxNameBytes || !knownAuth || secret.size() > kMaxWebhookSecretBytes ||
        ((auth == "bearer" || auth == "hmac") && secret.empty()))
        throw std::invalid_argument("Invalid webhook fields");
    for (char c : secret)
        if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
            throw std::invalid_argument("Invalid webhook secret");

    const std::string topic = format == "ntfy" ? body.value("topic", current.topic) : std::string();
    const std::string itemId = format == "zabbix" ? body.value("zabbixItemId", current.zabbixItemId) : std::string();
    const std::string recipient = format == "pushover" ? body.value("recipient", current.recipient) : std::string();
    if (format == "zabbix" && (auth != "bearer" || secret.empty() || !zabbixItemIdText(itemId)))
        throw std::invalid_argument("Zabbix requires an item ID and API token");
    if (format == "ntfy" && (!idText(topic, kMaxTopicBytes) || auth == "hmac"))
        throw std::invalid_argument("Invalid ntfy settings");
    if (format == "pushover" && (auth != "none" || !pushoverKey(recipient) || !pushoverKey(secret)))
        throw std::invalid_argument("Invalid Pushover credentials");
    const WebhookUrl parsed = parseWebhookUrl(url);
    const bool allowInsecure = body.value("allowInsecure", false);
    if (!parsed.https && !allowInsecure)
        throw std::invalid_argument("Plain HTTP requires explicit consent");
    const bool enabled = body.value("enabled", true);

    const json document = {
        {"name", name},
        {"url", secrets_.seal(url, context(rigId, ns, destinationId, "url"))},
        {"address", parsed.origin},
        {"auth", auth},
        {"secret", secret.empty() ? std::string() : secrets_.seal(secret, context(rigId, ns, destinationId, "secret"))},
        {"enabled", enabled},
        {"allowInsecure", allowInsecure},
        {"format", format},
        {"topic", topic},
        {"recipient", recipient},
        {"zabbixItemId", itemId}};
    SQLite::Statement upsert(*database_, "INSERT INTO destinations VALUES(?,?,?,?,?) ON CONFLICT(rig,namespace,id) "
                                         "DO UPDATE SET revision=excluded.revision,document=excluded.document");
    upsert.bind(1, rigId);
    upsert.bind(2, ns);
    upsert.bind(3, destinationId);
    upsert.bind(4, currentRevision + 1);
    upsert.bind(5, document.dump());
    upsert.exec();
    return true;
}

bool WebhookStore::remove(const std::string& rigId, const std::string& destinationId, std::int64_t expectedRevision) {
    if (unavailable_)
        throw *unavailable_;
    const std::string ns = repository_.webhookNamespace(rigId, false);
    std::lock_guard lock(mutex_);
    SQLite::Statement update(*database_, "UPDATE destinations SET document=?,revision=revision+1 WHERE rig=? AND "
                                         "namespace=? AND id=? AND revision=?");
    update.bind(1, kRemovedMarker);
    update.bind(2, rigId);
    update.bind(3, ns);
    update.bind(4, destinationId);
    update.bind(5, expectedRevision);
    return update.exec() == 1;
}

void WebhookStore::prune() {
    if (unavailable_)
        return;
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> stale;
    {
        SQLite::Statement select(*database_, "SELECT DISTINCT rig,namespace FROM destinations");
        while (select.executeStep()) {
            std::string rig = select.getColumn(0).getString();
            std::string ns = select.getColumn(1).getString();
            // A failed read raises here and deletes nothing: an unreadable namespace is never "gone".
            if (repository_.webhookNamespace(rig, false) != ns)
                stale.emplace_back(std::move(rig), std::move(ns));
        }
    }
    if (stale.empty())
        return;
    SQLite::Transaction transaction(*database_);
    for (const auto& [rig, ns] : stale) {
        SQLite::Statement erase(*database_, "DELETE FROM destinations WHERE rig=? AND namespace=?");
        erase.bind(1, rig);
        erase.bind(2, ns);
        erase.exec();
    }
    transaction.commit();
}

} // namespace ks::alerts
