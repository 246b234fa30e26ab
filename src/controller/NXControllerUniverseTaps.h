#pragma once
#include <cstddef>
#include <cstdint>

#include "dmx/UniverseAddress.h"

class NXController;
class UniverseGraphNode;

// Where the live DMX viewer attaches its taps: the controller's universe graph. `NXControllerUniverseTaps`
// is the production form; tests give a fake.
class IUniverseTapController {
public:
    virtual ~IUniverseTapController() = default;
    virtual bool connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) = 0;
    virtual void disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) = 0;
    // How many universes of `kind` (a UniverseAddress kind) the controller can tap at once; 0: no bound
    // of its own. The viewer shares that many among its clients.
    virtual size_t monitorCapacity(uint8_t kind) const {
        (void)kind;
        return 0;
    }
};

// The controller's monitor inputs as taps: each (dis)connect takes the tick lock (see the controller's
// universe-monitor slots), so never call them while holding a lock that frame delivery takes.
class NXControllerUniverseTaps final : public IUniverseTapController {
public:
    explicit NXControllerUniverseTaps(NXController& controller) : controller_(controller) {}
    bool connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) override;
    void disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) override;
    size_t monitorCapacity(uint8_t kind) const override;

private:
    NXController& controller_;
};
