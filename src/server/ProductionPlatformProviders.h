#pragma once
#include "server/ServerPlatformProviders.h"

// The providers of the production server: both factories set, the demo lifecycle service on, runtime
// mode OnDemand, alerts need a signed-in session user, every other hook and runtime control empty.
//
// The two factories build the host link manager and the controller; this build has neither yet, so they
// throw std::runtime_error ("... not available in this build"). They are never called: OnDemand starts
// no runtime until a rig is opened through the API.
ServerPlatformProviders makeProductionPlatformProviders();
