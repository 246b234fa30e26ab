#pragma once
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "simulator/ResponderConfig.h"

// The values a controller can set on a simulated device that a real device keeps in its own memory
// across a power cycle: the Art-Net node's short and long names and its ports' universes (ArtAddress,
// the gateway's DMX port form), the gateway's name on its settings page, and the label, DMX start
// address and personality of the root RDM device and of every fixture behind the ports (RDM SET over Art-Net, LLRP or Sig-Net). The device reports them
// through ResponderPlatform::deviceValuesHook; a host that keeps them hands them back with
// applyDeviceValues before it builds the device again.
//
// Form (what ResponderApp::deviceValues gives):
//   {"artnet": {"short_name": text, "long_name": text, "port_universes": [n, …]},
//    "kaldor": {"device_name": text},  (a gateway's name on its settings page)
//    "rdm": {"device_label": text, "dmx_start_address": n, "current_personality": n},
//    "fixtures": [{"uid": {"manufacturer": n, "device_id": n}, "device_label": …, …}, …]}
// Every member may be missing (that value stays as configured). A fixture is found by its UID as the
// configuration writes it; one the configuration no longer holds is passed over. Identify, addresses,
// protocol switches and the gateway's other sections are not kept: a device starts without them.
namespace responder {

// Applies `values` to `config`. A value of the wrong kind or out of its field's range (a label above 32
// bytes, a personality the device does not have, a universe outside 15 bits or outside net/subnet)
// writes one line to `errors` and leaves `config` as it was.
bool applyDeviceValues(ResponderConfig& config, const nlohmann::json& values, std::ostream& errors);

}  // namespace responder
