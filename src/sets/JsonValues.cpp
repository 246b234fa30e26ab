#include "sets/JsonValues.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ks::sets::json_values {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

} // namespace

std::string textOr(const nlohmann::json& object, const char* key, const std::string& fallback) {
    const nlohmann::json* value = member(object, key);
    return value ? value->get<std::string>() : fallback;
}

std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    const nlohmann::json* value = member(object, key);
    return value ? wholeNumber(*value) : fallback;
}

std::int64_t wholeNumber(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::invalid_argument("A number in the Set is out of range.");
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double above the int64 range; every double below it converts exactly.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            throw std::invalid_argument("A number in the Set is not a whole number in range.");
        }
        return static_cast<std::int64_t>(number);
    }
    return value.get<std::int64_t>();
}

} // namespace ks::sets::json_values
