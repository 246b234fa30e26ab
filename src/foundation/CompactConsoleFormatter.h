#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LogRecord.h"

namespace NXLogging {

// The console's short, human view of a record. A JSON line of LogBuilder is read back with plain
// substring searches (no JSON library, a handful of linear scans):
//
//   07:08:09.045  WARN   [protocol.llrp.device_found] [handle@137] could not add device data={ uid=7a70:1 }
//
// Any text that does not start with "{" is shown as it is, after time and level; control bytes of any
// text shown are escaped.
class CompactConsoleFormatter {
public:
    static std::string header() { return {}; }
    static std::string format(const LogRecord& record);

    // The string value of the first "key":" in `json` (nested objects included), with \n, \r and \t
    // decoded and any other escaped character taken as itself. Empty when absent or not JSON.
    static std::string extractJsonString(const std::string& json, const char* key);
    // The bare token after the first "key": up to "," or "}" (numbers, true/false).
    static std::string extractJsonToken(const std::string& json, const char* key);
    // The object after the first "key":{ by counting braces, both braces included.
    static std::string extractJsonObject(const std::string& json, const char* key);
    // The pairs of the "metadata" object in order; the walk stops at the first unexpected character.
    static std::vector<std::pair<std::string, std::string>> extractMetadataKV(const std::string& json);
    // "Foo::operator ()@12" gives "Foo@12", "run::<lambda_1>::<lambda_2>@7" gives "run@7".
    static std::string cleanFunctionName(const std::string& name);
    // Line feed, carriage return and tab as \n, \r and \t, every other control byte as \xNN, invalid
    // UTF-8 as U+FFFD: what a terminal shows as text.
    static std::string sanitizeSingleLine(const std::string& text);
    // The same, with line feeds kept when `keepLineFeeds` (a message of several lines, as a report writes).
    static std::string escapeControls(const std::string& text, bool keepLineFeeds);
    // The text, or its first maxLength bytes (never half a UTF-8 sequence) followed by "...".
    static std::string abbreviateForConsole(const std::string& text, std::size_t maxLength);
};

namespace detail {
// Local time of day HH:MM:SS.mmm.
std::string formatRecordTime(long seconds, int milliseconds);
} // namespace detail

} // namespace NXLogging
