#include "controller/SignetControllerSupport.h"

namespace nxcontroller::signet_support {

std::unique_ptr<ControllerSupport> create() { return nullptr; }

}  // namespace nxcontroller::signet_support
