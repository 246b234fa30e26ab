/*
 * Reduces universe keys to one canonical form, so that different spellings of a protocol compare
 * equal. Building a key and turning a key into text both go through the same normalisation, so a
 * raw key and a rebuilt one give the same text. Duplicate removal, ordering and scope lookup all
 * work on that text.
 */
#include "sets/UniverseKeys.h"

#include <map>

#include <nlohmann/json.hpp>

#include "sets/JsonValues.h"

namespace ks::sets {

std::string normalizeProtocol(std::string_view protocol) {
    std::string upper(protocol);
    // Only ASCII letters change and no locale is involved: "sacn_e131" becomes "SACN_E131" here
    // and "SACN" below.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (upper == "ART-NET") {
        return "ARTNET";
    }
    if (upper == "SACN_E131") {
        return "SACN";
    }
    return upper;
}

nlohmann::json makeUniverseKey(std::string_view protocol, std::int64_t universeId) {
    nlohmann::json key(nlohmann::json::value_t::object);
    key["protocol"] = normalizeProtocol(protocol);
    key["universeId"] = universeId;
    return key;
}

std::string universeKeyString(const nlohmann::json& key) {
    return normalizeProtocol(json_values::textOr(key, "protocol", "")) + ":" +
           std::to_string(json_values::integerOr(key, "universeId", -1));
}

nlohmann::json normalizedUniverseKeys(const nlohmann::json& value) {
    nlohmann::json result = nlohmann::json::array();
    if (!value.is_array()) {
        return result;
    }
    std::map<std::string, nlohmann::json> byText;
    for (const nlohmann::json& element : value) {
        if (!element.is_object() || !element.contains("protocol") || !element.contains("universeId")) {
            continue;
        }
        nlohmann::json key = makeUniverseKey(json_values::textOr(element, "protocol", ""),
                                             json_values::integerOr(element, "universeId", -1));
        // The fallbacks "" and -1 fail this test too, so an unusable member drops its element.
        if (key["protocol"].get_ref<const std::string&>().empty() || key["universeId"].get<std::int64_t>() < 0) {
            continue;
        }
        std::string text = universeKeyString(key);
        // The first element with a given text wins. Order is textual, not numeric: "ARTNET:10"
        // comes before "ARTNET:2".
        byText.emplace(std::move(text), std::move(key));
    }
    for (auto& [text, key] : byText) {
        result.push_back(std::move(key));
    }
    return result;
}

bool intersectsScope(const nlohmann::json& keys, const UniverseScope& scope) {
    // Tested before the array check, so an empty scope matches even a value that is not an array.
    if (scope.empty()) {
        return true;
    }
    if (!keys.is_array()) {
        return false;
    }
    for (const nlohmann::json& key : keys) {
        if (scope.contains(universeKeyString(key))) {
            return true;
        }
    }
    return false;
}

} // namespace ks::sets
