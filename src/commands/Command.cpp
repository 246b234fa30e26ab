/*
 * Maps command statuses to names, builds the common check verdicts, supplies the plain equality
 * matcher and reads the request id out of a successful submission, whichever form it takes.
 */
#include "commands/Command.h"

#include <nlohmann/json.hpp>

const char* commandStatusName(CommandCheckStatus status) noexcept {
    switch (status) {
    case CommandCheckStatus::KeepWaiting: return "KeepWaiting";
    case CommandCheckStatus::Success: return "Success";
    case CommandCheckStatus::PartialSuccess: return "PartialSuccess";
    case CommandCheckStatus::Failure: return "Failure";
    case CommandCheckStatus::Timeout: return "Timeout";
    }
    return "Unknown";
}

CommandCheckResult CommandCheckResult::success(nlohmann::json actual, std::string message) {
    return {CommandCheckStatus::Success, std::move(actual), nullptr, std::move(message)};
}

CommandCheckResult CommandCheckResult::failure(std::string message) {
    return {CommandCheckStatus::Failure, nullptr, nullptr, std::move(message)};
}

// The parameters come expected first, but the struct stores actual first, so the initializer swaps
// them. Both are JSON, so a wrong order would still compile.
CommandCheckResult CommandCheckResult::partial(nlohmann::json expected, nlohmann::json actual, std::string message) {
    return {CommandCheckStatus::PartialSuccess, std::move(actual), std::move(expected), std::move(message)};
}

CommandMatcher commandExactMatcher() {
    return [](const nlohmann::json& expected, const nlohmann::json& actual) {
        return CommandMatchResult{expected == actual, false, actual, {}};
    };
}

// The returned reference points into `success`, so it must not outlive the argument; copy the id
// when passing a temporary.
const RequestId& commandResultRequestId(const CommandSuccess& success) {
    if (const auto* partial = std::get_if<PartialSuccess>(&success)) return partial->requestId;
    return std::get<RequestId>(success);
}
