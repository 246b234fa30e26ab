#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace org::openapitools::server::helpers {

// One free-form JSON value held by value inside a record, so that record headers need only
// json_fwd.hpp. An empty holder reads as JSON null; the value is allocated on first write.
class JsonHolder {
public:
    JsonHolder() noexcept;
    JsonHolder(const nlohmann::json& value);  // NOLINT(google-explicit-constructor): a value type
    JsonHolder(const JsonHolder& other);
    JsonHolder(JsonHolder&& other) noexcept;
    JsonHolder& operator=(const JsonHolder& other);
    JsonHolder& operator=(JsonHolder&& other) noexcept;
    ~JsonHolder();

    // The held value; JSON null when nothing was stored.
    const nlohmann::json& get() const;
    // Mutable access; allocates a null value first when the holder is empty.
    nlohmann::json& mutableValue();
    void set(const nlohmann::json& value);

    bool operator==(const JsonHolder& other) const;
    bool operator!=(const JsonHolder& other) const { return !(*this == other); }

private:
    std::unique_ptr<nlohmann::json> m_value;
};

}  // namespace org::openapitools::server::helpers
