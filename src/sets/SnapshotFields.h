#pragma once
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The comparable side of a set's device entry: the configuration with only the settings that recall
// can compare and restore, and its flat field paths ("dmxAddress", "ports.1", "kaldor.settings.name").
// Pure functions; any thread.
namespace ks::sets {

// Field path to value, in byte order of the paths.
using FieldMap = std::map<std::string, nlohmann::json>;

// The comparable configuration of a raw (or stored) configuration under the device's display object:
// a personality below 1 dropped, ports sanitised into an object keyed by decimal index, and the network
// fields kept only where the device owns its address (none for RDM-only devices, devices that borrow
// their parent's network and gateways, which keep theirs under "kaldor"; only "ipConfig" under DHCP).
// Idempotent. Anything but an object gives an empty object.
nlohmann::json comparableConfiguration(nlohmann::json configuration, const nlohmann::json& display);
// The port list as comparableConfiguration keeps it: an object of the sanitised ports by decimal index.
nlohmann::json comparablePorts(const nlohmann::json& ports);

// Adds the fields of `value` under `prefix` to `fields` (inserting or overwriting): one sanitised port
// ("ports.<key>") is one field; other objects are walked; empty strings and empty objects give nothing.
void flattenFields(const nlohmann::json& value, const std::string& prefix, FieldMap& fields);
// The same walk, handing each field's path and value to `visit` in path order without copying.
void forEachField(const nlohmann::json& value, const std::string& prefix,
                  const std::function<void(const std::string&, const nlohmann::json&)>& visit);

// The fields of a device entry: its configuration made comparable under its display, flattened.
FieldMap comparableFields(const nlohmann::json& deviceEntry);
// The same fields of an entry that is used up: the values are moved out of its configuration, which the
// caller must not read again (its other members are left as they are).
FieldMap takeComparableFields(nlohmann::json& deviceEntry);
// takeComparableFields of an entry whose configuration is comparable already under its display (as
// buildSnapshotOf makes every entry): the configuration is flattened as it is, without working the
// port, personality and network rules out a second time.
FieldMap takeFieldsOfComparable(nlohmann::json& deviceEntry);

} // namespace ks::sets
