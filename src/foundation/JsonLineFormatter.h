#pragma once
#include <string>

#include "foundation/LogRecord.h"

namespace NXLogging {

// The file sink's line for a record: a line built by LogBuilder unchanged, any other text wrapped in
// {"ts":…,"level":…,"fn":…,"message":…[,"session_id":…]}. Every result is one valid JSON object in
// UTF-8 followed by a line feed.
class JsonLineFormatter {
public:
    static std::string header() { return {}; }
    static std::string format(const LogRecord& record);
    // Appends the line to `out` (the sink reuses one buffer).
    static void formatInto(const LogRecord& record, std::string& out);
};

namespace detail {
// A compiler's full function signature reduced to the qualified name, without return type and
// parameters: "void net::Socket::send(int) const" gives "net::Socket::send". A null pointer gives "".
std::string qualifiedFunctionName(const char* signature);
} // namespace detail

} // namespace NXLogging
