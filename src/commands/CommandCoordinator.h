#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/Command.h"
#include "commands/CommandRegistry.h"

class TickMutex;

// The one place where device writes run: gives each command its ids, runs commands that share a
// dispatch key one at a time in submission order, sends them, offers every ArtPollReply,
// ArtIpProgReply and RDM response to the policies of the commands that may wait for it, expires
// commands at their deadline and tells the observers of every start, end and finished request group.
//
// Queues are bounded: at most kQueuedCommandsPerKeyLimit commands wait behind one busy key (more are
// refused with DeviceError 5), and a command that has waited kQueuedCommandWaitLimitMs without starting
// ends unsent with its timeout verdict. Observers hear of such a command as a start and an end at that
// moment (the send was never made), so its request is reported like any other.
//
// Threads and locks. Every entry point (submit, submitBatch, the group operations, the reply hooks,
// tick, completeById) is entered with the controller's tick lock held: the reply hooks run in the
// receive paths, which hold it; the tick thread and the runners take lockTickExecution() first. The
// order is therefore always tick lock, then this coordinator's recursive mutex; debug builds assert it.
// The recursive mutex is held across every call out (observers, send functions, policies, after-send
// hooks, completion callbacks), which may re-enter the coordinator on the same thread. Call outs run
// under both locks: they enqueue or send one datagram and return, and never wait for another thread.
//
// Every call out is guarded: an exception is logged with the command and request ids and, while the
// command's verdict is still open, becomes its Failure; the command always leaves the registry and
// releases its dispatch key.
class CommandCoordinator : public ICommandCoordinator {
public:
    using SystemNow = std::function<int64_t()>;  // wall clock, µs since the Unix epoch
    using SteadyNow = std::function<int64_t()>;  // monotonic, ns

    // Commands waiting behind one busy dispatch key (one RDM port, one LLRP target, one Sig-Net node):
    // room for a write to every responder a port can address (512 one-slot fixtures). A submission past
    // it is refused with DeviceError 5 ("Request already pending") instead of growing the queue.
    static constexpr std::size_t kQueuedCommandsPerKeyLimit = 512;
    // How long a command may wait for its dispatch key, in ms of the monotonic reading. A full queue
    // drains in about this time while responders answer (~100 ms for a SET and its read-back); a command
    // still waiting after it is stale (whoever asked has given up) and ends unsent with its timeout text.
    static constexpr int64_t kQueuedCommandWaitLimitMs = 60'000;
    // Commands of one device waiting or running at once, whatever their dispatch key (or none): a
    // command past it is refused with RequestPending. Room for a full key queue and its running command,
    // with as many again for the device's other transports.
    static constexpr std::size_t kCommandsPerDeviceLimit = 2 * kQueuedCommandsPerKeyLimit;

    struct RequestAggregateState {
        uint64_t submitted = 0;
        uint64_t completed = 0;
        uint64_t succeeded = 0;
        uint64_t partial = 0;
        uint64_t failed = 0;
        uint64_t timedOut = 0;
        bool closed = false;
        std::string firstErrorMessage;
        // The status of the last verdict counted: a success that is not the last word of a group that
        // also timed out does not make the group a success.
        CommandCheckStatus lastStatus = CommandCheckStatus::KeepWaiting;
    };

    // Both readings from the process time source. `tickMutex` is the controller's tick mutex that every
    // caller holds (checked in debug builds); null skips the check.
    explicit CommandCoordinator(TickMutex* tickMutex);
    CommandCoordinator(TickMutex* tickMutex, SystemNow systemNow, SteadyNow steadyNow);
    // Frees everything without telling anyone.
    ~CommandCoordinator() override = default;
    CommandCoordinator(const CommandCoordinator&) = delete;
    CommandCoordinator& operator=(const CommandCoordinator&) = delete;

    // Errors: DeviceError 6 after shutdown; DeviceError 4 without send function or policy; DeviceError 5
    // when the command id is already active or queued, or when its dispatch key already has
    // kQueuedCommandsPerKeyLimit commands waiting; a send error as returned by the send function (after
    // the observers and the callback have seen its Failure).
    CommandResult submit(Command command) override;
    // All commands under the first command's request id (a new one when empty). DeviceError 4 for an
    // empty list. Stops at the first refusal and returns it; the commands already submitted run on and
    // their group is closed, so it is reported when they end.
    CommandResult submitBatch(std::vector<Command> commands) override;
    void openRequestGroup(const RequestId& requestId) override;
    void closeRequestGroup(const RequestId& requestId) override;
    void onArtPollReply(const ArtPollReplyMembers& reply) override;
    void onArtIpProgReply(const ArtIpProgReplyMembers& reply, const IPv4& source) override;
    void onRdmResponse(const RdmResponseDetails& details) override;
    // By command id, else the only active command of the request `id`.
    bool completeById(const std::string& id, const CommandCheckResult& result) override;
    bool rearmDeadline(const std::string& id, std::chrono::milliseconds fromNow) override;
    void addObserver(ICommandObserver* observer) override;
    void removeObserver(ICommandObserver* observer) override;
    // Also ends the queued commands whose wait passed kQueuedCommandWaitLimitMs.
    void tick() override;
    bool hasTickWork() const override;
    // Drops every command, queue and group without telling anyone; later submissions get DeviceError 6.
    void shutdown();

    // For tests and diagnostics.
    // True while a command with this id is queued, starting or active: a submission with it is refused.
    bool hasCommandId(const std::string& commandId) const;
    size_t activeCount() const;
    size_t queuedCount() const;
    bool isDispatchKeyBusy(const std::string& key) const;
    size_t requestGroupCount() const;
    // Commands of the device waiting or running.
    size_t deviceCommandCount(const std::string& deviceId) const;

    static RequestCompletionResult buildRequestCompletionResult(const RequestId& requestId,
                                                                const RequestAggregateState& state);

private:
    struct Finished {
        std::string commandId;
        std::optional<std::string> dispatchKey;
    };
    struct DispatchQueue {
        std::deque<Command> commands;  // submission order, so also the order of their wait deadlines
        bool refusalLogged = false;    // one warning per time the queue fills up
    };
    // Where a command that is not in the registry stands: waiting for its key, or inside startCommandLocked
    // (its call outs run before it enters the registry or ends).
    enum class CommandPhase { Queued, Starting };

    void assertTickLockHeld() const;
    // --- The …Locked helpers run with mutex_ held (each entry point takes it; being recursive, it would
    // not show a helper called without it).
    CommandResult submitLocked(Command command, bool closeGroup);
    bool hasActiveCommandIdLocked(const std::string& commandId) const;
    CommandResult startCommandLocked(Command command);
    // The four time fields: from now until `lengthMs` later, on both clocks.
    void stampPeriod(Command& command, int64_t lengthMs);
    void notifyStartedLocked(const Command& command);
    void notifyQueuedLocked(const Command& command);
    // Takes the front of the key's queue out of it and out of the id index; drops an emptied queue.
    std::optional<Command> takeQueuedLocked(const std::string& key);
    // Ends a command that waited out its deadline in a queue, without sending it.
    void timeOutQueuedLocked(Command& command);
    // Ends the queued commands whose wait deadline has passed, across all keys.
    void expireQueuedCommandsLocked(int64_t nowSteady);
    void finalizeCommandLocked(Command& command, const CommandCheckResult& verdict);
    void onCommandCompletedForRequestLocked(const Command& command, const CommandCheckResult& verdict);
    void finalizeRequestIfReadyLocked(const RequestId& requestId);
    void releaseDispatchKeyLocked(const std::string& key);
    // Asks one policy; an exception becomes a Failure verdict.
    template <class Ask>
    std::optional<CommandCheckResult> askPolicyLocked(Command& command, const char* what, Ask&& ask);
    void offerReplyLocked(const std::vector<Command*>& candidates, const std::function<std::optional<CommandCheckResult>(CommandCompletionPolicy&)>& ask,
                    const char* what);
    // Removes the commands a pass finalized, then releases their keys in order.
    void finishPassLocked(const std::vector<Finished>& finished);
    bool isFinalizingLocked(const std::string& commandId) const { return finalizing_.contains(commandId); }

    // Guards every member below; taken after the tick lock, never the reverse. Held across every call out,
    // which may re-enter the coordinator on the same thread (a completion callback submits the chain's
    // next attempt or closes a group): call outs therefore run under both locks, enqueue or send one
    // datagram and return, and never wait for another thread; code they reach that needs the tick lock
    // gets an empty lock from the owner-aware lockTickExecution(). During a reply hook or a tick pass,
    // ended commands stay in the registry (finalizing_) until the pass has finalized all of them; then
    // they are removed and their keys released, so a command started by a release never sees the reply
    // or tick that ended its predecessor.
    mutable std::recursive_mutex mutex_;
    CommandRegistry registry_;
    std::vector<ICommandObserver*> observers_;
    std::unordered_map<RequestId, RequestAggregateState> requestGroups_;
    std::unordered_set<std::string> busyDispatchKeys_;
    std::unordered_map<std::string, DispatchQueue> queuedByDispatchKey_;
    // The ids of every queued or starting command (the registry indexes the active ones): a duplicate
    // check without a walk over the queues. Kept in step by submit, start, time-out and shutdown.
    std::unordered_map<std::string, CommandPhase> unregisteredIds_;
    struct DeviceLoad {
        std::size_t commands = 0;     // accepted and not yet finalized
        bool refusalLogged = false;   // one warning per time the device reaches its limit
    };
    // Commands with a device id, by that id; an entry goes with its last command.
    std::unordered_map<std::string, DeviceLoad> deviceLoads_;
    SystemNow systemNow_;
    SteadyNow steadyNow_;
    bool isShutDown_ = false;
    TickMutex* tickMutex_ = nullptr;
    // Commands finalized by a pass that is still running: they stay in the registry until the pass ends,
    // but no re-entrant call may end them a second time.
    std::unordered_set<std::string> finalizing_;
    // Passes (reply hooks, ticks, completeById) that hold references into the registry. A shutdown from
    // a call out of such a pass retires the registry here instead of destroying the commands under it.
    int passDepth_ = 0;
    std::vector<CommandRegistry> retired_;
};
