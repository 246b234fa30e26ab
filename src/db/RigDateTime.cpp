/*
 * Keeps a rig's date and time settings as JSON text in the settings table and uses ICU to check
 * zones and write times. validateRigDateTime() is the gate: saving and formatting call it first
 * and then take the members without further tests, whereas loading returns what is stored. The
 * overloads that take a store lock it and pass its connection to the other form.
 */
#include "db/RigDateTime.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "db/Rideduvez.h"
#include "foundation/NXLogging.h"

namespace ks {
namespace {

constexpr std::size_t kMaxTimeZoneBytes = 100;

// Rig id "7" gives "rig:7:dateTime". Loading and saving share this function, so a changed form
// would leave stored rows unfound.
std::string settingsKey(const std::string& rigId) {
    return "rig:" + rigId + ":dateTime";
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The zones ICU knows change with its data, not with the system's tzdata: say once which data is in use.
void logZoneDataOnce() {
    static std::once_flag once;
    // Threads arriving together wait for the first to finish. A failed version lookup is logged as
    // "unknown" and does not affect the zone check.
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        const char* version = icu::TimeZone::getTZDataVersion(status);
        NXLOG_INFO()
            .kv("icu.tzdata", U_SUCCESS(status) && version != nullptr ? version : "unknown")
            .kv("icu.version", U_ICU_VERSION)
            .message("Time zone data of ICU in use");
    });
}

// True when ICU knows the id as a system zone (canonical or alias) other than "Etc/Unknown".
bool isSystemZone(const std::string& id) {
    logZoneDataOnce();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool isSystemId = false;
    // Success alone is not enough: ICU also accepts custom offsets such as "GMT+3", for which
    // isSystemId is false. The canonical id is not used, so an alias stays as it was given.
    icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(id), canonical, isSystemId, status);
    return U_SUCCESS(status) && isSystemId && id != "Etc/Unknown";
}

// Null marks an unknown name, which validateRigDateTime() uses as its test, so a new format needs
// only a branch here. In ICU patterns MM is the month and mm the minute.
const char* datePattern(const std::string& dateFormat) {
    if (dateFormat == "european") {
        return "dd.MM.yyyy";
    }
    if (dateFormat == "day-first") {
        return "dd/MM/yyyy";
    }
    if (dateFormat == "month-first") {
        return "MM/dd/yyyy";
    }
    if (dateFormat == "iso") {
        return "yyyy-MM-dd";
    }
    return nullptr;
}

} // namespace

nlohmann::json defaultRigDateTime() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    std::string id = "UTC";
    if (zone) {
        icu::UnicodeString zoneId;
        zone->getID(zoneId);
        const std::string text = toUtf8(zoneId);
        // A host set to a bare offset has no system zone id and gets "UTC", so the result passes
        // validateRigDateTime().
        if (isSystemZone(text)) {
            id = text;
        }
    }
    return {{"timeZone", id}, {"dateFormat", "european"}, {"hourCycle", "24"}};
}

nlohmann::json rigTimeZones() {
    logZoneDataOnce();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> zones(
        icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, status));
    if (U_FAILURE(status) || !zones) {
        throw std::runtime_error("Unable to list time zones");
    }
    // The location zones leave out those tied to no place, so UTC is put in by hand.
    nlohmann::json list = nlohmann::json::array({"UTC"});
    // snext() returns null at the end and on failure alike, hence the status check after the loop.
    // The string belongs to the enumeration and is copied before the next call.
    while (const icu::UnicodeString* id = zones->snext(status)) {
        if (U_FAILURE(status)) {
            throw std::runtime_error("Unable to list time zones");
        }
        list.push_back(toUtf8(*id));
    }
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unable to list time zones");
    }
    return list;
}

void validateRigDateTime(const nlohmann::json& settings) {
    const auto isString = [&](const char* key) {
        const auto it = settings.find(key);
        return it != settings.end() && it->is_string();
    };
    // Three members in total and three required names present leave no room for a fourth. The
    // tests also come first because the const operator[] below needs its key to exist.
    if (!settings.is_object() || settings.size() != 3 || !isString("timeZone") || !isString("dateFormat") ||
        !isString("hourCycle")) {
        throw std::invalid_argument("Invalid date and time settings");
    }
    const std::string& timeZone = settings["timeZone"].get_ref<const std::string&>();
    // The length is tested first, so an overlong text is not passed to ICU.
    if (timeZone.size() > kMaxTimeZoneBytes || !isSystemZone(timeZone)) {
        throw std::invalid_argument("Invalid time zone");
    }
    if (datePattern(settings["dateFormat"].get_ref<const std::string&>()) == nullptr) {
        throw std::invalid_argument("Invalid date format");
    }
    const std::string& hourCycle = settings["hourCycle"].get_ref<const std::string&>();
    if (hourCycle != "12" && hourCycle != "24") {
        throw std::invalid_argument("Invalid hour cycle");
    }
}

nlohmann::json loadRigDateTime(SQLite::Database& database, const std::string& rigId) {
    SQLite::Statement query(database, "SELECT value FROM settings WHERE key=?");
    query.bind(1, settingsKey(rigId));
    if (!query.executeStep()) {
        return defaultRigDateTime();
    }
    // The arguments mean no callback, exceptions on and comments refused.
    return nlohmann::json::parse(query.getColumn(0).getString(), nullptr, true, false);
}

nlohmann::json loadRigDateTime(Rideduvez& store, const std::string& rigId) {
    StoreLock lock = store.lock();
    return loadRigDateTime(store.database(), rigId);
}

void saveRigDateTime(SQLite::Database& database, const std::string& rigId, const nlohmann::json& settings) {
    validateRigDateTime(settings);
    SQLite::Statement upsert(database,
                             "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
                             "value=excluded.value");
    upsert.bind(1, settingsKey(rigId));
    // Compact, with non-ASCII characters left unescaped; strict makes invalid UTF-8 throw instead
    // of being replaced.
    upsert.bind(2, settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    upsert.exec();
}

void saveRigDateTime(Rideduvez& store, const std::string& rigId, const nlohmann::json& settings) {
    StoreLock lock = store.lock();
    saveRigDateTime(store.database(), rigId, settings);
}

std::string formatRigTime(std::int64_t millisecondsSinceEpoch, const nlohmann::json& settings) {
    // Needed even for loaded settings, which come back unchecked; without it datePattern() could
    // give null below.
    validateRigDateTime(settings);
    const std::string& timeZone = settings["timeZone"].get_ref<const std::string&>();
    std::string pattern = datePattern(settings["dateFormat"].get_ref<const std::string&>());
    // "european" with "12" gives "dd.MM.yyyy, h:mm a".
    pattern += settings["hourCycle"].get_ref<const std::string&>() == "12" ? ", h:mm a" : ", HH:mm";

    UErrorCode status = U_ZERO_ERROR;
    // The fixed locale keeps the AM/PM text independent of the host's language.
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), icu::Locale("en_US"), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unable to format date");
    }
    // The formatter takes ownership of the zone.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    icu::UnicodeString text;
    // UDate also counts milliseconds since the epoch, so nothing is scaled: 0 with "UTC", "iso"
    // and "24" gives "1970-01-01, 00:00 (UTC)".
    format.format(static_cast<UDate>(millisecondsSinceEpoch), text);
    return toUtf8(text) + " (" + timeZone + ")";
}

} // namespace ks
