/*
 * Turns the result code of a gateway exchange into words or a verdict, and compares the JSON a
 * write asked for with the JSON fetched afterwards. The comparison rests on one recursive function
 * that lets actual objects hold more keys than expected. The sparse-array functions skip blank
 * entries, pair the rest by position or by key value, and leave each pair to that recursion. No
 * state is kept between calls.
 */
#include "commands/KaldorCommandOutcomes.h"

#include <nlohmann/json.hpp>

#include "kaldor/HttpResult.h"

std::string httpResultToErrorMessage(kaldor::HttpResult result, const std::string& action) {
    const char* reason = nullptr;
    // Switching on the integer lets the default take every code not listed, so reason is set
    // whenever the final line is reached.
    switch (static_cast<int>(result)) {
    case 0: return "Success";
    case 1: reason = "Unable to reach the device"; break;
    case 2: reason = "Device response timeout"; break;
    case 3: reason = "Invalid response from device"; break;
    case 4: reason = "Endpoint not found (device may not support this feature)"; break;
    case 5: reason = "Authentication required"; break;
    case 6: reason = "Device internal error"; break;
    default: reason = "Unknown error"; break;
    }
    return action + " failed: " + reason;
}

CommandCheckResult verificationFetchFailureResult(kaldor::HttpResult result, const nlohmann::json& expected) {
    switch (static_cast<int>(result)) {
    case 1:
        return {CommandCheckStatus::PartialSuccess, expected, expected,
                "Update sent, but verification could not be completed because the device was temporarily "
                "unreachable"};
    case 2:
        return {CommandCheckStatus::PartialSuccess, expected, expected,
                "Update sent, but verification timed out while the device was applying changes"};
    default:
        return {CommandCheckStatus::Failure, nullptr, nullptr, httpResultToErrorMessage(result, "Verification")};
    }
}

namespace KaldorJsonMatcher {

namespace {

// An empty array or empty string does not count as blank and still has to match.
bool skippedEntry(const nlohmann::json& entry) { return entry.is_null() || (entry.is_object() && entry.empty()); }

}  // namespace

bool jsonMatchesExpected(const nlohmann::json& expected, const nlohmann::json& actual) {
    if (expected.is_null()) return true;
    if (expected.is_object()) {
        if (!actual.is_object()) return false;
        for (const auto& [key, value] : expected.items()) {
            // The key is looked up before the values are compared, because an expected null would
            // otherwise match a missing key.
            const auto it = actual.find(key);
            if (it == actual.end() || !jsonMatchesExpected(value, *it)) return false;
        }
        return true;
    }
    if (expected.is_array()) {
        if (!actual.is_array() || actual.size() != expected.size()) return false;
        for (size_t i = 0; i < expected.size(); ++i)
            if (!jsonMatchesExpected(expected[i], actual[i])) return false;
        return true;
    }
    return expected == actual;
}

// [null, {"a":1}] matches [{"a":5}, {"a":1}, {"a":9}]: position 0 is skipped and the third element
// is ignored. Arrays nested inside an entry need equal lengths again.
bool jsonMatchesExpectedSparseArrayPrefix(const nlohmann::json& expected, const nlohmann::json& actual) {
    if (!expected.is_array() || !actual.is_array() || expected.size() > actual.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i)
        if (!skippedEntry(expected[i]) && !jsonMatchesExpected(expected[i], actual[i])) return false;
    return true;
}

bool jsonMatchesExpectedSparseArrayByKey(const nlohmann::json& expected, const nlohmann::json& actual,
                                         const std::string& key) {
    if (!expected.is_array() || !actual.is_array()) return false;
    // Order and extra elements do not matter here, and two entries with the same key value may
    // match the same element.
    for (const auto& entry : expected)
        if (!skippedEntry(entry) && !jsonMatchesExpectedByKey(entry, actual, key)) return false;
    return true;
}

bool jsonMatchesExpectedByKey(const nlohmann::json& entry, const nlohmann::json& actual, const std::string& key) {
    if (!entry.is_object() || !actual.is_array()) return false;
    const auto wanted = entry.find(key);
    if (wanted == entry.end()) return false;
    for (const auto& element : actual) {
        if (!element.is_object()) continue;
        const auto it = element.find(key);
        // Returns at the first equal key even on a mismatch: {"id":2,"x":1} fails against
        // [{"id":2,"x":0}, {"id":2,"x":1}].
        if (it != element.end() && *it == *wanted) return jsonMatchesExpected(entry, element);
    }
    return false;
}

}  // namespace KaldorJsonMatcher
