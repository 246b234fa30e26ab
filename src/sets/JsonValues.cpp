/*
 * Reads single members out of JSON objects with a fallback, converts JSON numbers to 64-bit
 * integers without wrapping, and estimates how much memory a value holds. The lookups treat a
 * missing key, a null member and a non-object parent alike, and each then yields the fallback.
 * Whole numbers go through one checked conversion, which the integer lookup uses as well. The size
 * estimate walks a value with its own stack of pointers and counts string text through the string
 * overload.
 */
#include "sets/JsonValues.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks::sets::json_values {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    // An explicit null counts as absent, so textOr and integerOr give their fallback instead of
    // raising a type error on it.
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
        // Without this test 2^63 would turn into a negative number in the cast below.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::invalid_argument("A number in the Set is out of range.");
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        // Casting a double outside the int64 range is undefined behaviour, so the range is tested
        // before the cast. 5.5 is refused because trunc gives 5.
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

std::size_t heldBytes(const std::string& text) {
    // Beyond the in-place buffer of a short string, the text has a block of its own.
    constexpr std::size_t kInPlace = 15;
    // A capacity of 15 adds nothing to the string object, while a capacity of 20 adds 21 bytes:
    // the text and its terminator.
    return sizeof(std::string) + (text.capacity() > kInPlace ? text.capacity() + 1 : 0);
}

std::size_t heldBytes(const nlohmann::json& value) {
    // A node of the library's map: the tree links and colour beside the key and the value.
    constexpr std::size_t kMapNodeLinks = 32;
    std::size_t bytes = 0;
    std::vector<const nlohmann::json*> pending = {&value};
    while (!pending.empty()) {
        const nlohmann::json* current = pending.back();
        pending.pop_back();
        // Each visited value pays for its own node here, so the branches below add just what hangs
        // off it and must not count a child's node again.
        bytes += sizeof(nlohmann::json);
        switch (current->type()) {
        case nlohmann::json::value_t::object: {
            const auto& members = current->get_ref<const nlohmann::json::object_t&>();
            bytes += sizeof(nlohmann::json::object_t);
            for (const auto& [key, member] : members) {
                bytes += kMapNodeLinks + heldBytes(key);
                pending.push_back(&member);
            }
            break;
        }
        case nlohmann::json::value_t::array: {
            const auto& elements = current->get_ref<const nlohmann::json::array_t&>();
            // The elements' nodes are counted as they are visited; the spare slots here.
            bytes += sizeof(nlohmann::json::array_t) + (elements.capacity() - elements.size()) * sizeof(nlohmann::json);
            for (const nlohmann::json& element : elements) {
                pending.push_back(&element);
            }
            break;
        }
        case nlohmann::json::value_t::string:
            bytes += heldBytes(current->get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary:
            bytes += sizeof(nlohmann::json::binary_t) + current->get_binary().capacity();
            break;
        default:
            break;
        }
    }
    return bytes;
}

// Returns a reference, possibly to `fallback` itself, so a temporary passed as fallback is gone at
// the end of the caller's full expression.
const nlohmann::json& memberOr(const nlohmann::json& object, const char* key, const nlohmann::json& fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto found = object.find(key);
    return found != object.end() && !found->is_null() ? *found : fallback;
}

const nlohmann::json& emptyObject() {
    // Built once on first use and kept until the program ends, so references to it stay valid.
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

const nlohmann::json& emptyArray() {
    static const nlohmann::json empty = nlohmann::json::array();
    return empty;
}

} // namespace ks::sets::json_values
