/*
 * Decides what the typed records can read by trial: a value is readable when from_json fills a
 * record from it without throwing. unreadableSetting stops at the first bad value and returns a
 * sentence, while the two drop functions edit their argument in place and append the removed paths
 * to a list. warnSkippedStoredValues takes such a list and keeps the last text between calls,
 * under a mutex.
 */
#include "api/StoredSettingsCheck.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/NXLogging.h"
#include "rest/model/ClientSettings.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/SensorPollingSettings.h"

using json = nlohmann::json;
namespace model = org::openapitools::server::model;

namespace ks::settings {

namespace {

// The filled record is thrown away; only whether from_json threw counts. The JSON library's type
// and range errors derive from std::exception, so they end as false.
template <class Record>
bool readable(const json& document) {
    try {
        Record record;
        from_json(document, record);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Wraps the member in an object of its own, so a failure can only come from this one value and not
// from its neighbours.
bool readableClientMember(const std::string& name, const json& value) {
    return readable<model::ClientSettings>(json{{name, value}});
}

// The expected kind of a member the records read, for the refusal's text.
std::string expectedKind(const std::string& name) {
    if (name == "horizontalSpacing" || name == "verticalSpacing") return "a number";
    if (name == "hideController" || name == "showExternalControllerNotification" || name == "skipMainMenu" ||
        name == "allowPassiveTransport")
        return "a boolean";
    if (name == "intervalSeconds") return "a whole number of seconds from 1 to 2147483647";
    // Reached by "mode" and by every client member not listed above, so a new member of another
    // kind needs its own line.
    return "text";
}

std::string invalid(const std::string& path, const std::string& name) {
    return "Invalid setting " + path + ": must be " + expectedKind(name);
}

} // namespace

bool readableSensorPollingMember(const std::string& name, const json& value) {
    // The base values are readable, so a failure is down to `value`, which replaces the base value
    // when `name` is "mode" or "allowPassiveTransport".
    json document = {{"mode", "on_demand"}, {"allowPassiveTransport", false}};
    document[name] = value;
    return readable<model::SensorPollingSettings>(document);
}

// The client block is checked first, so with faults in both blocks the client one is named. A
// missing block is accepted.
std::optional<std::string> unreadableSetting(const json& document) {
    if (!document.is_object()) return std::string("Invalid settings: must be an object");
    if (auto client = document.find("client"); client != document.end()) {
        // Stored, another kind would be read as no client settings, with a warning on every read.
        if (!client->is_object()) return std::string("Invalid setting client: must be an object");
        for (auto it = client->begin(); it != client->end(); ++it) {
            if (!readableClientMember(it.key(), it.value())) return invalid("client." + it.key(), it.key());
        }
    }
    auto server = document.find("server");
    if (server == document.end()) return std::nullopt;
    if (!server->is_object()) return std::string("Invalid setting server: must be an object");
    for (const char* block : {"protocols", "sensorPolling"}) {
        if (auto it = server->find(block); it != server->end() && !it->is_object())
            return "Invalid setting server." + std::string(block) + ": must be an object";
    }
    if (auto polling = server->find("sensorPolling"); polling != server->end()) {
        for (const char* name : {"mode", "intervalSeconds", "allowPassiveTransport"}) {
            if (auto it = polling->find(name); it != polling->end() && !readableSensorPollingMember(name, *it))
                return invalid("server.sensorPolling." + std::string(name), name);
        }
        // The record reads any 32-bit number; a time span of no or negative length is no interval.
        if (auto it = polling->find("intervalSeconds"); it != polling->end() && it->is_number() && *it < 1) {
            return invalid("server.sensorPolling.intervalSeconds", "intervalSeconds");
        }
    }
    return std::nullopt;
}

void dropUnreadableClientMembers(json& client, std::vector<std::string>& skipped) {
    if (!client.is_object()) return;
    // The loop header does not advance: erase returns the next member, and an extra step would
    // skip it. The key is copied into `skipped` before erase invalidates the iterator.
    for (auto it = client.begin(); it != client.end();) {
        if (readableClientMember(it.key(), it.value())) {
            ++it;
        } else {
            skipped.push_back("client." + it.key());
            it = client.erase(it);
        }
    }
}

void dropUnreadableGroups(json& groups, std::vector<std::string>& skipped) {
    if (!groups.is_array()) return;
    json kept = json::array();
    for (std::size_t i = 0; i < groups.size(); ++i) {
        json& group = groups[i];
        if (readable<model::DeviceGroup>(group)) {
            kept.push_back(std::move(group));
            continue;
        }
        // The position counts dropped groups too: if the second of three has no text id, it is
        // reported as "groups.1".
        std::string name = std::to_string(i);
        if (group.is_object()) {
            if (auto id = group.find("id"); id != group.end() && id->is_string()) name = id->get<std::string>();
        }
        skipped.push_back("groups." + name);
    }
    groups = std::move(kept);
}

void warnSkippedStoredValues(const std::vector<std::string>& skipped) {
    static std::mutex mutex;
    static std::string lastWarned;
    std::string text;
    for (const std::string& path : skipped) text += (text.empty() ? "" : ", ") + path;
    const std::lock_guard lock(mutex);
    if (text == lastWarned) return;
    // An empty text is remembered as well, so a value that is repaired and later breaks again is
    // warned about again.
    lastWarned = text;
    if (!text.empty()) {
        NXLOG_WARNING().kv("settings.skipped", text).message("Stored values the live network record cannot read are left out");
    }
}

} // namespace ks::settings
