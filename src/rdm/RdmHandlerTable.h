#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "devicemodel/StaticContainers.h"

class RdmHandler;

// The one table of parameter handlers, shared by every RDM manager, dispatcher and responder of the
// process.

inline constexpr size_t kRdmHandlerCount = 47;

// (PID, handler). Every row of the configured table has a handler; code that searches the table still
// treats a null handler as missing.
using RdmHandlerEntry = std::pair<uint32_t, const RdmHandler*>;
using RdmHandlerMap = StaticMap<const RdmHandler*>;

// The 47 entries in table order (DEVICE_INFO first, RESET_DEVICE last). The handlers are process-wide
// objects created at the first call (thread-safe) and destroyed at exit.
std::array<RdmHandlerEntry, kRdmHandlerCount> getConfiguredRdmHandlers();

// The table sorted ascending by PID, built once on first use (thread-safe) and never changed: safe to
// search from any thread without a lock.
const RdmHandlerMap& rdmHandlerMap();

// The handler of a PID, or null when the PID is not in the table.
const RdmHandler* findRdmHandler(uint16_t pid);
