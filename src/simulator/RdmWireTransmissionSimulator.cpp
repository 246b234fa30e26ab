#include "simulator/RdmWireTransmissionSimulator.h"

#include <algorithm>
#include <utility>

void RdmWireTransmissionSimulator::setConfig(const Config& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

RdmWireTransmissionSimulator::Config RdmWireTransmissionSimulator::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

uint64_t RdmWireTransmissionSimulator::durationLocked(size_t byteCount) const {
    const uint64_t baud = std::max<uint64_t>(config_.baud, 1);
    const uint64_t bits = uint64_t(byteCount) * std::max<uint64_t>(config_.bits_per_slot, 1) * 1'000'000ULL;
    return (bits + baud - 1) / baud + config_.break_us + config_.mab_us;
}

uint64_t RdmWireTransmissionSimulator::transmissionDurationUs(size_t byteCount) const {
    std::lock_guard lock(mutex_);
    return durationLocked(byteCount);
}

const RdmWireTransmissionSimulator::PendingTransmission* RdmWireTransmissionSimulator::activeLocked(
    const std::string& port, uint64_t nowUs) const {
    for (const PendingTransmission& pending : pending_)
        if (pending.port == port && nowUs < pending.readyAtUs) return &pending;
    return nullptr;
}

std::optional<RdmWireTransmissionSimulator::PendingTransmission> RdmWireTransmissionSimulator::activeTransmission(
    const std::string& port, uint64_t nowUs) const {
    std::lock_guard lock(mutex_);
    if (const PendingTransmission* pending = activeLocked(port, nowUs)) return *pending;
    return std::nullopt;
}

uint64_t RdmWireTransmissionSimulator::nextAvailableLocked(const std::string& port, uint64_t nowUs) const {
    uint64_t next = nowUs;
    for (const PendingTransmission& pending : pending_)
        if (pending.port == port) next = std::max(next, pending.readyAtUs);
    return next;
}

uint64_t RdmWireTransmissionSimulator::nextAvailableTimeUs(const std::string& port, uint64_t nowUs) const {
    std::lock_guard lock(mutex_);
    return nextAvailableLocked(port, nowUs);
}

size_t RdmWireTransmissionSimulator::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::optional<uint64_t> RdmWireTransmissionSimulator::nextReadyAtUs() const {
    std::lock_guard lock(mutex_);
    std::optional<uint64_t> next;
    for (const PendingTransmission& pending : pending_)
        if (!next || pending.readyAtUs < *next) next = pending.readyAtUs;
    return next;
}

void RdmWireTransmissionSimulator::corrupt(PendingTransmission& pending) {
    if (!pending.bytes.empty()) pending.bytes.back() = uint8_t(~pending.bytes.back());
}

std::vector<RdmWireTransmissionSimulator::PendingTransmission> RdmWireTransmissionSimulator::drainReady(uint64_t nowUs) {
    const auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                             [nowUs](const PendingTransmission& p) { return nowUs < p.readyAtUs; });
    std::vector<PendingTransmission> ready;
    ready.reserve(size_t(pending_.end() - split));
    for (auto it = split; it != pending_.end(); ++it) {
        if (it->corrupted) corrupt(*it);
        ready.push_back(std::move(*it));
    }
    pending_.erase(split, pending_.end());
    return ready;
}

bool RdmWireTransmissionSimulator::submit(std::string port, std::span<const uint8_t> frame, uint64_t nowUs,
                                          Deliver deliver) {
    std::unique_lock lock(mutex_);
    if (!config_.enabled) {
        lock.unlock();
        if (deliver) deliver(frame);
        return true;
    }
    std::vector<PendingTransmission> ready = drainReady(nowUs);
    bool accepted = true;
    if (const PendingTransmission* busy = activeLocked(port, nowUs)) {
        switch (config_.collision_policy) {
            case ResponderConfig::WireCollisionPolicy::queue_new:
                accepted = pending_.size() < std::max<uint32_t>(config_.queue_limit, 1);
                break;
            case ResponderConfig::WireCollisionPolicy::corrupt_current:
                const_cast<PendingTransmission*>(busy)->corrupted = true;
                accepted = false;
                break;
            case ResponderConfig::WireCollisionPolicy::discard_new:
            default:
                accepted = false;
                break;
        }
    }
    if (accepted) {
        const uint64_t start = nextAvailableLocked(port, nowUs);
        PendingTransmission pending;
        pending.readyAtUs = start + config_.responder_turnaround_us + durationLocked(frame.size());
        pending.port = std::move(port);
        pending.bytes.assign(frame.begin(), frame.end());
        pending.deliver = std::move(deliver);
        pending_.push_back(std::move(pending));
    }
    lock.unlock();
    for (PendingTransmission& done : ready)
        if (done.deliver) done.deliver(done.bytes);
    return accepted;
}

void RdmWireTransmissionSimulator::tick(uint64_t nowUs) {
    std::vector<PendingTransmission> ready;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        ready = drainReady(nowUs);
    }
    for (PendingTransmission& done : ready)
        if (done.deliver) done.deliver(done.bytes);
}

void RdmWireTransmissionSimulator::clear() {
    std::vector<PendingTransmission> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }
}
