/*
 * Holds the conversion rules that decide how a JSON member becomes a number or text. The json_read
 * functions are strict about kind: a wrong one throws the library's type_error, which stops the
 * record being read. jsonIntValue() is the tolerant counterpart and answers with its fallback
 * instead. Both sides share numberValue() for numbers; leadingInt() serves numeric strings and
 * stripLeadingZeros().
 */
#include "kaldor/KaldorJsonRead.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "foundation/NXLogging.h"
#include "kaldor/KaldorRecords.h"

namespace kaldor::json_read {

void requireObject(const json& j) {
    if (!j.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + j.type_name(), &j);
}

const json* member(const json& j, const char* key) {
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::int64_t> numberValue(const json& value) {
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
        return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
        const std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
        // Cut before the range check: 200.7 becomes 200 and -0.5 becomes 0.
        const double d = std::trunc(value.get<double>());
        // 2^63 as a double; anything at or beyond it (or not finite) is outside every field's range.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    default:
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                       &value);
    }
}

void warnOutOfRange(const char* key, const json& value, long long fallback) {
    NXLOG_WARNING().event("protocol.kaldor.http_get").kv("key", key).kv("value", value.dump()).kv("kept", fallback)
        .message("Kaldor JSON value out of range, keeping the default");
}

void readText(const json& j, const char* key, std::string& field, const std::string& fallback) {
    // find() on a non-object just finds nothing, so without this check a wrong document would pass
    // as a missing key.
    requireObject(j);
    const json* v = member(j, key);
    if (v == nullptr) {
        field = fallback;
        return;
    }
    if (!v->is_string())
        throw json::type_error::create(302, std::string("type must be string, but is ") + v->type_name(), v);
    field = v->get_ref<const std::string&>();
}

} // namespace kaldor::json_read

namespace kaldor {

namespace {

// strtol-style: leading white space and a sign, then decimal digits; nullopt without digits or beyond
// the 32-bit range.
std::optional<int> leadingInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but leaves it alone on success, so an old ERANGE would reject
    // a good number.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // Both range tests matter: where long has 64 bits, 3000000000 converts without ERANGE and only
    // the INT_MAX comparison refuses it.
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

int jsonIntValue(const nlohmann::json& j, const char* key, int fallback) {
    if (!j.is_object())
        return fallback;
    const auto it = j.find(key);
    if (it == j.end())
        return fallback;
    const nlohmann::json& v = *it;
    // is_number() is false for a boolean, so true gives the fallback here although numberValue()
    // would read it as 1.
    if (v.is_number()) {
        const std::optional<std::int64_t> n = json_read::numberValue(v);
        if (!n || *n < INT_MIN || *n > INT_MAX)
            return fallback;
        return static_cast<int>(*n);
    }
    // Text after the digits is ignored: "12 ms" gives 12, "ms" the fallback.
    if (v.is_string())
        return leadingInt(v.get_ref<const std::string&>()).value_or(fallback);
    return fallback; // null, boolean, object, array
}

// Rewrites each dot-separated segment as a plain decimal number and keeps a segment that doesn't
// start with one: "007.x.010" becomes "7.x.10". Base 10 is fixed, so the leading zero of "010"
// does not make it octal.
std::string stripLeadingZeros(std::string_view text) {
    if (text.empty())
        return {};
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t dot = text.find('.', start);
        const std::string segment(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        const std::optional<int> number = leadingInt(segment);
        out += number ? std::to_string(*number) : segment;
        out.push_back('.');
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // `out` can't be empty here: non-empty text runs the loop at least once, and each pass appends
    // a dot.
    out.pop_back(); // the dot after the last segment
    return out;
}

} // namespace kaldor
