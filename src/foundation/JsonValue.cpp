/*
 * Implements a JSON value kept behind an owning pointer, where a null pointer stands for JSON
 * null. Const reads never allocate; mutable access and `set` create the held object on demand.
 */
#include "foundation/JsonValue.h"

#include <ostream>

#include <nlohmann/json.hpp>

namespace {

// One shared null that const reads of every empty value refer to, so its address says nothing
// about which value was read.
const nlohmann::json& nullJson() {
    static const nlohmann::json value;
    return value;
}

}  // namespace

JsonValue::JsonValue() noexcept = default;

JsonValue::JsonValue(std::nullptr_t) noexcept {}

JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}

JsonValue::JsonValue(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}

JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
    // Replaces the held object, so references obtained earlier from `get` on this value dangle
    // afterwards.
    if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

JsonValue::~JsonValue() = default;

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : nullJson(); }

nlohmann::json& JsonValue::get() {
    if (!value_) value_ = std::make_unique<nlohmann::json>();
    return *value_;
}

void JsonValue::set(nlohmann::json&& value) {
    // Assigns into the existing object, so references to it stay valid and see the new value.
    if (value_) *value_ = std::move(value);
    else value_ = std::make_unique<nlohmann::json>(std::move(value));
}

bool operator==(const JsonValue& a, const nlohmann::json& b) { return a.get() == b; }

std::ostream& operator<<(std::ostream& out, const JsonValue& value) { return out << value.get(); }
