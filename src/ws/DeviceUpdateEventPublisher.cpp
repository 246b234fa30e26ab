/*
 * Turns the state of a property update into a JSON event and sends it to the sessions subscribed
 * to the topic. The publish call takes the subscriber list first and stops after a debug line when
 * it is empty; otherwise it logs at info level and passes the built envelope to the broadcaster.
 * The result, completion time and per-field outcomes are added only for a completed update.
 */
#include "ws/DeviceUpdateEventPublisher.h"

#include "foundation/NXLogging.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <ctime>

using json = nlohmann::json;

const char* DeviceUpdateEventPublisher::toWireValue(UpdateResult result) {
    switch (result) {
        case UpdateResult::Success: return "success";
        case UpdateResult::PartialSuccess: return "partial_success";
        case UpdateResult::Failure: return "failure";
        case UpdateResult::Timeout: return "timeout";
    }
    // Reached only by a value outside the enumerators, which is reported as a failure.
    return "failure";
}

// Fields a (Success) and b (Timeout) give "[a=success, b=timeout]"; no fields give "[]".
std::string DeviceUpdateEventPublisher::fieldsSummary(const std::vector<FieldUpdate>& fields) {
    std::string out = "[";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i].name;
        out += '=';
        out += toWireValue(fields[i].result);
    }
    out += ']';
    return out;
}

std::string DeviceUpdateEventPublisher::utcText(PropertyUpdateState::WallTime time) {
    // Rounds towards the past, also before the epoch: -0.5 s becomes -1, where a plain cast would
    // give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    // A four-digit year needs 20 characters and the terminator; a text that did not fit would
    // return 0 and so yield an empty string.
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

std::string DeviceUpdateEventPublisher::buildEnvelope(const PropertyUpdateState& state, bool completed) {
    json payload = {
        {"requestId", state.requestId},
        {"deviceId", state.deviceId},
        {"property", devicePropertyTypeToString(state.property)},
        {"startedAt", utcText(state.startedAt)},
        {"completed", completed},
    };
    // Empty phase and message are left out, so a client has to treat both keys as optional.
    if (!state.phase.empty()) payload["phase"] = state.phase;
    if (!state.message.empty()) payload["message"] = state.message;
    if (completed) {
        payload["result"] = toWireValue(state.result);
        // A completed state without a completion time is sent as 1970-01-01T00:00:00Z.
        payload["completedAt"] = utcText(state.completedAt.value_or(PropertyUpdateState::WallTime{}));
        json fields = json::array();
        for (const FieldUpdate& field : state.fields)
            fields.push_back({{"name", field.name}, {"result", toWireValue(field.result)}, {"message", field.message}});
        payload["fields"] = std::move(fields);
    }
    return ws_helpers::buildEvent(kTopic, payload);
}

void DeviceUpdateEventPublisher::publish(const PropertyUpdateState& state, bool completed) {
    NXLogging::LogContext context;
    context.requestId = state.requestId;
    context.deviceId = state.deviceId;
    context.origin = state.event;
    // Needs its name: an unnamed temporary would end at this semicolon instead of lasting until
    // publish returns.
    const NXLogging::ScopedContext scoped(context);

    // One list serves the empty check, the logged count and the send, so the three agree.
    const std::vector<std::string> subscribers = store_.snapshotSubscribers(kTopic);
    const char* property = devicePropertyTypeToString(state.property);
    if (subscribers.empty()) {
        NXLOG_DEBUG()
            .event(state.event)
            .requestId(state.requestId)
            .deviceId(state.deviceId)
            .property(property)
            .kv("phase", state.phase)
            .message("DeviceUpdateEvent: no subscribers");
        return;
    }
    // Spares building the field summary when info is off; the send below happens either way.
    if (NXLogging::isEnabled(NXLogging::LogLevel::info)) {
        NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
        line.level(NXLogging::LogLevel::info)
            .event(state.event)
            .requestId(state.requestId)
            .deviceId(state.deviceId)
            .property(property)
            .kv("phase", state.phase);
        if (completed) {
            const UpdateResult result = state.result;
            // PartialSuccess counts as failed in the status; the result value below still says
            // "partial_success".
            line.status(result == UpdateResult::Success   ? ks::logging::Status::succeeded
                        : result == UpdateResult::Timeout ? ks::logging::Status::timeout
                                                          : ks::logging::Status::failed);
            line.kv("result", toWireValue(result));
            if (!state.fields.empty()) line.kv("fields", fieldsSummary(state.fields));
        }
        line.kv("subscribers", static_cast<int64_t>(subscribers.size())).message("DeviceUpdateEvent: publishing");
    }
    broadcaster_.publishToSessions(subscribers, buildEnvelope(state, completed));
}
