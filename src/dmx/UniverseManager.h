#pragma once
#include <atomic>
#include <cstdint>

#include "devicemodel/StaticContainers.h"
#include "dmx/UniverseAddress.h"
#include "dmx/UniverseOwner.h"

class NXSystemTimeInterface;

// The graph of DMX universe owners and processors: the owners by address, the processing edges from a
// source node to its processors, and the data timeouts. One instance is registered process-wide (the
// controller core's); owners reach it through instance().
//
// Time: the graph reads the monotonic time of the time source it was given (timeouts, write times).
//
// Threads: the graph has no lock of its own. Every operation (the data path of the receive threads, the
// timeout pass of the tick, wiring by the controller) runs under the controller's tick mutex. Nodes must
// not be destroyed while a notification runs.
class UniverseManager {
public:
    using OwnerTable = StaticMultimap<UniverseAddress, UniverseOwner*, 10>;
    using EdgeTable = StaticMultimap<UniverseGraphNode*, UniverseGraphNode*, 10>;

    // Registers the new instance (an earlier registered one is replaced, with an error line). `time` must
    // outlive the manager.
    explicit UniverseManager(NXSystemTimeInterface& time);
    // Unregisters the instance when it is the registered one.
    ~UniverseManager();
    UniverseManager(const UniverseManager&) = delete;
    UniverseManager& operator=(const UniverseManager&) = delete;

    static UniverseManager* instance() { return registered_.load(std::memory_order_acquire); }
    static bool hasInstance() { return instance() != nullptr; }

    // The low 16 bits of this counter address each new sACN merger; it advances once per merger.
    static std::atomic<uint32_t> rollingCounter;

    // False (and an error line) when an owner already holds that address, or for a null owner.
    bool addOwner(UniverseOwner* owner);
    // Removes every entry under the owner's current address, whichever owner it holds; false when none.
    bool removeOwner(UniverseOwner* owner);
    UniverseOwner* getUniverseOwner(UniverseAddress address) const;
    const OwnerTable& getUniverseOwnersByAddress() const { return owners_; }
    // Moves the owner registered at `from` to `to`.
    void changeInputUniverse(UniverseAddress from, UniverseAddress to);

    // Appends the edge after the source's existing ones (nothing if it exists): a source's processors are
    // told in the order they were connected. Null nodes are ignored.
    void addProcessingEdge(UniverseGraphNode* source, UniverseGraphNode* processor);
    void removeProcessingEdge(UniverseGraphNode* source, UniverseGraphNode* processor);
    // Removes every edge into the processor (and, for removeProcessingEdgesFromNode, out of the source).
    void removeProcessingEdgesToNode(UniverseGraphNode* processor);
    void removeProcessingEdgesFromNode(UniverseGraphNode* source);
    // The source of the first edge (table order) into the processor, or null.
    UniverseGraphNode* getFirstSourceNode(UniverseGraphNode* processor) const;
    bool hasProcessingEdge(UniverseGraphNode* source, UniverseGraphNode* processor) const;
    const EdgeTable& getProcessingEdges() const { return edges_; }

    // Every processor of info->owner gets handleChangedData(info), in edge order.
    void notifyProcessorsOfUniverseChange(const DataChangeInfo* info);
    // Every processor of owner gets handleTimeout(owner).
    void notifyProcessorsOfUniverseTimeout(const UniverseOwner* owner);

    // checkTimeout() / resetTimeout() of every registered owner, in address order.
    void checkTimeout();
    // The first time (monotonic µs) at which checkTimeout() has something to do; empty when none.
    std::optional<int64_t> nextTimeoutDue() const;
    void resetTimeout();
    // Moves whenever an owner's time-out may have come sooner (universeGraphTimeoutArmed), from any
    // thread. While it and version() stay, nextTimeoutDue() is no sooner than when it was last read: a
    // write to a live universe only moves its time-out later.
    uint64_t timeoutsArmed() const { return timeoutsArmed_.load(std::memory_order_acquire); }
    void noteTimeoutArmed() { timeoutsArmed_.fetch_add(1, std::memory_order_acq_rel); }

    // Changes with every change of the owner table or the edges (and differs between managers): what a
    // reader keeps of the graph (a route, an owner looked up) is valid while this stays the same.
    uint64_t version() const { return version_; }

    NXSystemTimeInterface& getTimeInterface() const { return time_; }
    // Monotonic microseconds of the time source.
    int64_t nowMicroseconds() const;

private:
    // Every processor of the source, as connected when the call began. The processors of a node are
    // looked up once per graph version and kept in the node.
    template <class Fn>
    void forEachProcessor(const UniverseGraphNode* source, Fn&& fn);
    void changed();

    static std::atomic<UniverseManager*> registered_;
    // The source of versions: unique across managers, never 0.
    static std::atomic<uint64_t> versions_;

    NXSystemTimeInterface& time_;
    OwnerTable owners_;
    EdgeTable edges_;
    uint64_t version_;
    std::atomic<uint64_t> timeoutsArmed_{0};
};
