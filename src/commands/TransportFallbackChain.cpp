/*
 * Two functions that call each other walk a list of transports: step submits one attempt, and
 * completion receives its verdict and may start the next. A refusal with no verdict is handled in
 * step, a verdict in completion, so each attempt leads to at most one successor. Both share one
 * heap-allocated state, and the callbacks keep it alive after the entry function has returned. The
 * request group is opened before the first step and closed where the chain ends.
 */
#include "commands/TransportFallbackChain.h"

#include <memory>
#include <optional>

#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"

namespace {

using NXLogging::LogLevel;

// Owned jointly by the callbacks handed to submit. The coordinator is held by reference and must
// outlive them. The vectors keep their size once built, so references to their elements stay valid
// through nested steps.
struct ChainState {
    ICommandCoordinator& coordinator;
    UuidStr deviceId;
    RequestId requestId;
    std::vector<TransportAttempt> attempts;
    TransportChainOptions options;
    // Per attempt: its verdict has been delivered, and what the completion road's own start of the next
    // attempt returned (when it started one).
    std::vector<bool> completed;
    // Empty means no successor was started; a held error means one was tried and could not start.
    std::vector<std::optional<CommandResult>> continuedWith;
};

void log(LogLevel level, const std::string& text) { NXLogging::logPlain(level, text); }

CommandResult step(const std::shared_ptr<ChainState>& state, size_t i);

void completion(const std::shared_ptr<ChainState>& state, size_t i, const CommandCheckResult& verdict) {
    ChainState& s = *state;
    const std::string& label = s.options.label;
    const std::string& name = s.attempts[i].name;
    // Set before anything else here, because this may run inside submit: step reads the mark as
    // soon as submit returns.
    s.completed[i] = true;
    log(LogLevel::info, label + " completion for device " + s.deviceId + ": transport=" + name +
                            " status=" + commandStatusName(verdict.status) + " message=" + verdict.message);
    if (s.options.onAttemptCompleted) s.options.onAttemptCompleted(name, verdict);
    if (s.options.shouldRetry(verdict) && i + 1 < s.attempts.size()) {
        log(LogLevel::warning, label + " fallback for device " + s.deviceId + ": from=" + name +
                                   " to=" + s.attempts[i + 1].name + " reason=" + verdict.message);
        CommandResult next = step(state, i + 1);
        if (!next) {
            log(LogLevel::warning, label + " fallback submission failed for device " + s.deviceId +
                                       ": transport=" + s.attempts[i + 1].name +
                                       " error=" + getErrorMessage(next.error()));
            s.coordinator.closeRequestGroup(s.requestId);
        }
        // Stored under the finished attempt's index, not the successor's, since the step that
        // submitted attempt i looks it up there.
        s.continuedWith[i] = std::move(next);
        return;
    }
    if (verdict.status != CommandCheckStatus::Success)
        log(LogLevel::warning, label + " did not succeed for device " + s.deviceId + ": finalTransport=" + name +
                                   " status=" + commandStatusName(verdict.status));
    s.coordinator.closeRequestGroup(s.requestId);
}

CommandResult step(const std::shared_ptr<ChainState>& state, size_t i) {
    ChainState& s = *state;
    const std::string& label = s.options.label;
    const std::string& name = s.attempts[i].name;
    log(LogLevel::info, label + " attempt for device " + s.deviceId + ": transport=" + name + " attempt=" +
                            std::to_string(i + 1) + "/" + std::to_string(s.attempts.size()));
    // The callback captures the shared pointer by value; a reference would dangle once the entry
    // function returns.
    CommandResult result = s.attempts[i].submit(
        s.requestId, [state, i](const CommandCheckResult& verdict) { completion(state, i, verdict); });
    if (result) return CommandSuccess(s.requestId);

    const CommandError error = result.error();
    log(LogLevel::warning, label + " attempt could not start for device " + s.deviceId + ": transport=" + name +
                               " error=" + getErrorMessage(error));
    if (s.completed[i]) {
        // The send failed inside the submission: the coordinator has already handed the Failure to
        // completion(i), which went on (or closed the group). Start nothing a second time; answer with
        // what the chain did next.
        if (s.continuedWith[i] && *s.continuedWith[i]) return CommandSuccess(s.requestId);
        // The caller gets this attempt's own error, even when a successor was tried and failed
        // with another one.
        return std::unexpected(error);
    }
    // No verdict arrived, so completion will not move the chain on; it has to happen here. With
    // two attempts, a refusal at i = 0 leads to step 1, and one at i = 1 ends the chain.
    if (s.options.shouldRetrySubmit(error) && i + 1 < s.attempts.size()) {
        log(LogLevel::warning, label + " immediate fallback for device " + s.deviceId + ": from=" + name +
                                   " to=" + s.attempts[i + 1].name + " reason=" + getErrorMessage(error));
        return step(state, i + 1);
    }
    s.coordinator.closeRequestGroup(s.requestId);
    return std::unexpected(error);
}

}  // namespace

// An unanswered Timeout gives true; a Failure with answered set gives false, as the request did
// reach the device.
bool defaultShouldRetryTransport(const CommandCheckResult& result) {
    if (result.answered) return false;
    return result.status == CommandCheckStatus::Failure || result.status == CommandCheckStatus::Timeout;
}

// Errors of the other variant alternatives, such as an RdmError, make get_if return null and so
// allow the next transport.
bool defaultShouldRetryTransportSubmit(const CommandError& error) {
    if (const auto* device = std::get_if<DeviceError>(&error))
        return device->kind != DeviceError::RequestPending && device->kind != DeviceError::ScheduleFailed &&
               device->kind != DeviceError::UpdateInProgress;
    return true;
}

std::string joinTransportAttempts(const std::vector<TransportAttempt>& attempts) {
    std::string text;
    for (const auto& attempt : attempts) {
        if (!text.empty()) text += ", ";
        text += attempt.name;
    }
    return text;
}

CommandResult runTransportFallbackChain(ICommandCoordinator& coordinator, const UuidStr& deviceId,
                                        const RequestId& requestId, std::vector<TransportAttempt> attempts,
                                        TransportChainOptions options) {
    const std::string label = options.label;
    if (attempts.empty()) {
        log(LogLevel::warning, label + " routing for device " + deviceId + ": no supported transport resolved");
        return std::unexpected(CommandError(DeviceError{DeviceError::Unsupported}));
    }
    // Calling an empty std::function throws, so both predicates are filled in before the options
    // move into the state; onAttemptCompleted may stay empty and is tested before its call.
    if (!options.shouldRetry) options.shouldRetry = defaultShouldRetryTransport;
    if (!options.shouldRetrySubmit) options.shouldRetrySubmit = defaultShouldRetryTransportSubmit;
    log(LogLevel::info, label + " routing for device " + deviceId + ": candidates=[" +
                            joinTransportAttempts(attempts) + "]");
    // Taken before the move below: braced initializers run left to right, so attempts is already
    // moved from when the two vectors are sized.
    const size_t count = attempts.size();
    const RequestId id = requestId.empty() ? StringFunctions::generateRandomId() : requestId;
    auto state = std::make_shared<ChainState>(ChainState{coordinator, deviceId, id, std::move(attempts),
                                                         std::move(options), std::vector<bool>(count, false),
                                                         std::vector<std::optional<CommandResult>>(count)});
    // Must precede the first step, which can run the whole chain and close the group before it
    // returns.
    coordinator.openRequestGroup(id);
    return step(state, 0);
}
