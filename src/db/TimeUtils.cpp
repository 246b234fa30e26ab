/*
 * Writes the current time as UTC text and reads such text back; fractions of a second are lost on
 * the way.
 */
#include "db/TimeUtils.h"

#include <array>
#include <ctime>
#include <stdexcept>

#include <time.h>

#include "foundation/NXSystemTimeInterface.h"

namespace TimeUtils {

std::string currentTimeStr() {
    const std::int64_t micros = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds();
    // Floor division, so that a time before 1970 still rounds down to its whole second.
    std::int64_t seconds = micros / 1'000'000;
    // For -1 microseconds the division gives 0 with remainder -1, so seconds becomes -1, one
    // second before the epoch.
    if (micros % 1'000'000 < 0) {
        --seconds;
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    std::array<char, 32> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer.data(), length);
}

std::chrono::sys_time<std::chrono::microseconds> timeStrToTimepoint(const std::string& text) {
    std::tm utc{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (end == nullptr) {
        throw std::runtime_error("Failed to parse datetime string");
    }
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t seconds = ::timegm(&utc);
    return std::chrono::sys_time<std::chrono::microseconds>(
        std::chrono::microseconds(static_cast<std::int64_t>(seconds) * 1'000'000));
}

} // namespace TimeUtils
