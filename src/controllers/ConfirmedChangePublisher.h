#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commands/IDeviceUpdateEventPublisher.h"

// Stands between the property update tracker and the event publisher: before an update that ended in
// success or partial success is announced, the client device is refreshed from the model (`refresh`),
// so that a client reacting to "device/update/completed" (reading the device, the network lists or
// capturing a Set) sees the confirmed value, not the one of the last refresh pass. Every other report
// is passed on unchanged.
//
// Threads: the tracker's (often the tick thread with the tick lock held); `refresh` must be safe there.
// An exception from `refresh` is not let through: the announcement is made all the same.
class ConfirmedChangePublisher final : public IDeviceUpdateEventPublisher {
public:
    using Refresh = std::function<void(const std::string& deviceId)>;

    ConfirmedChangePublisher(std::shared_ptr<IDeviceUpdateEventPublisher> next, Refresh refresh)
        : next_(std::move(next)), refresh_(std::move(refresh)) {}

    void publishStarted(const PropertyUpdateState& state) override {
        if (next_) next_->publishStarted(state);
    }
    void publishProgress(const PropertyUpdateState& state) override {
        if (next_) next_->publishProgress(state);
    }
    void publishCompleted(const PropertyUpdateState& state) override {
        const bool confirmed = state.result == UpdateResult::Success || state.result == UpdateResult::PartialSuccess;
        if (confirmed && refresh_ && !state.deviceId.empty()) {
            try {
                refresh_(state.deviceId);
            } catch (...) {
                // The pass brings the device in line later; the caller still hears of the completion.
            }
        }
        if (next_) next_->publishCompleted(state);
    }

private:
    std::shared_ptr<IDeviceUpdateEventPublisher> next_;
    Refresh refresh_;
};
