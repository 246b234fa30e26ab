/*
 * Converts between members of the generated records and JSON by three routes: checked reads from a
 * JSON tree, building a tree, and appending JSON text straight to a string. A read starts with
 * findKeys, which locates a record's keys in one walk; requiredKey and the readValue overloads
 * then turn the found values into members or throw. Building starts with makeObject, after which
 * the put functions insert keys and count on ascending order for their speed. The text writers
 * leave strings that need escapes to the library's serializer, so that both output routes give the
 * same text.
 */
#include "rest/RecordJson.h"

#include <nlohmann/json.hpp>

#include "rest/ValidationException.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <tuple>
#include <utility>

namespace org::openapitools::server::helpers {

namespace {

using value_t = json::value_t;

// 7.5 for an integer member: refused, never cut to 7 (7.0 is a whole number and reads as 7).
[[noreturn]] void throwNotWhole(const json& value)
{
    throw json::type_error::create(302, "type must be a whole number, but is " + value.dump(), &value);
}

// `member` names the kind of member: 4294967297 with "32-bit integer" gives "number 4294967297 is
// out of range for a 32-bit integer member".
[[noreturn]] void throwOutOfRange(const char* member, const json& value)
{
    throw json::type_error::create(
        302, "number " + value.dump() + " is out of range for a " + member + " member", &value);
}

// Float bounds that keep the truncated value inside the member's range: the conversion of a float
// to an integer is defined only when the truncated value fits.
constexpr double kInt32FloatBelow = -2147483649.0;  // exclusive
// -2147483648.5 lies inside these bounds, since it truncates to the minimum; it passes the range
// check and is then refused as not whole.
constexpr double kInt32FloatAbove = 2147483648.0;   // exclusive
// No double lies between this value and -2^63 - 1, which itself rounds to this one, so an
// exclusive bound one lower, as for 32 bits, cannot be written.
constexpr double kInt64FloatFrom = -9223372036854775808.0;  // inclusive: exactly INT64_MIN
// INT64_MAX, 2^63 - 1, has no exact double and would round up to 2^63, so the bound is 2^63 itself
// and must be compared with a strict less-than.
constexpr double kInt64FloatAbove = 9223372036854775808.0;  // exclusive: 2^63

// get_ptr yields null when the type does not match, so this check has to come before the result is
// dereferenced.
void requireArray(const json& value)
{
    if (!value.is_array()) {
        throwTypeMismatch("array", value);
    }
}

// Picks the readValue overload for T, so errors of an element reach the caller unchanged: [1, 2.5]
// read as integers throws at the second element.
template <class T>
void readList(const json& value, std::vector<T>& out)
{
    requireArray(value);
    const auto& array = *value.get_ptr<const json::array_t*>();
    std::vector<T> read;  // aside, so that a failed read leaves the list as it was
    read.reserve(array.size());
    for (const auto& element : array) {
        T item{};
        readValue(element, item);
        read.push_back(std::move(item));
    }
    out = std::move(read);
}

// Every key is inserted with the end as hint: the generated writers emit keys in ascending order,
// so each insert is constant time. The key's length is known, so no strlen.
// The byte order of std::string's comparison; keys are short, so a loop beats a call of memcmp.
int compareKeys(std::string_view a, std::string_view b)
{
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        // Compared as unsigned, as std::string does: byte 0xC3 sorts after 'z'. A signed char
        // would put it first, and the walk in findKeys would fall out of step with the object's
        // order.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // When one key is a prefix of the other, the shorter comes first: "ab" against "abc" gives -1.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The value must already be an object; for any other type get_ptr returns null and the dereference
// is undefined.
json::object_t& objectOf(json& object)
{
    return *object.get_ptr<json::object_t*>();
}

// The key string and the JSON value are built in place in the map node; a value_t argument makes
// an empty value of that type. A key out of order still lands in its right place, at the price of
// a search. A key already present keeps its old value, and the returned iterator points at that
// one.
template <class Value>
json::object_t::iterator emplaceKey(json::object_t& object, std::string_view key, Value&& value)
{
    return object.emplace_hint(object.end(), std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<Value>(value)));
}

}  // namespace

void report(std::stringstream& msg, const std::string& path, const char* text)
{
    msg << path << text;
}

void reportElement(std::stringstream& msg, const std::string& path, std::size_t index, const char* text)
{
    msg << path << '[' << index << ']' << text;
}

// The untyped record pointer and plain function pointer let one compiled body serve all record
// types. Text that a successful validate left in the stream is dropped.
void validateOrThrow(const void* record, bool (*validate)(const void* record, std::stringstream& msg))
{
    std::stringstream msg;
    if (!validate(record, msg)) {
        throw ValidationException(msg.str());
    }
}

void throwTypeMismatch(const char* expected, const json& value)
{
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   &value);
}

void findKeys(const json& j, const std::string_view* keys, std::size_t count, const json** found)
{
    std::size_t k = 0;
    if (j.is_object()) {
        const auto& object = *j.get_ptr<const json::object_t*>();
        auto it = object.begin();
        // A merge of two sorted sequences. With object keys a, c and wanted keys b, c: a is
        // skipped, c is past b so found[0] is null, then c matches and found[1] points at its
        // value. Wanted keys out of order would be reported absent even when present.
        while (k < count && it != object.end()) {
            const int order = compareKeys(it->first, keys[k]);
            if (order < 0) {
                ++it;  // a key the record does not know
            } else if (order > 0) {
                found[k++] = nullptr;
            } else {
                found[k++] = &it->second;
                ++it;
            }
        }
    }
    // Keys beyond the object's last one, or all of them when j is not an object, are absent. This
    // leaves no entry of `found` unset, so callers need not clear it.
    for (; k < count; ++k) {
        found[k] = nullptr;
    }
}

json& emplaceNull(json& object, std::string_view key)
{
    // The reference stays valid while more keys are inserted, because map nodes do not move.
    return emplaceKey(objectOf(object), key, nullptr)->second;
}

json& emplaceArray(json& object, std::string_view key, std::size_t capacity)
{
    json& array = emplaceKey(objectOf(object), key, value_t::array)->second;
    // With the room reserved, appending up to `capacity` elements moves none of them, so
    // references from appendNull stay valid that long.
    array.get_ptr<json::array_t*>()->reserve(capacity);
    return array;
}

json& appendNull(json& array)
{
    return array.get_ptr<json::array_t*>()->emplace_back();
}

// Has to run before the first put, since objectOf needs j to hold an object.
json& makeObject(json& j)
{
    j = json(value_t::object);
    return j;
}

// The text is copied into a JSON string, so it must be NUL-terminated and not null.
void setText(json& j, const char* text)
{
    j = text;
}

// `out` is assigned only after the check, so a refused value leaves the member as it was; the
// number overloads keep the same rule.
void readValue(const json& value, std::string& out)
{
    if (!value.is_string()) {
        throwTypeMismatch("string", value);
    }
    out = *value.get_ptr<const json::string_t*>();
}

// Only JSON true and false are taken; the numbers 0 and 1 are refused.
void readValue(const json& value, bool& out)
{
    if (!value.is_boolean()) {
        throwTypeMismatch("boolean", value);
    }
    out = *value.get_ptr<const json::boolean_t*>();
}

// The parser stores negative whole numbers as signed, other whole numbers as unsigned, and
// anything with a fraction or exponent as float, hence three cases. 1e3 arrives as a float and
// reads as 1000.
void readValue(const json& value, std::int32_t& out)
{
    switch (value.type()) {
    case value_t::number_integer: {
        const auto number = *value.get_ptr<const json::number_integer_t*>();
        // Both bounds are tested because a value set from code, as putValue does, is stored as
        // signed even when it is positive.
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
            throwOutOfRange("32-bit integer", value);
        }
        out = static_cast<std::int32_t>(number);
        return;
    }
    case value_t::number_unsigned: {
        const auto number = *value.get_ptr<const json::number_unsigned_t*>();
        // An unsigned number can only be too large. Without the test 4294967297 would be narrowed
        // to 1.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            throwOutOfRange("32-bit integer", value);
        }
        out = static_cast<std::int32_t>(number);
        return;
    }
    case value_t::number_float: {
        const auto number = *value.get_ptr<const json::number_float_t*>();
        if (!(number > kInt32FloatBelow && number < kInt32FloatAbove)) {  // also refuses NaN
            throwOutOfRange("32-bit integer", value);
        }
        // Comes after the range test, so that the cast below is defined for whatever gets through.
        // -0.5 is in range but truncates to zero, which differs, and is refused.
        if (std::trunc(number) != number) {
            throwNotWhole(value);
        }
        out = static_cast<std::int32_t>(number);
        return;
    }
    default:
        throwTypeMismatch("number", value);
    }
}

void readValue(const json& value, std::int64_t& out)
{
    switch (value.type()) {
    case value_t::number_integer:
        // The stored type is already a signed 64-bit integer, so there is nothing to check.
        out = *value.get_ptr<const json::number_integer_t*>();
        return;
    case value_t::number_unsigned: {
        const auto number = *value.get_ptr<const json::number_unsigned_t*>();
        // 9223372036854775808 is parsed as unsigned and is one more than the maximum; a plain cast
        // would turn it negative.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throwOutOfRange("64-bit integer", value);
        }
        out = static_cast<std::int64_t>(number);
        return;
    }
    case value_t::number_float: {
        const auto number = *value.get_ptr<const json::number_float_t*>();
        if (!(number >= kInt64FloatFrom && number < kInt64FloatAbove)) {  // also refuses NaN
            throwOutOfRange("64-bit integer", value);
        }
        if (std::trunc(number) != number) {
            throwNotWhole(value);
        }
        out = static_cast<std::int64_t>(number);
        return;
    }
    default:
        throwTypeMismatch("number", value);
    }
}

// No range test is needed, as any 64-bit integer lies within a double's range, but integers beyond
// 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
void readValue(const json& value, double& out)
{
    switch (value.type()) {
    case value_t::number_integer:
        out = static_cast<double>(*value.get_ptr<const json::number_integer_t*>());
        return;
    case value_t::number_unsigned:
        out = static_cast<double>(*value.get_ptr<const json::number_unsigned_t*>());
        return;
    case value_t::number_float:
        out = *value.get_ptr<const json::number_float_t*>();
        return;
    default:
        throwTypeMismatch("number", value);
    }
}

void readValue(const json& value, std::vector<std::string>& out)
{
    readList(value, out);
}

void readValue(const json& value, std::vector<std::int32_t>& out)
{
    readList(value, out);
}

void readValue(const json& value, std::vector<std::int64_t>& out)
{
    readList(value, out);
}

void readValue(const json& value, std::vector<double>& out)
{
    readList(value, out);
}

void readBoolList(const json& value, std::vector<bool>& out)
{
    requireArray(value);
    // Collected aside as in readList, so that an element of the wrong type leaves `out` unchanged.
    std::vector<bool> read;
    for (const auto& element : *value.get_ptr<const json::array_t*>()) {
        bool item = false;
        readValue(element, item);
        read.push_back(item);
    }
    out = std::move(read);
}

void readValue(const json& value, std::map<std::string, std::vector<std::string>>& out)
{
    if (!value.is_object()) {
        throwTypeMismatch("object", value);
    }
    // Old entries go first, so the result has just the keys of `value`; an empty object gives an
    // empty map.
    out.clear();
    for (const auto& [key, element] : *value.get_ptr<const json::object_t*>()) {
        readValue(element, out[key]);
    }
}

void readJsonMap(const json& value, std::map<std::string, json>& out)
{
    if (!value.is_object()) {
        throwTypeMismatch("object", value);
    }
    const auto& object = *value.get_ptr<const json::object_t*>();
    // Values are copied as they are, whatever their type, so no element can be refused here.
    out = std::map<std::string, json>(object.begin(), object.end());
}

// The reference points into `value` and is valid only while that value lives and is not changed.
const std::string& enumText(const json& value)
{
    if (!value.is_string()) {
        throwTypeMismatch("string", value);
    }
    return *value.get_ptr<const json::string_t*>();
}

// `found` must be the findKeys result for this same key of j; at() is then reached only when it
// has a reason to throw.
const json& requiredKey(const json& j, const json* found, const char* key)
{
    return found != nullptr ? *found : j.at(key);
}

std::size_t arrayLength(const json& value)
{
    requireArray(value);
    return value.get_ptr<const json::array_t*>()->size();
}

// Checks neither type nor index. Call arrayLength first, which refuses non-arrays, and keep the
// index below its result.
const json& arrayElement(const json& array, std::size_t index)
{
    return (*array.get_ptr<const json::array_t*>())[index];
}

void putValue(json& target, std::string_view key, const std::string& value)
{
    auto& object = objectOf(target);
    emplaceKey(object, key, value);
}

// Pass text as a std::string: a char pointer converts to bool in preference to std::string, would
// land here and be written as true.
void putValue(json& target, std::string_view key, bool value)
{
    auto& object = objectOf(target);
    emplaceKey(object, key, value);
}

void putValue(json& target, std::string_view key, std::int32_t value)
{
    auto& object = objectOf(target);
    // Stored as signed even when not negative, while the parser would store the same number as
    // unsigned; the readers accept both.
    emplaceKey(object, key, static_cast<json::number_integer_t>(value));
}

void putValue(json& target, std::string_view key, std::int64_t value)
{
    auto& object = objectOf(target);
    emplaceKey(object, key, static_cast<json::number_integer_t>(value));
}

void putValue(json& target, std::string_view key, double value)
{
    auto& object = objectOf(target);
    // Stored as a float even when whole, so 2 is written as 2.0 and not as an integer.
    emplaceKey(object, key, static_cast<json::number_float_t>(value));
}

void putValue(json& target, std::string_view key, const std::vector<std::string>& value)
{
    auto& object = objectOf(target);
    // The empty array is inserted first and filled inside the object, so no finished list has to
    // be copied or moved in.
    auto& array = *emplaceKey(object, key, value_t::array)->second.get_ptr<json::array_t*>();
    array.reserve(value.size());
    for (const auto& element : value) {
        array.emplace_back(element);
    }
}

void putValue(json& target, std::string_view key, const std::vector<std::int32_t>& value)
{
    auto& object = objectOf(target);
    auto& array = *emplaceKey(object, key, value_t::array)->second.get_ptr<json::array_t*>();
    array.reserve(value.size());
    for (const auto element : value) {
        array.emplace_back(static_cast<json::number_integer_t>(element));
    }
}

void putValue(json& target, std::string_view key, const std::vector<std::int64_t>& value)
{
    auto& object = objectOf(target);
    auto& array = *emplaceKey(object, key, value_t::array)->second.get_ptr<json::array_t*>();
    array.reserve(value.size());
    for (const auto element : value) {
        array.emplace_back(static_cast<json::number_integer_t>(element));
    }
}

void putValue(json& target, std::string_view key, const std::vector<double>& value)
{
    auto& object = objectOf(target);
    auto& array = *emplaceKey(object, key, value_t::array)->second.get_ptr<json::array_t*>();
    array.reserve(value.size());
    for (const auto element : value) {
        array.emplace_back(static_cast<json::number_float_t>(element));
    }
}

void putBoolList(json& target, std::string_view key, const std::vector<bool>& value)
{
    auto& object = objectOf(target);
    auto& array = *emplaceKey(object, key, value_t::array)->second.get_ptr<json::array_t*>();
    array.reserve(value.size());
    // Takes each element as a plain bool rather than as the container's proxy, so that a JSON
    // boolean is stored.
    for (const bool element : value) {
        array.emplace_back(element);
    }
}

void putValue(json& target, std::string_view key, const std::map<std::string, std::vector<std::string>>& value)
{
    auto& object = objectOf(target);
    auto& map = *emplaceKey(object, key, value_t::object)->second.get_ptr<json::object_t*>();
    // The source map iterates in the same ascending order as the JSON object, so the end hint is
    // right for each entry.
    for (const auto& [entryKey, list] : value) {
        // Map keys are free text (NUL bytes included), so they are copied as strings, not as C strings.
        auto& array = *map.emplace_hint(map.end(), entryKey, value_t::array)->second.get_ptr<json::array_t*>();
        array.reserve(list.size());
        for (const auto& element : list) {
            array.emplace_back(element);
        }
    }
}

void putJsonMap(json& target, std::string_view key, const std::map<std::string, json>& value)
{
    auto& object = objectOf(target);
    // The range is already sorted, so the new object is built in linear time, with each value
    // copied in depth.
    emplaceKey(object, key, json::object_t(value.begin(), value.end()));
}

namespace {

template <class Integer>
void appendInteger(std::string& out, Integer value)
{
    // The longest 64-bit integer, -9223372036854775808, has 20 characters, so the buffer always
    // suffices and the error code needs no test. to_chars writes no terminating NUL, hence the
    // length from the pointers.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

// The comma goes before each element except the first, so an empty list gives [] and no comma
// trails. `write` appends one element.
template <class T, class Write>
void appendList(std::string& out, const std::vector<T>& value, Write write)
{
    out += '[';
    bool first = true;
    for (const auto& element : value) {
        if (!first) {
            out += ',';
        }
        first = false;
        write(out, element);
    }
    out += ']';
}

}  // namespace

namespace {

// Whether the library writes the text unchanged between quotes: well-formed UTF-8 (the Unicode
// standard's table of byte sequences, which is what the library's decoder accepts) with no control
// character, quotation mark or backslash, all of which it escapes.
bool writtenVerbatim(const std::string& value)
{
    // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and miss the
    // ranges below.
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* const end = p + value.size();
    // Tests the end before it reads, so a sequence cut off at the end of the text is refused
    // instead of read past. The callers join their checks with a short circuit, so a later byte is
    // looked at only once the one before it was accepted.
    const auto continuation = [&](const unsigned char* at, unsigned char low, unsigned char high) {
        return at < end && *at >= low && *at <= high;
    };
    while (p < end) {
        const unsigned char byte = *p;
        if (byte < 0x80) {
            // DEL, 0x7F, passes: the library's default output escapes control characters below
            // 0x20 only.
            if (byte < 0x20 || byte == '"' || byte == '\\') {
                return false;
            }
            ++p;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            // Lead bytes C0 and C1 could start only overlong forms of ASCII, so they are outside
            // this range and end in the final refusal. C3 A9 passes here as one two-byte
            // character.
            if (!continuation(p + 1, 0x80, 0xBF)) {
                return false;
            }
            p += 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            const unsigned char low = byte == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            const unsigned char high = byte == 0xED ? 0x9F : 0xBF;  // no surrogates
            if (!continuation(p + 1, low, high) || !continuation(p + 2, 0x80, 0xBF)) {
                return false;
            }
            p += 3;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            const unsigned char low = byte == 0xF0 ? 0x90 : 0x80;   // no overlong forms
            const unsigned char high = byte == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
            if (!continuation(p + 1, low, high) || !continuation(p + 2, 0x80, 0xBF) ||
                !continuation(p + 3, 0x80, 0xBF)) {
                return false;
            }
            p += 4;
        } else {
            // A continuation byte without a lead, C0, C1 or anything from F5 up cannot start a
            // character.
            return false;
        }
    }
    return true;
}

}  // namespace

void writeText(std::string& out, const std::string& value)
{
    // Text that passes the scan skips the temporary JSON value and string. Otherwise dump()
    // finishes before anything is appended, so when it throws on bad UTF-8 `out` is unchanged.
    if (!writtenVerbatim(value)) {
        // Escapes and the refusal of bad UTF-8: the library's serializer, byte for byte.
        out += json(value).dump();
        return;
    }
    out += '"';
    out += value;
    out += '"';
}

void writeNumber(std::string& out, std::int32_t value)
{
    appendInteger(out, value);
}

void writeNumber(std::string& out, std::int64_t value)
{
    appendInteger(out, value);
}

void writeNumber(std::string& out, double value)
{
    // Must come first, since the library's to_chars accepts finite values only.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buffer{};
    // std::to_chars would write 2.0 as 2 and so differ from dump(). This function belongs to the
    // library's internal namespace, so check it when the library is upgraded.
    const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void writeBool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

// dump() without arguments gives the compact form, which fits between the separators the other
// writers put out.
void writeJson(std::string& out, const json& value)
{
    out += value.dump();
}

void writeList(std::string& out, const std::vector<std::string>& value)
{
    appendList(out, value, [](std::string& text, const std::string& element) { writeText(text, element); });
}

void writeList(std::string& out, const std::vector<std::int32_t>& value)
{
    // The lambda fixes the element type; the bare name writeNumber is overloaded and could not be
    // deduced as an argument.
    appendList(out, value, [](std::string& text, std::int32_t element) { writeNumber(text, element); });
}

void writeList(std::string& out, const std::vector<std::int64_t>& value)
{
    appendList(out, value, [](std::string& text, std::int64_t element) { writeNumber(text, element); });
}

void writeList(std::string& out, const std::vector<double>& value)
{
    appendList(out, value, [](std::string& text, double element) { writeNumber(text, element); });
}

void writeList(std::string& out, const std::vector<bool>& value)
{
    appendList(out, value, [](std::string& text, bool element) { writeBool(text, element); });
}

void writeMap(std::string& out, const std::map<std::string, std::vector<std::string>>& value)
{
    out += '{';
    bool first = true;
    for (const auto& [key, list] : value) {
        if (!first) {
            out += ',';
        }
        first = false;
        // Keys need the same escapes as values, so they take the same path. The map's order is
        // ascending by bytes, as in the library's own output; an entry looks like "a":["x","y"].
        writeText(out, key);
        out += ':';
        writeList(out, list);
    }
    out += '}';
}

void writeMap(std::string& out, const std::map<std::string, json>& value)
{
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
        if (!first) {
            out += ',';
        }
        first = false;
        writeText(out, key);
        out += ':';
        // A null value is written as null; its key is not left out.
        writeJson(out, element);
    }
    out += '}';
}

}  // namespace org::openapitools::server::helpers
