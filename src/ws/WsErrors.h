#pragma once
#include <string_view>

// The error codes and fixed messages that travel in error envelopes. Clients compare the codes exactly.
namespace ks::ws::errors {

inline constexpr std::string_view kBadEnvelope = "BAD_ENVELOPE";
inline constexpr std::string_view kBadEnvelopeMessage = "Invalid WS envelope";
inline constexpr std::string_view kRouterUnavailable = "ROUTER_UNAVAILABLE";
inline constexpr std::string_view kRouterUnavailableMessage = "WS router not initialized";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
// What the WebSocket server answers when routing throws.
inline constexpr std::string_view kRequestFailedMessage = "KorvSet could not complete this request. Please try again.";
// What every INTERNAL_ERROR built by ws_helpers::buildError carries, whatever the caller passed.
inline constexpr std::string_view kInternalErrorMessage =
    "The KorvSet server could not complete the request. Please retry. If the problem continues, restart KorvSet.";
inline constexpr std::string_view kUnknownOp = "UNKNOWN_OP";
inline constexpr std::string_view kUnknownOpMessage = "Unknown WS operation";
inline constexpr std::string_view kRuntimeInactive = "runtime_inactive";
inline constexpr std::string_view kRuntimeInactiveMessage = "Open a Rig before using this feature.";
inline constexpr std::string_view kBadType = "BAD_TYPE";
inline constexpr std::string_view kBadTypeMessage = "Unsupported message type";
inline constexpr std::string_view kBadPayload = "BAD_PAYLOAD";
inline constexpr std::string_view kBadSubscription = "BAD_SUBSCRIPTION";
inline constexpr std::string_view kBadSubscriptionMessage = "Invalid or excessive subscription";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kForbidden = "FORBIDDEN";
inline constexpr std::string_view kNotImplemented = "NOT_IMPLEMENTED";
inline constexpr std::string_view kCapacityLimit = "CAPACITY_LIMIT";
inline constexpr std::string_view kAttachFailed = "ATTACH_FAILED";
inline constexpr std::string_view kCommandFailed = "COMMAND_FAILED";
inline constexpr std::string_view kCommandFailedMessage = "Command failed";
// The worker pool that runs long requests is full.
inline constexpr std::string_view kServerBusy = "SERVER_BUSY";
inline constexpr std::string_view kServerBusyMessage = "KorvSet is busy. Please try again.";

} // namespace ks::ws::errors
