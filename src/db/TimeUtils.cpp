#include "db/TimeUtils.h"

#include <array>
#include <ctime>

#include "foundation/NXSystemTimeInterface.h"

namespace TimeUtils {

std::string currentTimeStr() {
    const std::int64_t micros = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds();
    // Floor division, so that a time before 1970 still rounds down to its whole second.
    std::int64_t seconds = micros / 1'000'000;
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

} // namespace TimeUtils
