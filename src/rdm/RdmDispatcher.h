#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "rdm/RdmHandlerTable.h"
#include "rdm/RdmResponse.h"
#include "rdm/RdmTypes.h"

class RdmDeviceInfoManager;
class RdmHandler;

// The controller-side dispatch of RDM messages received from devices: checks the framing and the
// checksum, lets the PID's handler file what an ACK carries into the store, then hands the message to
// every registered response callback (command execution, polling, the unified-device bridge).
//
// Threads: dispatch runs on the thread that delivers the message and takes no lock of its own; the
// store's rules apply (in the server: under the tick mutex). The callbacks run on that thread, inside
// the dispatch; add them before messages flow (at start-up) or under the same serialisation.
template <size_t N>
class RdmDispatcher {
public:
    using ResponseCallback = std::function<void(const RdmResponseDetails&)>;

    RdmDispatcher(const RdmHandlerMap& table, RdmDeviceInfoManager& store) : table_(table), store_(store) {}

    // Dispatch of one received message (the received bytes, nothing more):
    // - malformed framing (fewer than 26 bytes, L below 24, fewer than L + 2 bytes, PDL != L - 24):
    //   warning, `error` 2, nothing answered and no callback (there is no message to report);
    // - checksum mismatch: warning, `error` 1;
    // - a PID without handler: warning, `error` 3, the UNKNOWN_PID NACK written into the response
    //   buffer (when it has room) but not marked answered;
    // - otherwise `error` 0, and for response type / port id 0 the handler runs (an ACK is filed; a
    //   request with port id 0 is answered into the buffer). For a list whose handler assembles
    //   ACK_OVERFLOW parts, the parts of one source, PID and sub-device are gathered and the final ACK
    //   files the whole list; a NACK or ACK_TIMER in between, a part more than kOverflowPartGap after
    //   the one before, or more than kMaxAssembledBytes of data ends the gathering with nothing filed
    //   (the record keeps its earlier value) and a warning "RDM list answer in parts from <uid> (PID
    //   0x<pid>) incomplete: ..."; a list whose parts stop coming is so reported by the first dispatch
    //   after its gap, and its entry is kept (broken) until kAbandonedListKept, so that its late rest is
    //   not filed as a whole list.
    // Every message that was not malformed then reaches every callback, in registration order.
    // `now` (monotonic) only dates the parts.
    void handleMembers(std::span<const uint8_t> message, RdmResponse& response, RdmTransport transport,
                       std::chrono::microseconds now = {});

    static constexpr std::chrono::microseconds kOverflowPartGap{5'000'000};
    static constexpr std::chrono::microseconds kAbandonedListKept{4 * kOverflowPartGap};
    static constexpr size_t kMaxAssembledBytes = 4096;
    static constexpr size_t kMaxAssemblies = 1024;  // lists being gathered at once
    size_t assemblyCount() const { return assemblies_.size(); }

    // The handler of a PID, or null (absent, or a null handler).
    const RdmHandler* findHandler(uint32_t pid) const;

    void addCallback(ResponseCallback callback) { callbacks_.push_back(std::move(callback)); }
    size_t callbackCount() const { return callbacks_.size(); }

    const RdmHandlerMap& table() const { return table_; }
    RdmDeviceInfoManager& deviceInfoManager() const { return store_; }

private:
    struct AssemblyKey {
        uint64_t source = 0;
        uint16_t pid = 0;
        uint16_t subDevice = 0;
        auto operator<=>(const AssemblyKey&) const = default;
    };
    struct Assembly {
        std::vector<uint8_t> data;
        std::chrono::microseconds lastPartAt{};
        bool broken = false;  // a part was lost or the list grew too long: nothing is filed
        bool reported = false;  // its loss was logged
    };
    // Logs the loss of a list once (`assembly` carries the mark; null: log).
    void reportIncomplete(const AssemblyKey& key, Assembly* assembly);
    // Drops (and reports) the lists whose parts stopped coming; at most once per kOverflowPartGap.
    void sweepAbandoned(std::chrono::microseconds now);
    // One part (ACK_OVERFLOW), the end (ACK) or an interruption of a list answer in parts.
    void assemble(const RdmPacketMembers& packet, const RdmHandler& handler, RdmResponse& response,
                  std::chrono::microseconds now);

    RdmHandlerMap table_;  // a view of the shared table
    RdmDeviceInfoManager& store_;
    std::vector<ResponseCallback> callbacks_;
    std::map<AssemblyKey, Assembly> assemblies_;  // bound kMaxAssemblies; an entry leaves with its end or its gap
    std::chrono::microseconds nextSweepAt_{};
};

extern template class RdmDispatcher<kRdmHandlerCount>;
