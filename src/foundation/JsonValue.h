#pragma once
#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// One JSON value held out of line, so that a record in a widely included header can carry one while the
// header includes only json_fwd.hpp. A value type: copies are deep, and an empty or moved-from value
// reads as JSON null. It reads as `const nlohmann::json&` wherever one is expected and takes any value
// nlohmann::json is made from (code that does so includes nlohmann/json.hpp itself).
//
// Threads: none of its own; like nlohmann::json, one writer or any number of readers at a time.
class JsonValue {
public:
    JsonValue() noexcept;
    JsonValue(std::nullptr_t) noexcept;        // NOLINT(google-explicit-constructor): a value type
    JsonValue(const nlohmann::json& value);    // NOLINT(google-explicit-constructor)
    JsonValue(nlohmann::json&& value);         // NOLINT(google-explicit-constructor)
    // A number, a boolean or a text, as nlohmann::json holds it.
    template <class T>
        requires(std::is_arithmetic_v<std::remove_cvref_t<T>> || std::is_convertible_v<T, std::string_view>)
    JsonValue(T&& value) {  // NOLINT(google-explicit-constructor)
        assign(std::forward<T>(value));
    }
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    // A number, a text or anything else nlohmann::json is made from.
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue> &&
                 !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
    JsonValue& operator=(T&& value) {
        assign(std::forward<T>(value));
        return *this;
    }

    // The held value; JSON null when empty.
    const nlohmann::json& get() const;
    // Mutable access; an empty value becomes a held JSON null first.
    nlohmann::json& get();
    operator const nlohmann::json&() const { return get(); }  // NOLINT(google-explicit-constructor)
    const nlohmann::json& operator*() const { return get(); }
    const nlohmann::json* operator->() const { return &get(); }

    // Also json == JsonValue, through the rewritten form.
    friend bool operator==(const JsonValue& a, const nlohmann::json& b);
    // Only for two JsonValues (a template, so that a text or a number compares through the above).
    template <std::same_as<JsonValue> Other>
    friend bool operator==(const JsonValue& a, const Other& b) {
        return a == b.get();
    }
    // Compact JSON text, as nlohmann::json prints (test messages).
    friend std::ostream& operator<<(std::ostream& out, const JsonValue& value);

private:
    // `Json` stays a template parameter so that the body is checked only where the caller has the full
    // nlohmann::json.
    template <class T, class Json = nlohmann::json>
    void assign(T&& value) {
        set(Json(std::forward<T>(value)));
    }
    void set(nlohmann::json&& value);

    std::unique_ptr<nlohmann::json> value_;
};
