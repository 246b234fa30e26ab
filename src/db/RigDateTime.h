#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}
class Rideduvez;

// How a rig writes times for people: a JSON object of exactly three strings,
//   "timeZone"   a system time-zone id of ICU (canonical or alias), at most 100 bytes;
//   "dateFormat" "european" (dd.MM.yyyy), "day-first" (dd/MM/yyyy), "month-first" (MM/dd/yyyy) or
//                "iso" (yyyy-MM-dd);
//   "hourCycle"  "24" (HH:mm) or "12" (h:mm AM/PM).
// Stored compact in the settings row "rig:" + rig id + ":dateTime". ICU's zone data decides which ids
// exist; the version of that data is logged once, the first time a zone is used.
//
// Threads: any thread; the functions keep no state (every call builds its own ICU objects).
namespace ks {

// The host's zone as ICU reports it when it is a system zone other than "Etc/Unknown", else "UTC";
// "european", "24". Computed afresh on every call.
nlohmann::json defaultRigDateTime();

// "UTC", then ICU's canonical location zones in ICU's order. Throws std::runtime_error "Unable to list
// time zones".
nlohmann::json rigTimeZones();

// Throws std::invalid_argument, the first that applies: "Invalid date and time settings" (not an object
// of exactly the three string members), "Invalid time zone", "Invalid date format", "Invalid hour cycle".
void validateRigDateTime(const nlohmann::json& settings);

// The stored settings of the rig unchanged (not validated), or the default when the rig has none (nothing
// is written). Database errors and a stored text that is not JSON are thrown.
// The connection form runs inside whatever the caller holds: call it with the store lock held.
nlohmann::json loadRigDateTime(SQLite::Database& database, const std::string& rigId);
nlohmann::json loadRigDateTime(Rideduvez& store, const std::string& rigId);

// Validates, then inserts or replaces the rig's row (its description and extra stay). Validation errors
// write nothing; database errors are thrown. Opens no transaction of its own.
void saveRigDateTime(SQLite::Database& database, const std::string& rigId, const nlohmann::json& settings);
void saveRigDateTime(Rideduvez& store, const std::string& rigId, const nlohmann::json& settings);

// The time (milliseconds since the Unix epoch) written with the settings, followed by " (" + the zone id
// as stored + ")", for example "31.03.2024, 03:00 (Europe/Berlin)". Validation errors are thrown; an ICU
// failure throws std::runtime_error "Unable to format date".
std::string formatRigTime(std::int64_t millisecondsSinceEpoch, const nlohmann::json& settings);

} // namespace ks
