#pragma once
// What the two LLRP test programs share: the host link list reduced to one interface, a stop flag for
// SIGINT/SIGTERM and random CIDs.
#include <csignal>

#include <atomic>

#include "devicemodel/UnifiedDeviceId.h"
#include "foundation/AcnCid.h"
#include "ToolSupport.h"

namespace llrp_tool {

inline std::atomic<bool> stopRequested{false};

inline void installStopHandler() {
    struct sigaction action{};
    action.sa_handler = [](int) { stopRequested.store(true); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

using tool::useOnlyInterface;

inline AcnCid randomCid() { return AcnCid(randomUuid()); }

}  // namespace llrp_tool
