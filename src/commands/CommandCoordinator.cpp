/*
 * Runs device writes from submission to verdict. A submitted command is checked, then either
 * started at once or queued behind its busy dispatch key; once sent it stays in the registry until
 * a reply, a tick, its deadline or completeById() ends it. Passes over the registry first report
 * the finished commands and only then remove them and release their keys, which starts the next
 * queued ones. Request groups count submitted against completed commands and are reported when
 * closed and complete. One mutex guards this state and stays held during call outs, which may
 * re-enter the coordinator, so commands are looked up again by id after each one.
 */
#include "commands/CommandCoordinator.h"

#include <cassert>
#include <exception>

#include "artnet/ArtNetPackets.h"
#include "devicemodel/TickMutex.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "rdm/RdmResponse.h"

namespace {

constexpr const char* kDefaultTimeoutMessage = "Command timed out";

CommandCheckResult timeoutVerdict(const Command& command) {
    return CommandCheckResult{CommandCheckStatus::Timeout, nullptr, nullptr,
                              command.timeoutMessage.empty() ? std::string(kDefaultTimeoutMessage)
                                                             : command.timeoutMessage};
}

NXLogging::LogContext commandContext(const Command& command) {
    NXLogging::LogContext context;
    context.requestId = command.requestId;
    context.event = command.operation;
    context.origin = command.operation;
    context.deviceId = command.deviceId;
    return context;
}

// The command's logging context while it starts and completes, when it names an operation.
class CommandLogScope {
public:
    explicit CommandLogScope(const Command& command) {
        if (!command.operation.empty()) scope_.emplace(commandContext(command));
    }

private:
    std::optional<NXLogging::ScopedContext> scope_;
};

// `error` must not be null: rethrowing is the way to reach the exception's type, and rethrowing a
// null pointer is undefined.
std::string exceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void logCallOutException(const Command& command, const char* what, const std::string& text) {
    NXLOG_ERROR()
        .deviceId(command.deviceId)
        .requestId(command.requestId)
        .commandId(command.commandId)
        .errorMessage(text)
        .kv("callOut", what)
        .message("Command call out threw");
}

}  // namespace

// Marks a pass over the registry; the outermost one frees what a re-entrant shutdown retired.
class PassScope {
public:
    // Passes nest when a call out re-enters, for example completeById() called from an observer
    // during tick(): the depth goes 1, 2, 1, 0. Retired registries are freed only at 0, because
    // the outer pass may still hold references to commands in them.
    PassScope(int& depth, std::vector<CommandRegistry>& retired) : depth_(depth), retired_(retired) { ++depth_; }
    ~PassScope() {
        if (--depth_ == 0) retired_.clear();
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    int& depth_;
    std::vector<CommandRegistry>& retired_;
};

// The time source gives monotonic microseconds; the factor 1000 turns them into the nanoseconds
// the steady deadlines use.
CommandCoordinator::CommandCoordinator(TickMutex* tickMutex)
    : CommandCoordinator(
          tickMutex, [] { return NXSystemTimeInterface::current().getCurrentTimeInMicroseconds(); },
          [] { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() * 1000; }) {}

CommandCoordinator::CommandCoordinator(TickMutex* tickMutex, SystemNow systemNow, SteadyNow steadyNow)
    : systemNow_(std::move(systemNow)), steadyNow_(std::move(steadyNow)), tickMutex_(tickMutex) {}

// Checks nothing without a tick mutex, and nothing in builds that define NDEBUG.
void CommandCoordinator::assertTickLockHeld() const {
    assert(!tickMutex_ || tickMutex_->isHeldByCurrentThread());
}

// A lone command closes its own group, so its request is reported as soon as it ends, unless
// openRequestGroup() is holding that group open.
CommandResult CommandCoordinator::submit(Command command) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    if (isShutDown_) return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
    return submitLocked(std::move(command), true);
}

// All commands get one request id, the first command's or a new one. Submission stops at the first
// refusal or failed send and returns that error, but commands accepted before it keep running. The
// group is closed at the end even if openRequestGroup() had opened it.
CommandResult CommandCoordinator::submitBatch(std::vector<Command> commands) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    if (isShutDown_) return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
    if (commands.empty()) return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
    const RequestId requestId =
        commands.front().requestId.empty() ? StringFunctions::generateRandomId() : commands.front().requestId;
    // Held open while the batch is submitted: a command that ends during its own start would
    // otherwise make completed equal submitted and report the request before the rest are in.
    requestGroups_[requestId].closed = false;
    CommandResult last = std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
    for (auto& command : commands) {
        command.requestId = requestId;
        last = submitLocked(std::move(command), false);
        if (!last) break;
    }
    // Also after a refusal: the commands already submitted are reported when they end; a group that
    // holds none is dropped.
    if (auto it = requestGroups_.find(requestId); it != requestGroups_.end()) {
        it->second.closed = true;
        finalizeRequestIfReadyLocked(requestId);
    }
    return last;
}

// The checks come before the group is counted, so a refused command never holds its request open.
// A refusal is told only through the return value; no observer hears of it.
CommandResult CommandCoordinator::submitLocked(Command command, bool closeGroup) {
    if (!command.send || !command.completion)
        return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
    if (command.requestId.empty()) command.requestId = StringFunctions::generateRandomId();
    if (command.commandId.empty()) command.commandId = StringFunctions::generateRandomId();
    // Ids of queued and starting commands count as taken too, since lookups and the removal of
    // finished commands go by id.
    if (hasActiveCommandIdLocked(command.commandId)) {
        NXLOG_WARNING()
            .deviceId(command.deviceId)
            .requestId(command.requestId)
            .kv("commandId", command.commandId)
            .message("Rejecting duplicate active command id");
        return std::unexpected(CommandError(DeviceError{DeviceError::RequestPending}));
    }
    DispatchQueue* queue = nullptr;
    if (command.dispatchKey && busyDispatchKeys_.contains(*command.dispatchKey)) {
        // Creates the queue on first use. If the device limit below then refuses the command, the
        // empty queue is erased by the next tick's expiry.
        queue = &queuedByDispatchKey_[*command.dispatchKey];
        if (queue->commands.size() >= kQueuedCommandsPerKeyLimit) {
            // One warning per full queue, not one per refused command; takeQueuedLocked() enables
            // it again when it makes room.
            if (!queue->refusalLogged) {
                queue->refusalLogged = true;
                NXLOG_WARNING()
                    .deviceId(command.deviceId)
                    .requestId(command.requestId)
                    .kv("dispatchKey", *command.dispatchKey)
                    .kv("queueDepth", queue->commands.size())
                    .message("Refusing commands: dispatch key queue full");
            }
            return std::unexpected(CommandError(DeviceError{DeviceError::RequestPending}));
        }
    }
    if (!command.deviceId.empty()) {
        auto load = deviceLoads_.find(command.deviceId);
        // The limit covers queued and active commands of the device together. Commands without a
        // device id are not counted.
        if (load != deviceLoads_.end() && load->second.commands >= kCommandsPerDeviceLimit) {
            if (!load->second.refusalLogged) {
                load->second.refusalLogged = true;
                NXLOG_WARNING()
                    .deviceId(command.deviceId)
                    .requestId(command.requestId)
                    .kv("commands", load->second.commands)
                    .message("Refusing commands: too many commands for the device");
            }
            return std::unexpected(CommandError(DeviceError{DeviceError::RequestPending}));
        }
        // Every accepted command is counted once here and given back once in
        // finalizeCommandLocked(), whether it was sent, failed to send or timed out in the queue.
        deviceLoads_[command.deviceId].commands += 1;
    }
    auto [group, created] = requestGroups_.try_emplace(command.requestId);
    group->second.submitted += 1;
    // A group that is new or already closed takes the caller's choice, while one that is open
    // stays open. So submit() inside an openRequestGroup() bracket does not close the group early.
    if (created || group->second.closed) group->second.closed = closeGroup;

    if (queue) {
        NXLOG_DEBUG()
            .deviceId(command.deviceId)
            .requestId(command.requestId)
            .kv("dispatchKey", *command.dispatchKey)
            .kv("queueDepth", queue->commands.size())
            .message("Command queued: dispatch key busy");
        // Until it starts, the time fields say when it was queued and when its wait ends.
        stampPeriod(command, kQueuedCommandWaitLimitMs);
        // Copied now because the command is moved into the queue before the return.
        RequestId requestId = command.requestId;
        unregisteredIds_.emplace(command.commandId, CommandPhase::Queued);
        notifyQueuedLocked(command);
        queue->commands.push_back(std::move(command));
        return CommandSuccess(std::move(requestId));
    }
    return startCommandLocked(std::move(command));
}

bool CommandCoordinator::hasActiveCommandIdLocked(const std::string& commandId) const {
    return registry_.contains(commandId) || unregisteredIds_.contains(commandId);
}

// An exception from the policy becomes a failure verdict, which is final: a command whose policy
// throws is ended instead of being asked again on every tick.
template <class Ask>
std::optional<CommandCheckResult> CommandCoordinator::askPolicyLocked(Command& command, const char* what, Ask&& ask) {
    try {
        return ask(*command.completion);
    } catch (...) {
        const std::string text = exceptionText(std::current_exception());
        logCallOutException(command, what, text);
        return CommandCheckResult::failure(text);
    }
}

// Sets both clocks from one length in milliseconds: 500 ms adds 500,000 µs to the wall clock
// deadline and 500,000,000 ns to the steady one. It serves the queue wait first and is called
// again at the start, so time spent waiting does not shorten the command's own timeout.
void CommandCoordinator::stampPeriod(Command& command, int64_t lengthMs) {
    command.startedAt = systemNow_();
    command.deadline = command.startedAt + lengthMs * 1000;
    command.startedAtSteady = steadyNow_();
    command.deadlineSteady = command.startedAtSteady + lengthMs * 1'000'000;
}

void CommandCoordinator::notifyQueuedLocked(const Command& command) {
    for (ICommandObserver* observer : observers_) {
        try {
            observer->onQueued(command);
        } catch (...) {
            logCallOutException(command, "onQueued", exceptionText(std::current_exception()));
        }
    }
}

void CommandCoordinator::notifyStartedLocked(const Command& command) {
    for (ICommandObserver* observer : observers_) {
        try {
            observer->onStarted(command);
        } catch (...) {
            logCallOutException(command, "onStarted", exceptionText(std::current_exception()));
        }
    }
}

// Runs the start in a fixed order: take the key, stamp the times, tell the observers, send,
// afterSend, onStart, and only then the registry. A command that ends on the way never enters the
// registry, so this method finalizes it and releases its key itself.
CommandResult CommandCoordinator::startCommandLocked(Command command) {
    // Taken before any call out, so a command submitted on the same key from onStarted or send
    // queues behind this one.
    if (command.dispatchKey) busyDispatchKeys_.insert(*command.dispatchKey);
    stampPeriod(command, command.timeout);
    // Its id stays taken while the call outs below run, until it is in the registry or has ended.
    const std::string commandId = command.commandId;
    unregisteredIds_.insert_or_assign(commandId, CommandPhase::Starting);
    struct StartingIdRelease {
        std::unordered_map<std::string, CommandPhase>& ids;
        const std::string& id;
        ~StartingIdRelease() {
            // Erased only while still marked Starting: a shutdown from a call out may have cleared
            // the entry, and an entry in another phase is not this start's to remove. On the
            // normal path this runs after registry_.add(), so the id is never free in between.
            if (auto it = ids.find(id); it != ids.end() && it->second == CommandPhase::Starting) ids.erase(it);
        }
    } startingIdRelease{unregisteredIds_, commandId};
    notifyStartedLocked(command);

    CommandLogScope scope(command);
    std::expected<void, CommandError> sent;
    try {
        sent = command.send();
    } catch (...) {
        logCallOutException(command, "send", exceptionText(std::current_exception()));
        sent = std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
    }
    RequestId requestId = command.requestId;
    // Unlike a refusal, a failed send is told to the observers as a start and a completion, and is
    // returned to the caller as an error as well.
    if (!sent) {
        const std::string message = getErrorMessage(sent.error());
        NXLOG_ERROR()
            .deviceId(command.deviceId)
            .requestId(command.requestId)
            .errorMessage(message)
            .message("Command send failed");
        const auto key = command.dispatchKey;
        // Finalized before the key is released, so this command's completion is reported before
        // the next one on the key starts.
        finalizeCommandLocked(command, CommandCheckResult::failure(message));
        if (key) releaseDispatchKeyLocked(*key);
        return std::unexpected(sent.error());
    }

    std::optional<CommandCheckResult> verdict;
    if (command.afterSend) {
        try {
            command.afterSend(command);
        } catch (...) {
            const std::string text = exceptionText(std::current_exception());
            logCallOutException(command, "afterSend", text);
            verdict = CommandCheckResult::failure(text);
        }
    }
    // Not asked when afterSend threw: that failure is already the verdict.
    if (!verdict) verdict = askPolicyLocked(command, "onStart", [](CommandCompletionPolicy& p) { return p.onStart(); });
    // The policy may decide at once. The submission still counts as a success, since the send went
    // through; the verdict reaches the observers and onComplete.
    if (verdict && verdict->isFinal()) {
        const auto key = command.dispatchKey;
        finalizeCommandLocked(command, *verdict);
        if (key) releaseDispatchKeyLocked(*key);
        return CommandSuccess(std::move(requestId));
    }
    registry_.add(std::move(command));
    return CommandSuccess(std::move(requestId));
}

// Reports the end in order: observers, the command's own onComplete, then the request group, so
// onRequestCompleted follows the last command's onCompleted. It does not remove the command or
// release its key; the caller does both afterwards, as the command must outlive these call outs.
void CommandCoordinator::finalizeCommandLocked(Command& command, const CommandCheckResult& verdict) {
    // Its place is free before the call outs run: one that submits the device's next command is not
    // refused because of this one.
    if (auto load = deviceLoads_.find(command.deviceId); load != deviceLoads_.end()) {
        // The entry goes at zero, so the map holds only devices with commands. Above zero,
        // dropping below the limit enables the refusal warning again.
        if (--load->second.commands == 0) deviceLoads_.erase(load);
        else if (load->second.commands < kCommandsPerDeviceLimit) load->second.refusalLogged = false;
    }
    {
        CommandLogScope scope(command);
        for (ICommandObserver* observer : observers_) {
            try {
                observer->onCompleted(command, verdict);
            } catch (...) {
                logCallOutException(command, "onCompleted", exceptionText(std::current_exception()));
            }
        }
        if (command.onComplete) {
            try {
                command.onComplete(verdict);
            } catch (...) {
                logCallOutException(command, "onComplete", exceptionText(std::current_exception()));
            }
        }
    }
    onCommandCompletedForRequestLocked(command, verdict);
}

void CommandCoordinator::onCommandCompletedForRequestLocked(const Command& command, const CommandCheckResult& verdict) {
    auto it = requestGroups_.find(command.requestId);
    // The group can be gone when a call out has shut the coordinator down; there is then nothing
    // left to report.
    if (it == requestGroups_.end()) return;
    auto& state = it->second;
    state.completed += 1;
    switch (verdict.status) {
    case CommandCheckStatus::Success: state.succeeded += 1; break;
    case CommandCheckStatus::PartialSuccess: state.partial += 1; break;
    case CommandCheckStatus::Failure: state.failed += 1; break;
    case CommandCheckStatus::Timeout: state.timedOut += 1; break;
    default: break;
    }
    // Keeps the first failure or timeout text in order of completion. Messages of partial
    // successes are not collected, so they do not appear in the request's result.
    if ((verdict.status == CommandCheckStatus::Failure || verdict.status == CommandCheckStatus::Timeout) &&
        state.firstErrorMessage.empty() && !verdict.message.empty())
        state.firstErrorMessage = verdict.message;
    state.lastStatus = verdict.status;
    finalizeRequestIfReadyLocked(command.requestId);
}

// Called both when a group is closed and when one of its commands ends, because either may come
// last. It reports only when the group is closed and every submitted command has completed.
void CommandCoordinator::finalizeRequestIfReadyLocked(const RequestId& requestId) {
    auto it = requestGroups_.find(requestId);
    if (it == requestGroups_.end() || !it->second.closed) return;
    if (it->second.submitted == 0) {
        // Closed with nothing in it (every submission was refused): nothing to report, nothing to keep.
        requestGroups_.erase(it);
        return;
    }
    if (it->second.completed < it->second.submitted) return;
    const RequestCompletionResult result = buildRequestCompletionResult(requestId, it->second);
    // Erased before the observers hear of it, so that a re-entrant close cannot report it twice.
    requestGroups_.erase(it);
    for (ICommandObserver* observer : observers_) {
        try {
            observer->onRequestCompleted(result);
        } catch (...) {
            NXLOG_ERROR()
                .requestId(result.requestId)
                .errorMessage(exceptionText(std::current_exception()))
                .kv("callOut", "onRequestCompleted")
                .message("Command call out threw");
        }
    }
}

// The order of the tests matters, as each relies on the cases before it being gone. One timeout
// followed by a success is Succeeded; a success followed by a timeout is PartiallySucceeded with
// the timeout's message; two timeouts are TimedOut; a failure and a timeout are Failed.
RequestCompletionResult CommandCoordinator::buildRequestCompletionResult(const RequestId& requestId,
                                                                         const RequestAggregateState& s) {
    auto orDefault = [&](const char* fallback) {
        return s.firstErrorMessage.empty() ? std::string(fallback) : s.firstErrorMessage;
    };
    using R = RequestCompletionResult;
    if (s.failed == 0 && s.timedOut == 0 && s.partial == 0)
        return {requestId, R::Succeeded, "Request completed successfully"};
    if (s.failed == 0 && s.timedOut > 0 && s.succeeded == 0 && s.partial == 0)
        return {requestId, R::TimedOut, orDefault("Request timed out")};
    // Timeouts and successes only: a success only when a success was the last word (a fall-back chain
    // whose later transport made it); a timeout after a success left the change half done.
    if (s.failed == 0 && s.partial == 0 && s.succeeded > 0 && s.lastStatus == CommandCheckStatus::Success)
        return {requestId, R::Succeeded, "Request completed successfully"};
    // Something worked and something did not. This also takes the success-then-timeout case that
    // the test on the last status let through.
    if (s.succeeded + s.partial > 0 && s.failed + s.timedOut > 0)
        return {requestId, R::PartiallySucceeded, orDefault("Request partially succeeded")};
    if (s.partial > 0 && s.failed == 0 && s.timedOut == 0)
        return {requestId, R::PartiallySucceeded, "Request partially succeeded"};
    // What remains has at least one failure and no success of either kind, with or without
    // timeouts.
    return {requestId, R::Failed, orDefault("Request failed")};
}

// Asks the policy of each candidate about one reply; a single reply may end several commands.
// Finished commands stay in the registry until finishPassLocked(), so their references hold
// through the call outs.
void CommandCoordinator::offerReplyLocked(const std::vector<Command*>& candidates,
                                    const std::function<std::optional<CommandCheckResult>(CommandCompletionPolicy&)>& ask,
                                    const char* what) {
    // Ids, not pointers: a call out may end (and remove) a later candidate.
    PassScope pass(passDepth_, retired_);
    std::vector<std::string> ids;
    ids.reserve(candidates.size());
    for (Command* command : candidates) ids.push_back(command->commandId);
    std::vector<Finished> finished;
    for (const auto& id : ids) {
        Command* command = registry_.findByCommandId(id);
        if (!command || isFinalizingLocked(id)) continue;
        auto verdict = askPolicyLocked(*command, what, ask);
        if (!verdict || !verdict->isFinal()) continue;
        // Marked before the call outs run: a nested tick, reply or completeById() then skips this
        // command instead of reporting it twice.
        finalizing_.insert(id);
        finished.push_back({id, command->dispatchKey});
        finalizeCommandLocked(*command, *verdict);
    }
    finishPassLocked(finished);
}

void CommandCoordinator::onArtPollReply(const ArtPollReplyMembers& reply) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    offerReplyLocked(registry_.getArtNetCandidates(reply),
               [&](CommandCompletionPolicy& p) { return p.onArtPollReply(reply); }, "onArtPollReply");
}

// The source address only selects the candidates; the policy sees the reply alone.
void CommandCoordinator::onArtIpProgReply(const ArtIpProgReplyMembers& reply, const IPv4& source) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    offerReplyLocked(registry_.getArtIpProgCandidates(source),
               [&](CommandCompletionPolicy& p) { return p.onArtIpProgReply(reply); }, "onArtIpProgReply");
}

void CommandCoordinator::onRdmResponse(const RdmResponseDetails& details) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    offerReplyLocked(registry_.getRdmCandidates(details),
               [&](CommandCompletionPolicy& p) { return p.onRdmResponse(details); }, "onRdmResponse");
}

// Each command's policy is asked first and its deadline checked second, so a final answer from
// onTick wins even on the tick where the time runs out. All commands of a pass are judged by the
// same clock reading.
void CommandCoordinator::tick() {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    PassScope pass(passDepth_, retired_);
    const int64_t nowSteady = steadyNow_();
    // Nanoseconds to whole microseconds, rounded down: 1,999 ns becomes 1 µs.
    const std::chrono::microseconds monotonicNow(nowSteady / 1000);
    std::vector<std::string> ids;
    ids.reserve(registry_.size());
    for (Command* command : registry_.getAll()) ids.push_back(command->commandId);
    std::vector<Finished> finished;
    for (const auto& id : ids) {
        Command* command = registry_.findByCommandId(id);
        if (!command || isFinalizingLocked(id)) continue;
        auto verdict =
            askPolicyLocked(*command, "onTick", [&](CommandCompletionPolicy& p) { return p.onTick(monotonicNow); });
        if (!verdict || !verdict->isFinal()) {
            // Every command in the registry has started, so its deadline is set (even at a reading of 0).
            if (nowSteady < command->deadlineSteady) continue;
            // The last chance for the policy to give its own verdict; without a final one the
            // command gets the plain timeout.
            verdict = askPolicyLocked(*command, "onTimeout", [](CommandCompletionPolicy& p) { return p.onTimeout(); });
            if (!verdict || !verdict->isFinal()) verdict = timeoutVerdict(*command);
        }
        finalizing_.insert(id);
        finished.push_back({id, command->dispatchKey});
        finalizeCommandLocked(*command, *verdict);
    }
    finishPassLocked(finished);
    // Runs after the finished commands have released their keys, so a command whose turn came in
    // this pass has already left the queue.
    expireQueuedCommandsLocked(nowSteady);
}

// Queued commands count as well as active ones, because their wait limit is checked only by tick()
// or when their key is released.
bool CommandCoordinator::hasTickWork() const {
    std::lock_guard lock(mutex_);
    return registry_.size() != 0 || !queuedByDispatchKey_.empty();
}

// Collects the due commands first and reports them afterwards: a call out may submit or complete
// commands and change the map this loop walks.
void CommandCoordinator::expireQueuedCommandsLocked(int64_t nowSteady) {
    // Every wait has the same length and a queue is in submission order, so a queue's due commands are
    // at its front: the pass looks at one command per waiting key, not at every queued one.
    std::vector<Command> due;
    for (auto it = queuedByDispatchKey_.begin(); it != queuedByDispatchKey_.end();) {
        auto& commands = it->second.commands;
        while (!commands.empty() && nowSteady >= commands.front().deadlineSteady) {
            unregisteredIds_.erase(commands.front().commandId);
            due.push_back(std::move(commands.front()));
            commands.pop_front();
        }
        // Drops queues that are empty, whether just drained or left so by a refusal; otherwise
        // hasTickWork() would stay true with nothing waiting.
        it = commands.empty() ? queuedByDispatchKey_.erase(it) : std::next(it);
    }
    for (Command& command : due) {
        // A call out of an earlier one may have shut the coordinator down: the rest go silently.
        if (isShutDown_) return;
        timeOutQueuedLocked(command);
    }
}

// The completion policy is not asked, since nothing was sent. The dispatch key is left alone too:
// a waiting command never held it.
void CommandCoordinator::timeOutQueuedLocked(Command& command) {
    NXLOG_WARNING()
        .deviceId(command.deviceId)
        .requestId(command.requestId)
        .kv("commandId", command.commandId)
        .kv("dispatchKey", command.dispatchKey.value_or(""))
        .kv("waitedMs", kQueuedCommandWaitLimitMs)
        .message("Command timed out waiting for its dispatch key");
    // Told as a start and an end, so the observers' record of its request exists and is completed.
    notifyStartedLocked(command);
    finalizeCommandLocked(command, timeoutVerdict(command));
}

// Takes the oldest waiting command, or nothing when none waits. Its id is freed here;
// startCommandLocked() registers it again before any call out runs.
std::optional<Command> CommandCoordinator::takeQueuedLocked(const std::string& key) {
    auto it = queuedByDispatchKey_.find(key);
    if (it == queuedByDispatchKey_.end()) return std::nullopt;
    auto& commands = it->second.commands;
    std::optional<Command> next;
    if (!commands.empty()) {
        next.emplace(std::move(commands.front()));
        commands.pop_front();
        unregisteredIds_.erase(next->commandId);
    }
    if (commands.empty()) queuedByDispatchKey_.erase(it);
    else if (commands.size() < kQueuedCommandsPerKeyLimit) it->second.refusalLogged = false;
    return next;
}

// Tries `id` as a command id first, then as a request id with a single active command. Returns
// false for commands that are queued, already ended or just being reported, so a call out cannot
// complete its own command a second time.
bool CommandCoordinator::completeById(const std::string& id, const CommandCheckResult& result) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    PassScope pass(passDepth_, retired_);
    Command* command = registry_.findByCommandId(id);
    if (!command) command = registry_.findSingleByRequestId(id);
    if (!command || isFinalizingLocked(command->commandId)) return false;
    const std::string commandId = command->commandId;
    finalizing_.insert(commandId);
    std::vector<Finished> finished{{commandId, command->dispatchKey}};
    finalizeCommandLocked(*command, result);
    finishPassLocked(finished);
    return true;
}

// Counts from now, so it can shorten the time left as well as extend it: 2000 ms sets the
// deadlines 2,000,000 µs and 2,000,000,000 ns ahead. The policy is still asked on each tick until
// then. Queued commands are not found, as only the registry is searched.
bool CommandCoordinator::rearmDeadline(const std::string& id, std::chrono::milliseconds fromNow) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    Command* command = registry_.findByCommandId(id);
    if (!command) command = registry_.findSingleByRequestId(id);
    if (!command || isFinalizingLocked(command->commandId)) return false;
    // Its start stays as it was: only when it is given up changes.
    command->deadline = systemNow_() + fromNow.count() * 1000;
    command->deadlineSteady = steadyNow_() + fromNow.count() * 1'000'000;
    return true;
}

// Removes all finished commands before releasing the first key. A release starts the next command
// and runs its call outs, which must not find commands of this pass still registered or their ids
// still taken. The keys were copied into `finished` because the commands are gone by then.
void CommandCoordinator::finishPassLocked(const std::vector<Finished>& finished) {
    for (const auto& done : finished) {
        registry_.removeByCommandId(done.commandId);
        finalizing_.erase(done.commandId);
    }
    for (const auto& done : finished)
        if (done.dispatchKey) releaseDispatchKeyLocked(*done.dispatchKey);
}

// Hands the key to the next waiting command that is still in time, or frees it when none is left.
// A failed start comes back here through startCommandLocked(), one call deeper for each failure.
void CommandCoordinator::releaseDispatchKeyLocked(const std::string& key) {
    // The key stays busy while the due commands ahead are timed out: a command that one of their call
    // outs submits on this key queues behind the others instead of overtaking them.
    while (auto next = takeQueuedLocked(key)) {
        // The clock is read anew for each command, because the call outs of the one before may
        // have taken time.
        if (steadyNow_() >= next->deadlineSteady) {
            timeOutQueuedLocked(*next);
            if (isShutDown_) return;
            continue;
        }
        // A start whose send fails has been finalized and has released the key again, which starts the
        // next.
        (void)startCommandLocked(std::move(*next));
        // The key now belongs to the command just started, or the nested release has already dealt
        // with it, so it must not be erased here.
        return;
    }
    busyDispatchKeys_.erase(key);
}

// Keeps the request unreported until closeRequestGroup(), even when all its commands so far have
// ended. This allows a fall-back chain to submit its next command after the previous one failed.
void CommandCoordinator::openRequestGroup(const RequestId& requestId) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    if (isShutDown_) return;
    requestGroups_[requestId].closed = false;
}

// Does nothing for an unknown request. With commands still running, the report waits for the last
// of them; with all ended, it is made from within this call.
void CommandCoordinator::closeRequestGroup(const RequestId& requestId) {
    assertTickLockHeld();
    std::lock_guard lock(mutex_);
    auto it = requestGroups_.find(requestId);
    if (it == requestGroups_.end()) return;
    it->second.closed = true;
    finalizeRequestIfReadyLocked(requestId);
}

void CommandCoordinator::addObserver(ICommandObserver* observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
}

void CommandCoordinator::removeObserver(ICommandObserver* observer) {
    std::lock_guard lock(mutex_);
    std::erase(observers_, observer);
}

// Drops active and queued commands without a verdict: neither observers nor onComplete are told.
// Later submissions are refused with ScheduleFailed, and the flag is never reset here.
void CommandCoordinator::shutdown() {
    std::lock_guard lock(mutex_);
    isShutDown_ = true;
    if (passDepth_ > 0) {
        // Called from a call out: the running pass still refers to its commands. Moving the map keeps
        // every element where it is.
        retired_.push_back(std::move(registry_));
        // A moved-from registry is in an unspecified state, so a fresh one takes its place before
        // it is used again.
        registry_ = CommandRegistry();
    }
    registry_.clear();
    queuedByDispatchKey_.clear();
    unregisteredIds_.clear();
    busyDispatchKeys_.clear();
    requestGroups_.clear();
    finalizing_.clear();
    deviceLoads_.clear();
}

// Covers queued and starting commands as well as active ones, so it can be true while
// activeCount() is 0.
bool CommandCoordinator::hasCommandId(const std::string& commandId) const {
    std::lock_guard lock(mutex_);
    return hasActiveCommandIdLocked(commandId);
}

// Commands that have ended still count until their pass removes them, which a call out can
// observe.
size_t CommandCoordinator::activeCount() const {
    std::lock_guard lock(mutex_);
    return registry_.size();
}

size_t CommandCoordinator::queuedCount() const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& [key, queue] : queuedByDispatchKey_) count += queue.commands.size();
    return count;
}

bool CommandCoordinator::isDispatchKeyBusy(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return busyDispatchKeys_.contains(key);
}

// Includes groups that are open but still empty, as well as those waiting for their last command.
size_t CommandCoordinator::requestGroupCount() const {
    std::lock_guard lock(mutex_);
    return requestGroups_.size();
}

// Counts the device's queued commands along with the started ones, the same number the submission
// limit is checked against.
size_t CommandCoordinator::deviceCommandCount(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    const auto it = deviceLoads_.find(deviceId);
    return it == deviceLoads_.end() ? 0 : it->second.commands;
}
