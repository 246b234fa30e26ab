/*
 * Gives a heap-allocated JSON value the behaviour of a plain value: copying clones the whole tree,
 * moving hands over the pointer, and reading an empty holder yields one shared null. The special
 * members are defined here because they need the complete json type.
 */
#include "rest/JsonHolder.h"

#include <nlohmann/json.hpp>

namespace org::openapitools::server::helpers {

namespace {
const nlohmann::json& nullJson()
{
    // Built once on first use and const, so that no reader can change what other empty holders
    // show.
    static const nlohmann::json value;
    return value;
}
}  // namespace

JsonHolder::JsonHolder() noexcept = default;

JsonHolder::JsonHolder(const nlohmann::json& value) : m_value(std::make_unique<nlohmann::json>(value)) {}

JsonHolder::JsonHolder(const JsonHolder& other)
    : m_value(other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr)
{
}

JsonHolder::JsonHolder(JsonHolder&& other) noexcept = default;

JsonHolder& JsonHolder::operator=(const JsonHolder& other)
{
    if (this != &other) {
        m_value = other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr;
    }
    return *this;
}

JsonHolder& JsonHolder::operator=(JsonHolder&& other) noexcept = default;

JsonHolder::~JsonHolder() = default;

const nlohmann::json& JsonHolder::get() const
{
    return m_value ? *m_value : nullJson();
}

nlohmann::json& JsonHolder::mutableValue()
{
    if (!m_value) {
        m_value = std::make_unique<nlohmann::json>();
    }
    return *m_value;
}

void JsonHolder::set(const nlohmann::json& value)
{
    mutableValue() = value;
}

bool JsonHolder::operator==(const JsonHolder& other) const
{
    // Compares through get(), so an empty holder equals one that stores an explicit null.
    return get() == other.get();
}

}  // namespace org::openapitools::server::helpers
