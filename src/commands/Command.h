#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "commands/CommandResult.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/DevicePropertyType.h"
#include "foundation/IPv4.h"
#include "foundation/JsonValue.h"
#include "foundation/RdmUid.h"

struct ArtPollReplyMembers;
struct ArtIpProgReplyMembers;
struct RdmResponseDetails;

// The vocabulary of command execution: one device write in flight (`Command`), the verdicts of its
// completion checks, the policy interface that decides them, and the results of a submission and of a
// request group.


enum class CommandCheckStatus : uint32_t {
    KeepWaiting = 0,
    Success = 1,
    PartialSuccess = 2,
    Failure = 3,
    Timeout = 4,
};

// "KeepWaiting", "Success", "PartialSuccess", "Failure", "Timeout"; "Unknown" for any other value.
const char* commandStatusName(CommandCheckStatus status) noexcept;

// The verdict of a completion check.
struct CommandCheckResult {
    CommandCheckStatus status = CommandCheckStatus::KeepWaiting;
    JsonValue actual;    // the value observed on the device; null when none
    JsonValue expected;  // null when none
    std::string message;
    // What the device held before the write, when the command read it only as it ran (the record had
    // none when it was submitted): it takes the place of the command's previousValue in the reports.
    std::optional<JsonValue> previous = std::nullopt;
    // The device answered the write (its reply arrived, with other values): the write reached it, so a
    // fall-back chain sends no other transport's write of the same change.
    bool answered = false;

    static CommandCheckResult success(nlohmann::json actual, std::string message);
    static CommandCheckResult failure(std::string message);
    static CommandCheckResult partial(nlohmann::json expected, nlohmann::json actual, std::string message);

    // Any status but KeepWaiting ends the command.
    bool isFinal() const { return status != CommandCheckStatus::KeepWaiting; }
};

// The comparison of a read-back value with the requested one.
struct CommandMatchResult {
    bool matched = false;
    bool truncated = false;  // the device kept a shortened form of the requested value
    JsonValue actual;        // as the matcher normalised it
    std::string message;
};

using CommandMatcher = std::function<CommandMatchResult(const nlohmann::json& expected, const nlohmann::json& actual)>;

// Matched exactly when the two values are equal; never truncated; the actual value unchanged.
CommandMatcher commandExactMatcher();

// Decides when a command has ended. Every operation answers nothing (or KeepWaiting) to keep waiting, any
// other verdict ends the command. The coordinator calls them with the tick lock and its own lock held:
// they must return quickly and never wait for another thread.
class CommandCompletionPolicy {
public:
    virtual ~CommandCompletionPolicy() = default;
    // Once, right after a successful send.
    virtual std::optional<CommandCheckResult> onStart() { return std::nullopt; }
    virtual std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers&) { return std::nullopt; }
    virtual std::optional<CommandCheckResult> onArtIpProgReply(const ArtIpProgReplyMembers&) { return std::nullopt; }
    virtual std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails&) { return std::nullopt; }
    // On every coordinator tick, with the monotonic reading of the time source (schedules of GETs and
    // polls are monotonic, so a change of the wall clock never fires or stalls them).
    virtual std::optional<CommandCheckResult> onTick(std::chrono::microseconds /*monotonicNow*/) {
        return std::nullopt;
    }
    // Once, when the command's time is up: the verdict in its place (what the device answered meanwhile);
    // empty or not final: the plain timeout.
    virtual std::optional<CommandCheckResult> onTimeout() { return std::nullopt; }
};

// Decides nothing: the command ends by its timeout or by completeById.
class NoopCompletion : public CommandCompletionPolicy {};


// The outcome of a request group.
struct RequestCompletionResult {
    enum Status : uint32_t {
        Succeeded = 0,
        PartiallySucceeded = 1,
        Failed = 2,
        TimedOut = 3,
    };
    RequestId requestId;
    Status status = Succeeded;
    std::string message;
};

// One device write in flight. Movable, not copyable (it owns its completion policy). Builders leave the
// four time fields zero; the coordinator stamps them when the command starts, and while it waits behind
// a busy dispatch key they hold the time it was queued and the end of its wait.
struct Command {
    using SendFunction = std::function<std::expected<void, CommandError>()>;

    RequestId requestId;   // empty: the coordinator assigns one
    std::string commandId; // empty: the coordinator assigns one
    UuidStr deviceId;
    std::string operation; // dotted activity code ("api.device.identify"); the logging context while it runs
    DevicePropertyType propertyType = DevicePropertyType::Identify;
    JsonValue previousValue;
    JsonValue expectedValue;
    int64_t timeout = 0;   // milliseconds after the send
    std::string timeoutMessage;  // empty: "Command timed out"
    SendFunction send;     // required
    CommandMatcher matcher;
    std::unique_ptr<CommandCompletionPolicy> completion;  // required
    std::function<void(Command&)> afterSend;
    std::function<void(const CommandCheckResult&)> onComplete;
    std::optional<IPv4> artNetTarget;  // ArtPollReply and ArtIpProgReply from this node may complete it
    // The address an ArtIpProg programs: a node that moves before it answers sends its ArtIpProgReply
    // from there, and that reply may complete the command too.
    std::optional<IPv4> artNetProgrammedIp;
    std::optional<uint8_t> bindIndex;  // narrows ArtPollReply matching to one page of that node
    std::optional<RdmUid> rdmUid;      // RDM responses from this responder may complete it
    std::optional<std::string> dispatchKey;  // one command per key at a time, in submission order
    int64_t startedAt = 0;        // wall clock, µs since the Unix epoch (records and audit lines)
    int64_t deadline = 0;         // wall clock, µs
    int64_t startedAtSteady = 0;  // monotonic, ns
    int64_t deadlineSteady = 0;   // monotonic, ns: the only deadline the coordinator checks

    Command() = default;
    Command(Command&&) noexcept = default;
    Command& operator=(Command&&) noexcept = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
};

// Told of every command start and end and of every finished request group, synchronously, with the tick
// lock and the coordinator's lock held, in the order the observers were added. Must not wait for another
// thread; an exception is logged and the next observer is called.
class ICommandObserver {
public:
    virtual ~ICommandObserver() = default;
    virtual void onStarted(const Command& command) = 0;
    // A command waiting for its dispatch key: its time fields say when it was queued and when its wait
    // ends (it is then started, or told as started and timed out).
    virtual void onQueued(const Command& /*command*/) {}
    virtual void onCompleted(const Command& command, const CommandCheckResult& result) = 0;
    virtual void onRequestCompleted(const RequestCompletionResult& result) = 0;
};

// Where device writes run. Every operation is entered with the controller's tick lock held (the tick
// thread, a receive path, or a caller that took lockTickExecution() first): lock order tick lock, then
// the coordinator's lock.
class ICommandCoordinator {
public:
    virtual ~ICommandCoordinator() = default;
    virtual CommandResult submit(Command command) = 0;
    virtual CommandResult submitBatch(std::vector<Command> commands) = 0;
    virtual void openRequestGroup(const RequestId& requestId) = 0;
    virtual void closeRequestGroup(const RequestId& requestId) = 0;
    virtual void onArtPollReply(const ArtPollReplyMembers& reply) = 0;
    virtual void onArtIpProgReply(const ArtIpProgReplyMembers& reply, const IPv4& source) = 0;
    virtual void onRdmResponse(const RdmResponseDetails& details) = 0;
    virtual bool completeById(const std::string& id, const CommandCheckResult& result) = 0;
    // The active command `id` (by command id, else the only active command of the request `id`) now ends
    // by its time-out `fromNow` after this call instead of at its own deadline: for a command whose
    // verdict an outside party has taken over and decides within its own window. False when no such
    // command is active.
    virtual bool rearmDeadline(const std::string& id, std::chrono::milliseconds fromNow) = 0;
    virtual void addObserver(ICommandObserver* observer) = 0;
    // Removes every registration of the observer (an observer that goes away before the coordinator).
    virtual void removeObserver(ICommandObserver* observer) = 0;
    virtual void tick() = 0;
    // Whether tick() may have something to do (a command is active or queued); without an answer of its
    // own a coordinator is always ticked.
    virtual bool hasTickWork() const { return true; }
};
