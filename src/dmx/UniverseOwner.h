#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dmx/Universe.h"
#include "dmx/UniverseAddress.h"

// A node of the universe graph: something that is told when the data of a source it is connected to
// changed or timed out. Both handlers do nothing by default. Nodes belong to their creators; the
// UniverseManager keeps plain pointers and never deletes one. Remove a node from the owner table and from
// every edge before destroying it.
class UniverseGraphNode {
public:
    UniverseGraphNode() = default;
    UniverseGraphNode(const UniverseGraphNode&) = delete;
    UniverseGraphNode& operator=(const UniverseGraphNode&) = delete;
    virtual ~UniverseGraphNode() = default;

    virtual void handleChangedData(const DataChangeInfo* info) { (void)info; }
    virtual void handleTimeout(const UniverseOwner* owner) { (void)owner; }

private:
    friend class UniverseManager;
    // The manager's record of this node's processors, valid while the graph's version is `routeVersion_`
    // (0: none); kept for nodes with at most kRouteCapacity processors. Under the graph's lock.
    static constexpr size_t kRouteCapacity = 8;
    mutable uint64_t routeVersion_ = 0;
    mutable size_t routeCount_ = 0;
    mutable std::array<UniverseGraphNode*, kRouteCapacity> routeTargets_{};
};

// Data held back while an input is synchronised, released by the next sync.
struct UniverseSyncBuffer {
    std::array<uint8_t, kDmxUniverseSize> data{};
    uint16_t length = 0;
};

// A node that holds or presents one universe under a UniverseAddress.
class UniverseOwner : public UniverseGraphNode {
public:
    virtual UniverseView getOwnedUniverseData() const = 0;
    virtual void checkTimeout() {}
    // The first time (monotonic µs of the graph's clock) at which checkTimeout() has something to do;
    // empty when nothing can time out. An owner that overrides checkTimeout() overrides this too.
    virtual std::optional<int64_t> nextTimeoutDue() const { return std::nullopt; }
    virtual void resetTimeout() {}
    virtual UniverseAddress getUniverseAddress() const = 0;
    virtual void sync() {}
    virtual void synced() {}
    virtual void syncLost() {}
    virtual bool isSyncEnabled() const { return false; }
    virtual void setUniverseAddressInternally(UniverseAddress address) = 0;
    virtual UniverseSyncBuffer* getSyncData() { return nullptr; }

    // Tells this owner's processors that its data changed (with getOwnedUniverseData()).
    void notifyProcessors();
    // Re-addresses the owner; an owner registered with the manager stays registered (under the new address).
    void setUniverseAddress(UniverseAddress address);
};

// An owner without a buffer of its own: it only carries its address.
class TransientUniverseOwner : public UniverseOwner {
public:
    explicit TransientUniverseOwner(UniverseAddress address = {}) : address_(address) {}
    UniverseAddress getUniverseAddress() const override { return address_; }
    void setUniverseAddressInternally(UniverseAddress address) override { address_ = address; }

protected:
    UniverseAddress address_;
};

// An owner with its own universe buffer, data timeout and sync state.
class BufferedUniverseOwner : public UniverseOwner {
public:
    static constexpr int64_t kDefaultDataTimeoutUs = 4'000'000;
    static constexpr int64_t kDefaultSyncTimeoutUs = 4'000'000;

    explicit BufferedUniverseOwner(UniverseAddress address = {}) { universe_.address = address; }

    UniverseView getOwnedUniverseData() const override { return universe_.view(); }
    // Times the data out (once, telling the processors) after dataTimeout without a write, and drops out
    // of synchronised mode (syncLost) after syncTimeout without a sync.
    void checkTimeout() override;
    std::optional<int64_t> nextTimeoutDue() const override;
    void resetTimeout() override {
        if (!universe_.timedOut) return;
        universe_.timedOut = false;
        universeGraphTimeoutArmed();
    }
    UniverseAddress getUniverseAddress() const override { return universe_.address; }
    // Releases the held data (when synchronised) and enters synchronised mode; nothing without a sync buffer.
    void sync() override;
    bool isSyncEnabled() const override { return lastSync_ > 0; }
    void setUniverseAddressInternally(UniverseAddress address) override { universe_.address = address; }
    // Writes the view into the universe and tells the processors.
    virtual void updateUniverseAndNotify(UniverseView view);

    const Universe& getOwnedUniverse() const { return universe_; }
    Universe& getOwnedUniverse() { return universe_; }
    int64_t lastSync() const { return lastSync_; }
    int64_t dataTimeout() const { return dataTimeout_; }
    // How long data stays valid without a write (microseconds); the receiver feeding the owner sets it.
    void setDataTimeout(int64_t timeoutUs) {
        if (timeoutUs < dataTimeout_ && !universe_.timedOut) universeGraphTimeoutArmed();
        dataTimeout_ = timeoutUs;
    }
    int64_t syncTimeout() const { return syncTimeout_; }

protected:
    Universe universe_;
    int64_t lastSync_ = 0;  // monotonic microseconds of the last sync; 0 = not synchronised
    int64_t dataTimeout_ = kDefaultDataTimeoutUs;
    int64_t syncTimeout_ = kDefaultSyncTimeoutUs;
};

// An owner fed from the network: adds the sync buffer, the last packet length and a drop counter.
class UniverseInput : public BufferedUniverseOwner {
public:
    using BufferedUniverseOwner::BufferedUniverseOwner;

    UniverseSyncBuffer* getSyncData() override { return &syncBuffer_; }
    // While synchronised the data goes to the sync buffer (only the write time is refreshed, so held data
    // keeps the data timeout away); otherwise it is written and the processors are told.
    virtual void processDmxDataFromNetwork(std::span<const uint8_t> data, uint8_t unused = 0);

    uint16_t lastLength() const { return lastLength_; }
    uint64_t droppedPackets() const { return droppedPackets_; }
    const UniverseSyncBuffer& syncBuffer() const { return syncBuffer_; }

protected:
    UniverseSyncBuffer syncBuffer_;
    uint16_t lastLength_ = 0;
    uint64_t droppedPackets_ = 0;
};
