/*
 * Forwards tap connections to the controller, which does the locking and slot counting, and
 * reports the size of its slot arrays.
 */
#include "controller/NXControllerUniverseTaps.h"

#include "controller/NXController.h"

// The capacity is the fixed total for a kind, not the number of slots still free.
size_t NXControllerUniverseTaps::monitorCapacity(uint8_t kind) const {
    switch (kind) {
        case UniverseAddress::kKindArtNet: return NXController::kArtNetMonitorSlots;
        case UniverseAddress::kKindSacn: return NXController::kSacnMonitorSlots;
        case UniverseAddress::kKindSignet: return NXController::kSignetMonitorSlots;
        default: return 0;
    }
}

bool NXControllerUniverseTaps::connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) {
    return controller_.connectUniverseOutput(address, tap);
}

void NXControllerUniverseTaps::disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) {
    controller_.disconnectUniverseOutput(address, tap);
}
