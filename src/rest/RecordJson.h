#pragma once

// JSON conversions shared by the generated records; included by generated sources only. It needs
// nothing but json_fwd.hpp: every touch of a JSON value is behind a function compiled once in
// RecordJson.cpp, so that the sixty-odd record sources compile without the whole of nlohmann/json.
//
// Every reader lets the JSON library's exceptions through unchanged: a value of the wrong JSON type
// fails with type error 302 ("type must be number, but is string" and its siblings), exactly as the
// library's own conversions do. Numbers are range-checked: a JSON number that the member cannot hold
// (4294967297 for a 32-bit member, 2^63 for a 64-bit one, 1e300 for either) is refused with type
// error 302 instead of being narrowed, wrapped or cast with undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace org::openapitools::server::helpers {

using json = nlohmann::json;

[[noreturn]] void throwTypeMismatch(const char* expected, const json& value);

// ---------------------------------------------------------------------------------------------
// Validation, kept here so that generated sources need no stream headers.

// Appends "<path><text>" to msg, for example "Device.dmxUniverse" and ": must be ...;".
void report(std::stringstream& msg, const std::string& path, const char* text);
// Appends "<path>[<index>]<text>", for a rule on the elements of a list of numbers.
void reportElement(std::stringstream& msg, const std::string& path, std::size_t index, const char* text);
// Runs validate(msg) of a record on a fresh stream and throws ValidationException with the collected
// text when it fails.
void validateOrThrow(const void* record, bool (*validate)(const void* record, std::stringstream& msg));

// ---------------------------------------------------------------------------------------------
// Reading

// Locates `count` keys, given in ascending byte order, in j with one ordered walk of the object (its
// keys are in the same order): found[i] is the value of keys[i], or nullptr when the key is absent or
// j is not an object. Linear in the sizes of both, instead of one tree search per key.
void findKeys(const json& j, const std::string_view* keys, std::size_t count, const json** found);

// Value of a required key located by findKeys; when it was not found, the library's at() raises its
// own error: out_of_range 403 for a missing key, type_error 304 for a body that is not an object.
const json& requiredKey(const json& j, const json* found, const char* key);

void readValue(const json& value, std::string& out);
void readValue(const json& value, bool& out);
// Integer members take whole numbers in their range only: 7.0 reads as 7; 7.5, a boolean or a text is
// refused with type error 302, never cut or converted.
void readValue(const json& value, std::int32_t& out);
void readValue(const json& value, std::int64_t& out);
// Double members take any JSON number and refuse booleans.
void readValue(const json& value, double& out);
void readValue(const json& value, std::vector<std::string>& out);
void readValue(const json& value, std::vector<std::int32_t>& out);
void readValue(const json& value, std::vector<std::int64_t>& out);
void readValue(const json& value, std::vector<double>& out);
void readValue(const json& value, std::map<std::string, std::vector<std::string>>& out);
// std::vector<bool> is a proxy container; kept apart so that the overloads above stay exact.
void readBoolList(const json& value, std::vector<bool>& out);
// Maps of any JSON values (null included), only from an object.
void readJsonMap(const json& value, std::map<std::string, json>& out);

// The text of an enumeration value, or type error 302 for a non-string.
const std::string& enumText(const json& value);

// The number of elements of an array, or type error 302 for anything else; and one element.
std::size_t arrayLength(const json& value);
const json& arrayElement(const json& array, std::size_t index);

template <class Record>
void readRecordList(const json& value, std::vector<Record>& out)
{
    // Read aside: a list whose read fails stays as it was instead of holding half an element (an
    // optional list that is not empty is written even while unset).
    const std::size_t length = arrayLength(value);
    std::vector<Record> read;
    read.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        read.emplace_back();
        from_json(arrayElement(value, i), read.back());
    }
    out = std::move(read);
}

// ---------------------------------------------------------------------------------------------
// Writing. `object` is a JSON object made by makeObject. Keys are emplaced in ascending order with
// the end as hint, which is where the ordered object map puts them anyway, so each insert is
// constant time.

// Replaces whatever j held by an empty object and returns j.
json& makeObject(json& j);
void setText(json& j, const char* text);

void putValue(json& object, std::string_view key, const std::string& value);
void putValue(json& object, std::string_view key, bool value);
void putValue(json& object, std::string_view key, std::int32_t value);
void putValue(json& object, std::string_view key, std::int64_t value);
void putValue(json& object, std::string_view key, double value);
void putValue(json& object, std::string_view key, const std::vector<std::string>& value);
void putValue(json& object, std::string_view key, const std::vector<std::int32_t>& value);
void putValue(json& object, std::string_view key, const std::vector<std::int64_t>& value);
void putValue(json& object, std::string_view key, const std::vector<double>& value);
void putValue(json& object, std::string_view key, const std::map<std::string, std::vector<std::string>>& value);
void putBoolList(json& object, std::string_view key, const std::vector<bool>& value);
void putJsonMap(json& object, std::string_view key, const std::map<std::string, json>& value);

// Inserts key with a null value, or with an empty array of the given capacity, and returns it.
json& emplaceNull(json& object, std::string_view key);
json& emplaceArray(json& object, std::string_view key, std::size_t capacity);
// Appends a null element to an array made by emplaceArray and returns it.
json& appendNull(json& array);

template <class Record>
void putRecord(json& object, std::string_view key, const Record& value)
{
    to_json(emplaceNull(object, key), value);
}

template <class Record>
void putRecordList(json& object, std::string_view key, const std::vector<Record>& value)
{
    json& array = emplaceArray(object, key, value.size());
    for (const auto& element : value) {
        to_json(appendNull(array), element);
    }
}

// ---------------------------------------------------------------------------------------------
// Direct text. writeJsonText(out, record) appends exactly the text of to_json(record).dump() (compact,
// keys in ascending byte order, UTF-8 kept, the same number forms) without building the JSON tree,
// which costs several allocations per key. Text that needs escapes or is not well-formed UTF-8 goes
// through the library's own serializer, so escapes and the refusal of bad UTF-8 (type error 316)
// match.

void writeText(std::string& out, const std::string& value);
void writeNumber(std::string& out, std::int32_t value);
void writeNumber(std::string& out, std::int64_t value);
// Doubles as the library writes them: shortest round-trip form, "2.0" for integral values, null for
// NaN and infinities.
void writeNumber(std::string& out, double value);
void writeBool(std::string& out, bool value);
void writeJson(std::string& out, const json& value);
void writeList(std::string& out, const std::vector<std::string>& value);
void writeList(std::string& out, const std::vector<std::int32_t>& value);
void writeList(std::string& out, const std::vector<std::int64_t>& value);
void writeList(std::string& out, const std::vector<double>& value);
void writeList(std::string& out, const std::vector<bool>& value);
void writeMap(std::string& out, const std::map<std::string, std::vector<std::string>>& value);
void writeMap(std::string& out, const std::map<std::string, json>& value);

template <class Record>
void writeRecordList(std::string& out, const std::vector<Record>& value)
{
    out += '[';
    bool first = true;
    for (const auto& element : value) {
        if (!first) {
            out += ',';
        }
        first = false;
        writeJsonText(out, element);
    }
    out += ']';
}

}  // namespace org::openapitools::server::helpers
