#pragma once
#include "commands/IDeviceUpdateEventPublisher.h"

#include <string>
#include <vector>

namespace ks::ws {
class IWsSubscriptionStore;
class IWsBroadcaster;
} // namespace ks::ws

// Turns each report of the property update tracker (start, progress, completion) into one event
// "device/update/completed" for the subscribers of that topic. The device handler replays completed
// updates to a new subscriber with `buildEnvelope`, so live and replayed events look alike.
//
// Threads: any (the tracker calls from the thread that advanced the command). No state and no lock of its
// own; the store and the broadcaster synchronise themselves. Exceptions from building the text (text that
// is not UTF-8) or from the broadcaster reach the caller.
class DeviceUpdateEventPublisher final : public IDeviceUpdateEventPublisher {
public:
    static constexpr const char* kTopic = "device/update/completed";

    DeviceUpdateEventPublisher(ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster)
        : store_(store), broadcaster_(broadcaster) {}

    void publishStarted(const PropertyUpdateState& state) override { publish(state, false); }
    void publishProgress(const PropertyUpdateState& state) override { publish(state, false); }
    void publishCompleted(const PropertyUpdateState& state) override { publish(state, true); }

    static std::string buildEnvelope(const PropertyUpdateState& state, bool completed);
    static const char* toWireValue(UpdateResult result);
    // "[a=success, b=timeout]" for the log.
    static std::string fieldsSummary(const std::vector<FieldUpdate>& fields);
    // Whole seconds in UTC, "%Y-%m-%dT%H:%M:%SZ" (the fraction is dropped).
    static std::string utcText(PropertyUpdateState::WallTime time);

private:
    void publish(const PropertyUpdateState& state, bool completed);

    ks::ws::IWsSubscriptionStore& store_;
    ks::ws::IWsBroadcaster& broadcaster_;
};
