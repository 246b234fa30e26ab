#pragma once
// Reading rules shared by the gateway record readers. Private to src/kaldor.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kaldor::json_read {

using json = nlohmann::json;

// Throws the library's type_error when `j` is not an object ("cannot use value() with …").
void requireObject(const json& j);

// The member `key`, or null when absent. Requires an object.
const json* member(const json& j, const char* key);

// A number member as a 64-bit value: boolean 0/1, integers as they are, fractions truncated toward zero
// (nullopt when beyond the 64-bit range). Throws type_error for null, strings, arrays and objects.
std::optional<std::int64_t> numberValue(const json& value);
// Same for an unsigned integer beyond INT64_MAX: reported as nullopt (out of every field's range).

// Logs that `key` held `value`, outside the field's range, and the field keeps `fallback`.
void warnOutOfRange(const char* key, const json& value, long long fallback);

// The numeric rule for a field of type T.
template <class T>
void readNumber(const json& j, const char* key, T& field, T fallback) {
    requireObject(j);
    const json* v = member(j, key);
    if (v == nullptr) {
        field = fallback;
        return;
    }
    const std::optional<std::int64_t> n = numberValue(*v);
    if (!n || *n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        *n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        warnOutOfRange(key, *v, static_cast<long long>(fallback));
        field = fallback;
        return;
    }
    field = static_cast<T>(*n);
}

// The text rule: absent gives `fallback`; a string its bytes; anything else throws type_error.
void readText(const json& j, const char* key, std::string& field, const std::string& fallback = {});

} // namespace kaldor::json_read
