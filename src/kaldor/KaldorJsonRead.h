#pragma once
// Reading rules shared by the gateway record readers. Private to src/kaldor.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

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

// One field of a record's JSON page: its key, the member, the value a number reads as when it is missing
// or out of range (text: empty), and whether to_json writes it back.
template <class Record>
struct Field {
    using Member = std::variant<std::string Record::*, std::uint8_t Record::*, std::uint16_t Record::*,
                                std::int32_t Record::*>;
    const char* key;
    Member member;
    std::int64_t missing = 0;
    bool written = true;
};

// Reads the fields in the table's order with the text and numeric rules above.
template <class Record, std::size_t N>
void readFields(const json& j, Record& value, const Field<Record> (&fields)[N]) {
    for (const Field<Record>& field : fields) {
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(value.*member)>;
                if constexpr (std::is_same_v<T, std::string>)
                    readText(j, field.key, value.*member);
                else
                    readNumber<T>(j, field.key, value.*member, static_cast<T>(field.missing));
            },
            field.member);
    }
}

// A new object of the written fields.
template <class Record, std::size_t N>
void writeFields(json& j, const Record& value, const Field<Record> (&fields)[N]) {
    j = json::object();
    for (const Field<Record>& field : fields) {
        if (field.written) std::visit([&](auto member) { j[field.key] = value.*member; }, field.member);
    }
}

} // namespace kaldor::json_read
