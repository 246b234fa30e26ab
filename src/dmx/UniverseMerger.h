#pragma once
#include <algorithm>
#include <array>
#include <cstdint>

#include "devicemodel/StaticContainers.h"
#include "dmx/UniverseManager.h"
#include "dmx/UniverseOwner.h"

// Merges up to Inputs source owners into one universe. It is a processor of its inputs and an owner for
// its own processors. Modes:
//   0 none: does nothing;
//   1 first input: only the first input is forwarded (the input that sends while none is registered
//     becomes the only one);
//   2 last input: whatever input sent last is forwarded;
//   3 highest takes precedence: every input is merged byte by byte.
// Its address has kind 16 and the low 16 bits of UniverseManager::rollingCounter as universe.
//
// Threads: like the graph, under the controller's tick mutex.
template <size_t Inputs>
class UniverseMerger : public BufferedUniverseOwner {
public:
    enum Mode : uint32_t { kModeNone = 0, kModeFirstInput = 1, kModeLastInput = 2, kModeHighestTakesPrecedence = 3 };
    using InputTable = StaticMultimap<UniverseAddress, UniverseOwner*, Inputs>;

    explicit UniverseMerger(uint32_t mode)
        : BufferedUniverseOwner(UniverseAddress::make(UniverseAddress::kKindSacnMerger, 0,
                                                      uint16_t(UniverseManager::rollingCounter.fetch_add(1)))),
          mode_(mode) {}

    void handleChangedData(const DataChangeInfo* info) override {
        if (!info || !info->owner) return;
        UniverseOwner* sender = info->owner;
        switch (mode_) {
            case kModeFirstInput:
                if (inputs_.empty()) inputs_.insert(sender->getUniverseAddress(), sender);
                if (isInput(sender)) updateUniverseAndNotify(info->view);
                break;
            case kModeLastInput:
                updateUniverseAndNotify(info->view);
                break;
            case kModeHighestTakesPrecedence:
                if (!isInput(sender)) inputs_.insert(sender->getUniverseAddress(), sender);
                generateHTP();
                break;
            default:
                break;
        }
    }

    // Drops the timed-out owner from the inputs; when none is left the merger's processors are told that
    // the merger timed out (once: its own data timeout does not report it again).
    void handleTimeout(const UniverseOwner* owner) override {
        if (owner) removeInputOwner(owner);
        if (inputs_.empty() && !universe_.timedOut) {
            universe_.timedOut = true;
            if (UniverseManager* manager = UniverseManager::instance()) manager->notifyProcessorsOfUniverseTimeout(this);
        }
    }

    // Highest value per slot over the inputs, as long as the longest input; processors are told only when
    // a byte (or the length) changed.
    void generateHTP() {
        uint16_t length = 0;
        for (const auto& entry : inputs_) length = std::max(length, entry.second->getOwnedUniverseData().length);
        length = std::min(length, kDmxUniverseSize);
        if (length == 0) {
            universe_.setDataLength(0);
            universe_.updateLastDataWriteTime();
            return;
        }
        std::array<uint8_t, kDmxUniverseSize> merged{};
        for (const auto& entry : inputs_) {
            const UniverseView view = entry.second->getOwnedUniverseData();
            const uint16_t count = std::min(view.length, length);
            for (uint16_t i = 0; i < count; ++i) merged[i] = std::max(merged[i], view.data[i]);
        }
        const bool changed = length != universe_.length ||
                             !std::equal(merged.begin(), merged.begin() + length, universe_.data.begin());
        universe_.writeUniverseData(std::span<const uint8_t>(merged.data(), length));
        if (changed) notifyProcessors();
    }

    void removeInput(UniverseAddress address) {
        if (inputs_.erase(address) > 0 && mode_ == kModeHighestTakesPrecedence) generateHTP();
    }

    // Forgets inputs and data (the port is given another universe).
    void reset() {
        inputs_.clear();
        universe_.length = 0;
        universe_.data.fill(0);
        universe_.timedOut = true;
        lastSync_ = 0;
    }

    bool isInput(const UniverseOwner* owner) const {
        return std::any_of(inputs_.begin(), inputs_.end(), [owner](const auto& entry) { return entry.second == owner; });
    }
    // The first registered input (the forwarded one in mode 1), or null.
    UniverseOwner* firstInput() const { return inputs_.empty() ? nullptr : inputs_.begin()->second; }
    const InputTable& inputs() const { return inputs_; }
    uint32_t mode() const { return mode_; }
    void setMode(uint32_t mode) { mode_ = mode; }

private:
    void removeInputOwner(const UniverseOwner* owner) {
        const bool removed = std::erase_if(inputs_, [owner](const auto& entry) { return entry.second == owner; }) > 0;
        if (removed && mode_ == kModeHighestTakesPrecedence) generateHTP();
    }

    uint32_t mode_;
    InputTable inputs_;
};
