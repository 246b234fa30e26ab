#pragma once
#include <functional>
#include <string>
#include <vector>

#include "commands/Command.h"

// Runs one device write over each transport in turn, until one succeeds or none is left. All attempts
// share one request id inside one request group of the coordinator, so clients see one request with
// one outcome. The chain never waits: it returns once the first attempt is submitted; later attempts
// start from the completion callbacks of the earlier ones (on the thread that ended them, with the tick
// lock and the coordinator's lock held).

struct TransportAttempt {
    std::string name;  // as shown in the log lines
    // Builds the command for this transport with the given request id and the given callback as its
    // onComplete, and submits it.
    std::function<CommandResult(const RequestId& requestId, std::function<void(const CommandCheckResult&)> completion)>
        submit;
};

struct TransportChainOptions {
    std::string label;  // prefix of every log line ("Identify", "IP config", …)
    std::function<bool(const CommandCheckResult&)> shouldRetry;     // empty: defaultShouldRetryTransport
    std::function<bool(const CommandError&)> shouldRetrySubmit;      // empty: defaultShouldRetryTransportSubmit
    std::function<void(const std::string& transport, const CommandCheckResult&)> onAttemptCompleted;
};

// Errors: DeviceError 0 when there is no attempt (nothing submitted, no group opened); otherwise the
// refusal of the last submission tried on the caller's road.
CommandResult runTransportFallbackChain(ICommandCoordinator& coordinator, const UuidStr& deviceId,
                                        const RequestId& requestId, std::vector<TransportAttempt> attempts,
                                        TransportChainOptions options);

// True exactly for Failure and Timeout of a write the device did not answer.
bool defaultShouldRetryTransport(const CommandCheckResult& result);
// False for DeviceError 5, 6 and 7 (pending, not schedulable, paused for a firmware update); true for
// every other error.
bool defaultShouldRetryTransportSubmit(const CommandError& error);
// The names separated by ", ".
std::string joinTransportAttempts(const std::vector<TransportAttempt>& attempts);
