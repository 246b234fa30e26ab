#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "devicemodel/StaticContainers.h"
#include "foundation/ConnectionInfo.h"
#include "llrp/LlrpHandler.h"

// The LLRP dispatcher: checks the preamble and root layer of every received datagram and hands it to the
// handler registered for its LLRP vector.
namespace NX::LLRP {

class ILlrpScheduler;

using LlrpHandlerMap = StaticMap<LlrpHandler*>;
using LlrpHandlerEntry = LlrpHandlerMap::Entry;

class LlrpDispatcherBase {
public:
    // `map` is a view of a table its owner keeps alive; it is sorted once (by the map) and never changed,
    // so dispatch reads it without a lock.
    explicit LlrpDispatcherBase(LlrpHandlerMap map) : map_(map) {}
    LlrpDispatcherBase(const LlrpDispatcherBase&) = delete;
    LlrpDispatcherBase& operator=(const LlrpDispatcherBase&) = delete;

    // One received datagram, in this order; each drop writes one warning (event "protocol.llrp.probe",
    // fields srcIp and len) and ends the call:
    // 1. 65 bytes or fewer: "LLRP: dropping too-short packet";
    // 2. preamble, packet identifier, root flags (below 0xF0) or root vector wrong, or a root length below
    //    50: "LLRP: dropping invalid root layer";
    // 3. shorter than root length + 16: "LLRP: dropping truncated packet" (field expected);
    // 4. the LLRP vector (bytes 42-45) without handler (or with a null one) is dropped silently; otherwise
    //    the handler gets the datagram up to the end of its root PDU (bytes behind it are ignored).
    // Runs on the receiving thread; the handlers' rules apply.
    void handleBuffer(std::span<const uint8_t> datagram, const ConnectionInfo& source, ILlrpScheduler& scheduler) const;

    // The handler of an LLRP vector, or null.
    LlrpHandler* findHandler(uint32_t vector) const;

private:
    LlrpHandlerMap map_;
};

// A dispatcher over a table of N (vector, handler) pairs, which the owner keeps alive.
template <size_t N>
class LlrpDispatcher : public LlrpDispatcherBase {
public:
    using Table = std::array<LlrpHandlerEntry, N>;
    explicit LlrpDispatcher(Table& table) : LlrpDispatcherBase(LlrpHandlerMap(table.data(), table.size())) {}
};

}  // namespace NX::LLRP
