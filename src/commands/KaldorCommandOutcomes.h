#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/Command.h"

namespace kaldor {
enum class HttpResult : int;
}

// How a gateway command ends: the words of a failed exchange, the verdict of a read-back that could not
// be fetched, and the rules that decide whether a fetched section holds what a write asked for. Pure
// functions of their arguments; any thread.

// "Success" for result 0, else the action followed by " failed: " and the reason of the result
// ("Unknown error" for a code outside the transport's set).
std::string httpResultToErrorMessage(kaldor::HttpResult result, const std::string& action);

// The write was accepted but its section could not be read again: an unreachable or slow gateway is a
// PartialSuccess carrying the expected value on both sides (it was probably applied); any other code
// is a Failure with the "Verification" message.
CommandCheckResult verificationFetchFailureResult(kaldor::HttpResult result, const nlohmann::json& expected);

// The first argument is always the expected (asked-for) side, the second the fetched one.
namespace KaldorJsonMatcher {

// Null matches anything; an object needs every one of its keys in an actual object, with matching
// values (extra actual keys are ignored; a key expected as null must still be present); an array needs
// an actual array of the same length, matched by position; anything else must equal the actual value
// (numbers by value whatever their representation, no tolerance).
bool jsonMatchesExpected(const nlohmann::json& expected, const nlohmann::json& actual);

// Both arrays, the actual one at least as long; entries that are null or an empty object are skipped,
// every other entry matches the actual entry at the same position.
bool jsonMatchesExpectedSparseArrayPrefix(const nlohmann::json& expected, const nlohmann::json& actual);

// Both arrays; every expected entry that is not null or an empty object finds its element by `key`.
bool jsonMatchesExpectedSparseArrayByKey(const nlohmann::json& expected, const nlohmann::json& actual,
                                         const std::string& key);

// The entry (an object holding `key`) matches the first object of the actual array whose value at `key`
// equals the entry's; only that first element is tried.
bool jsonMatchesExpectedByKey(const nlohmann::json& entry, const nlohmann::json& actual, const std::string& key);

}  // namespace KaldorJsonMatcher
