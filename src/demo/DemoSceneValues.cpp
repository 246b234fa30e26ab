/*
 * Reads required values out of the scene's JSON, throwing a runtime_error that names the place and
 * key when one is missing or of the wrong kind, and adds small helpers for JSON text and
 * wall-clock time.
 */
#include "demo/DemoSceneValues.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/NXSystemTimeInterface.h"

namespace ks::demo {

using json = nlohmann::json;

namespace {

std::string sceneMessage(std::string_view where, std::string_view what, std::string_view key) {
    return "Demo venue scene " + std::string(where) + " " + std::string(what) + " " + std::string(key);
}

}  // namespace

// Returns a reference into `object`, which must outlive its use. A key holding JSON null counts as
// present.
const json& sceneMember(const json& object, std::string_view key, std::string_view where) {
    if (object.is_object()) {
        if (const auto it = object.find(key); it != object.end()) return *it;
    }
    throw std::runtime_error(sceneMessage(where, "has no", key));
}

const std::string& sceneText(const json& object, std::string_view key, std::string_view where) {
    if (object.is_object()) {
        if (const auto it = object.find(key); it != object.end() && it->is_string()) return it->get_ref<const std::string&>();
    }
    throw std::runtime_error(sceneMessage(where, "needs a text", key));
}

std::int64_t sceneInteger(const json& object, std::string_view key, std::string_view where) {
    if (object.is_object()) {
        if (const auto it = object.find(key); it != object.end()) {
            if (it->is_number_unsigned()) {
                // Unsigned values are tested first because is_number_integer() is true for them
                // too; one above INT64_MAX falls through to the throw instead of wrapping
                // negative.
                if (it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) return std::int64_t(it->get<std::uint64_t>());
            } else if (it->is_number_integer()) {
                return it->get<std::int64_t>();
            } else if (it->is_number_float()) {
                // Whole floats are accepted: 3.0 gives 3, while 3.5 and NaN fail the test and
                // reach the throw.
                const double number = it->get<double>();
                // 2^63 itself is out of range; every double below it converts exactly.
                if (number >= -9223372036854775808.0 && number < 9223372036854775808.0 && std::floor(number) == number)
                    return std::int64_t(number);
            }
        }
    }
    throw std::runtime_error(sceneMessage(where, "needs an integer", key));
}

std::string storedJson(const json& value) { return value.dump(); }

std::int64_t wallClockMs() {
    const std::int64_t micros = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds();
    // Rounds down on both sides of zero, where plain division would round negatives up: -1 µs
    // gives -1 ms, -1000 gives -1 and -1001 gives -2.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

}  // namespace ks::demo
