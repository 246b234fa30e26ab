/*
 * Checks date and time settings from validation through storage to formatted text. Small helpers
 * build a settings object and turn a validation refusal into comparable text, so most tests are
 * tables of input and expected result. Storage tests go through a temporary store and also write
 * its rows directly, to show what loading does with values that saving would refuse. Formatting is
 * compared with fixed strings first and then with python3's zoneinfo around clock changes. Tests
 * that depend on the host's zone replace ICU's process-wide default and put it back afterwards.
 */
#include "db/RigDateTime.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "StoreTestSupport.h"
#include "support/Peers.h"

namespace {

using namespace dbtest;
using nlohmann::json;

json settings(const std::string& zone, const std::string& dateFormat = "european", const std::string& hourCycle = "24") {
    return {{"timeZone", zone}, {"dateFormat", dateFormat}, {"hourCycle", hourCycle}};
}

// Only std::invalid_argument is turned into text. An exception of another type escapes and fails
// the calling test, so the error type is checked along with the message.
std::string refusal(const json& value) {
    try {
        ks::validateRigDateTime(value);
        return "accepted";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Makes ICU's default zone `id` for the life of the object.
class DefaultZoneScope {
public:
    // The initializer list runs before the body, so the old default is cloned before it is
    // replaced. adoptDefault takes ownership of `zone`; the caller must not delete it.
    explicit DefaultZoneScope(icu::TimeZone* zone) : previous_(icu::TimeZone::createDefault()) {
        icu::TimeZone::adoptDefault(zone);
    }
    // release() hands the saved zone over to ICU. Passing get() instead would leave two owners and
    // delete the zone twice.
    ~DefaultZoneScope() { icu::TimeZone::adoptDefault(previous_.release()); }

private:
    std::unique_ptr<icu::TimeZone> previous_;
};

TEST(RigDateTime, ValidationRefusesInOrder) {
    const std::string hundredOne(101, 'A');
    json fourMembers = settings("UTC");
    fourMembers["extra"] = "x";
    json numericCycle = settings("UTC");
    numericCycle["hourCycle"] = 24;
    // The shape is checked first: exactly three members with the right names, all strings, so a
    // misspelt "hourcycle" is refused although the count is right. Then come zone, date format and
    // hour cycle. The row with "us" and "13" has two bad values and must name the date format,
    // which fixes that order. Matching is case-sensitive: "europe/berlin" and "ISO" are refused.
    const std::vector<std::pair<json, std::string>> cases = {
        {settings("UTC"), "accepted"},
        {settings("Europe/Berlin", "iso", "12"), "accepted"},
        {settings("US/Eastern"), "accepted"}, // an alias ICU knows as a system zone
        {fourMembers, "Invalid date and time settings"},
        {numericCycle, "Invalid date and time settings"},
        {json::array(), "Invalid date and time settings"},
        {{{"timeZone", "UTC"}, {"dateFormat", "iso"}}, "Invalid date and time settings"},
        {{{"timeZone", "UTC"}, {"dateFormat", "iso"}, {"hourcycle", "24"}}, "Invalid date and time settings"},
        {settings(hundredOne), "Invalid time zone"},
        {settings("Etc/Unknown"), "Invalid time zone"},
        {settings("GMT+03:00"), "Invalid time zone"},
        {settings("Mars/Olympus_Mons"), "Invalid time zone"},
        {settings(""), "Invalid time zone"},
        {settings("europe/berlin"), "Invalid time zone"},
        {settings("UTC", "ISO", "12"), "Invalid date format"},
        {settings("UTC", "us", "13"), "Invalid date format"},
        {settings("UTC", "iso", "12h"), "Invalid hour cycle"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(refusal(value), expected) << value.dump();
    }
}

TEST(RigDateTime, DefaultFollowsTheHostZoneWhenItIsASystemZone) {
    {
        DefaultZoneScope zone(icu::TimeZone::createTimeZone("US/Eastern"));
        EXPECT_EQ(ks::defaultRigDateTime(), settings("US/Eastern"));
    }
    {
        // GMT+03:00 is a custom zone that ICU builds from the offset, not a system zone.
        // Validation refuses it, so the default has to fall back to UTC or it could not be saved.
        DefaultZoneScope zone(icu::TimeZone::createTimeZone("GMT+03:00"));
        EXPECT_EQ(ks::defaultRigDateTime(), settings("UTC"));
    }
}

TEST(RigDateTime, ZoneListStartsWithUtcAndHoldsCanonicalLocations) {
    const json zones = ks::rigTimeZones();
    // ASSERT stops the test here when the list is short, before zones[0] is read.
    ASSERT_GT(zones.size(), 300u);
    EXPECT_EQ(zones[0], "UTC");
    const auto contains = [&](const char* id) { return std::find(zones.begin(), zones.end(), id) != zones.end(); };
    EXPECT_TRUE(contains("Europe/Berlin"));
    EXPECT_TRUE(contains("Australia/Sydney"));
    // The list is narrower than validation: the alias US/Eastern is accepted as a setting but not
    // offered. The loop below checks the other direction, that each offered zone can be saved.
    EXPECT_FALSE(contains("US/Eastern"));
    for (const json& zone : zones) {
        EXPECT_EQ(refusal(settings(zone)), "accepted") << zone;
    }
}

TEST(RigDateTime, LoadGivesTheDefaultUntilSaved) {
    StoreRoot root;
    auto store = root.open();
    // Counts the stored rows directly, since loading cannot tell a missing row from a stored
    // default. The lock ends with the lambda and is not held during the ks calls.
    const auto rowCount = [&] {
        StoreLock lock = store->lock();
        return store->database().execAndGet("SELECT count(*) FROM settings WHERE key = 'rig:r1:dateTime'").getInt();
    };
    EXPECT_EQ(ks::loadRigDateTime(*store, "r1"), ks::defaultRigDateTime());
    EXPECT_EQ(rowCount(), 0);

    EXPECT_THROW(ks::saveRigDateTime(*store, "r1", settings("Etc/Unknown")), std::invalid_argument);
    EXPECT_EQ(rowCount(), 0);

    ks::saveRigDateTime(*store, "r1", settings("US/Eastern", "month-first", "12"));
    {
        StoreLock lock = store->lock();
        // Marks the row in a column that saving should leave alone. If the next save deleted and
        // reinserted the row, 'kept' would be lost.
        store->database().exec("UPDATE settings SET description = 'kept' WHERE key = 'rig:r1:dateTime'");
    }
    ks::saveRigDateTime(*store, "r1", settings("Asia/Tokyo", "iso", "24"));
    EXPECT_EQ(ks::loadRigDateTime(*store, "r1"), settings("Asia/Tokyo", "iso", "24"));
    // The shell separates columns with '|'. The members come out in alphabetical order because
    // nlohmann's json keeps objects sorted by key.
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT description, value FROM settings WHERE key = 'rig:r1:dateTime'"),
              "kept|{\"dateFormat\":\"iso\",\"hourCycle\":\"24\",\"timeZone\":\"Asia/Tokyo\"}");

    // Stored JSON that is no valid settings comes back as it is; text that is no JSON is thrown.
    {
        StoreLock lock = store->lock();
        store->database().exec("UPDATE settings SET value = '{\"timeZone\":1}' WHERE key = 'rig:r1:dateTime'");
    }
    EXPECT_EQ(ks::loadRigDateTime(*store, "r1"), json({{"timeZone", 1}}));
    {
        StoreLock lock = store->lock();
        store->database().exec("UPDATE settings SET value = 'nope' WHERE key = 'rig:r1:dateTime'");
    }
    EXPECT_THROW(ks::loadRigDateTime(*store, "r1"), json::parse_error);
}

TEST(RigDateTime, FormatsWithThePatternOfTheSettings) {
    // 1711846800000 is 01:00 UTC on 31 March 2024, when Berlin jumps from 02:00 to 03:00; one
    // millisecond earlier still shows 01:59. For -1, dividing with truncation toward zero would
    // give minute 0 and 00:00 instead of 23:59 the day before.
    const std::vector<std::tuple<std::int64_t, json, std::string>> cases = {
        {0, settings("UTC", "iso", "24"), "1970-01-01, 00:00 (UTC)"},
        {0, settings("UTC", "european", "24"), "01.01.1970, 00:00 (UTC)"},
        {0, settings("UTC", "month-first", "12"), "01/01/1970, 12:00 AM (UTC)"},
        {0, settings("UTC", "day-first", "12"), "01/01/1970, 12:00 AM (UTC)"},
        // Seconds are never shown and never rounded up; times before 1970 round down.
        {59'999, settings("UTC", "iso", "24"), "1970-01-01, 00:00 (UTC)"},
        {-1, settings("UTC", "iso", "24"), "1969-12-31, 23:59 (UTC)"},
        {1711846800000, settings("Europe/Berlin", "european", "24"), "31.03.2024, 03:00 (Europe/Berlin)"},
        {1711846800000 - 1, settings("Europe/Berlin", "european", "24"), "31.03.2024, 01:59 (Europe/Berlin)"},
        {1718802000000, settings("US/Eastern", "month-first", "12"), "06/19/2024, 9:00 AM (US/Eastern)"},
        {1718841600000, settings("Asia/Tokyo", "day-first", "12"), "20/06/2024, 9:00 AM (Asia/Tokyo)"},
        {1718827200000, settings("Asia/Tokyo", "day-first", "12"), "20/06/2024, 5:00 AM (Asia/Tokyo)"},
        {1718856000000, settings("Asia/Tokyo", "day-first", "12"), "20/06/2024, 1:00 PM (Asia/Tokyo)"},
    };
    for (const auto& [time, value, expected] : cases) {
        EXPECT_EQ(ks::formatRigTime(time, value), expected) << time << " " << value.dump();
    }
    // Formatting refuses bad settings too, which matters because loading returns stored JSON
    // unvalidated.
    EXPECT_THROW(ks::formatRigTime(0, settings("UTC", "iso", "25")), std::invalid_argument);
}

// python3's zoneinfo (the system's tzdata) as the reference, for zones whose rules did not change after
// the zone data that ICU carries.
TEST(RigDateTime, MatchesZoneinfoAroundTheDaylightSavingChangesOf2024) {
    // Constructing a zone, not just importing the module, also detects a Python that has no zone
    // data.
    const auto python = runCommand("python3 -c 'import zoneinfo; zoneinfo.ZoneInfo(\"Europe/Berlin\")'");
    if (python.exitCode != 0) {
        const std::string reason = "python3 with zoneinfo is not available: " + python.output;
        KORV_NEEDS_PEER(reason);
    }
    // UTC seconds of the two changes each in Berlin, New York and Sydney. Every zone is tried at
    // every change; Tokyo and UTC stay constant.
    const std::vector<std::int64_t> changes = {1711846800, 1729990800, 1710054000,
                                               1730613600, 1712419200, 1728144000};
    const std::vector<std::int64_t> offsets = {-3601, -3600, -61, -1, 0, 60, 3599, 3600, 7200};
    const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Tokyo", "UTC"};

    TempDir dir;
    std::ostringstream input;
    std::vector<std::string> actual;
    for (const std::int64_t change : changes) {
        for (const std::int64_t offset : offsets) {
            // Negative offsets get 999 ms added to reach the end of their second: offset -1 at the
            // first change gives 1711846799999, the last millisecond before it. Rounding up would
            // land on the wrong side.
            const std::int64_t ms = (change + offset) * 1000 + (offset < 0 ? 999 : 0);
            for (const std::string& zone : zones) {
                for (const char* dateFormat : {"european", "day-first", "month-first", "iso"}) {
                    for (const char* hourCycle : {"12", "24"}) {
                        // The input line and the result are added together, because the comparison
                        // pairs them by position alone. No field may contain a space, as the
                        // script splits on whitespace.
                        input << ms << ' ' << zone << ' ' << dateFormat << ' ' << hourCycle << '\n';
                        actual.push_back(ks::formatRigTime(ms, settings(zone, dateFormat, hourCycle)));
                    }
                }
            }
        }
    }
    writeBytes(dir / "cases.txt", input.str());
    // The script adds whole milliseconds to an aware epoch, which avoids floating-point timestamps
    // and works before 1970. `hour % 12 or 12` turns hours 0 and 12 into 12.
    writeBytes(dir / "oracle.py", R"py(import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
dates = {"european": "%d.%m.%Y", "day-first": "%d/%m/%Y", "month-first": "%m/%d/%Y", "iso": "%Y-%m-%d"}
for line in open(sys.argv[1]):
    ms, zone, date_format, cycle = line.split()
    t = (datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(milliseconds=int(ms))).astimezone(ZoneInfo(zone))
    if cycle == "24":
        clock = t.strftime("%H:%M")
    else:
        clock = "%d:%02d %s" % (t.hour % 12 or 12, t.minute, "AM" if t.hour < 12 else "PM")
    print("%s, %s (%s)" % (t.strftime(dates[date_format]), clock, zone))
)py");
    const auto oracle = runCommand("python3 " + shellQuote((dir / "oracle.py").string()) + " " +
                                   shellQuote((dir / "cases.txt").string()));
    ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
    std::istringstream lines(oracle.output);
    std::string expected;
    std::size_t index = 0;
    while (std::getline(lines, expected)) {
        // Guards the index against surplus output lines; the check after the loop catches missing
        // ones.
        ASSERT_LT(index, actual.size());
        EXPECT_EQ(actual[index], expected) << "case " << index;
        ++index;
    }
    EXPECT_EQ(index, actual.size());
}

// ICU's zone data is older than the system's: Mexico City dropped daylight saving time in late 2022, after
// the data ICU carries. Recorded, not asserted: ICU's data decides.
TEST(RigDateTime, KnownDifferenceOfOlderZoneData) {
    // The time is 12:00 UTC. At UTC-6 that is 06:00; data that still has daylight saving time
    // gives 07:00.
    const std::string text = ks::formatRigTime(1688212800000, settings("America/Mexico_City", "iso", "24"));
    RecordProperty("mexico_city_2023_07_01_12_00_utc", text);
    // ICU functions do nothing when the status passed in already holds a failure, so it must start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    RecordProperty("icu_tzdata", icu::TimeZone::getTZDataVersion(status));
    std::cout << "America/Mexico_City at 2023-07-01 12:00 UTC: " << text << " (zoneinfo: 06:00)\n";
}

} // namespace
