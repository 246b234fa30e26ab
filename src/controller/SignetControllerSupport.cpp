#include "controller/SignetControllerSupport.h"

#include "controller/SignetEnabledControllerSupport.h"

namespace nxcontroller::signet_support {

std::unique_ptr<ControllerSupport> create() { return std::make_unique<EnabledControllerSupport>(); }

}  // namespace nxcontroller::signet_support
