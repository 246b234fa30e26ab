#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// What the live network record can read of the stored settings and groups. The record's typed readers
// refuse a whole snapshot for one value of the wrong type, so a settings patch is checked against them
// before it is stored, and the live build leaves out what a document stored before (or edited by hand)
// holds that they cannot take.
namespace ks::settings {

// A settings patch the service refuses (the client can correct it); nothing was stored. Every other
// exception of the patch is a fault of the store or of the server's own steps.
class SettingsRefusedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first value of a merged settings document that the server's readers cannot take, as a sentence
// naming the member ("Invalid setting client.hideController: must be a boolean"): a "server",
// "server.protocols", "server.sensorPolling" or "client" that is not an object, a "client" member of a
// type the client record does not read, a "sensorPolling" member of the wrong type or beyond the record's
// range, an "intervalSeconds" below 1. Nothing when every value can be read.
std::optional<std::string> unreadableSetting(const nlohmann::json& document);

// Removes the members of a client settings object that the client record cannot read; appends each one's
// path ("client.<name>") to `skipped`.
void dropUnreadableClientMembers(nlohmann::json& client, std::vector<std::string>& skipped);

// True when the sensor polling record can read `value` as its member `name`.
bool readableSensorPollingMember(const std::string& name, const nlohmann::json& value);

// Removes the resolved groups the group record cannot read (a stored "deviceIds" that is no list, a name
// that is no text); appends each one's path ("groups.<id or position>") to `skipped`.
void dropUnreadableGroups(nlohmann::json& groups, std::vector<std::string>& skipped);

// Logs one warning naming the skipped values, and again only when they change: the live build runs every
// second and would otherwise repeat it each time.
void warnSkippedStoredValues(const std::vector<std::string>& skipped);

} // namespace ks::settings
