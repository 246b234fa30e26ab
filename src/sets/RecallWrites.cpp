/*
 * Sends the saved settings of a Set to live devices and records an outcome for each command it
 * tries. PendingPaths holds the field paths still to be restored per device: a write runs if its
 * path is pending, and runCommand removes the path afterwards, whether the command succeeded or
 * failed. What cannot be written stays pending and gets no outcome here. writeDevice covers names,
 * DMX settings, ports and gateway sections but leaves the address fields to writeNetworks;
 * restoreTopology sends the device order on its own. The open Rig is compared with the starting
 * one before commands go out.
 */
#include "sets/RecallWrites.h"

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "catalogue/DevicePortKeys.h"
#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "db/SetState.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/RdmDeviceChain.h"
#include "sets/JsonValues.h"
#include "sets/RecallRules.h"
#include "sets/UniverseKeys.h"

namespace ks::sets {

namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;

// A text shorter than the prefix compares unequal, so it gives false without a length test.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// A saved number the device cannot take: outside [low, high]. Values of other types are not judged here;
// the write step reads them and reports the failure.
bool outOfRange(const json& value, double low, double high) {
    // Both bounds are allowed: for 1 to 512, the value 512 passes and 513 does not. The test is
    // made on the double, before callers narrow the number to a type in which it could wrap.
    return value.is_number() && (value.get<double>() < low || value.get<double>() > high);
}

std::string textMember(const json& object, const char* key) {
    // Anything but a text, such as a number or null, reads as empty, so callers test one case.
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

template <class Update>
std::vector<Update> updateList(const json& list) {
    std::vector<Update> updates;
    updates.reserve(list.size());
    // An element that fails to convert throws out of the whole list, so a list is never sent in
    // part.
    for (const json& element : list) {
        updates.push_back(element.get<Update>());
    }
    return updates;
}

constexpr const char* kAvailabilityChanged = "The Rig or device availability changed. Review the Set again.";

} // namespace

// A device that was never listed and one whose paths are used up give the same answer, since
// consume leaves an empty set behind.
bool PendingPaths::emptyFor(const std::string& stableId) const {
    const auto found = devices_.find(stableId);
    return found == devices_.end() || found->second.empty();
}

// True for a pending path and also for a parent of one: with "ports.2.universe" pending, "ports.2"
// is pending as well.
bool PendingPaths::pending(const std::string& stableId, const std::string& path) const {
    const auto found = devices_.find(stableId);
    if (found == devices_.end()) {
        return false;
    }
    const std::set<std::string>& paths = found->second;
    if (paths.contains(path)) {
        return true;
    }
    // Every path below `path` sorts in one run from "<path>." on.
    const std::string below = path + ".";
    const auto next = paths.lower_bound(below);
    return next != paths.end() && startsWith(*next, below);
}

// Removes the path with everything below it, because one command restores the whole group.
// Consuming "ports.2" drops "ports.2.universe" but leaves "ports.20".
void PendingPaths::consume(const std::string& stableId, const std::string& path) {
    const auto found = devices_.find(stableId);
    if (found == devices_.end()) {
        return;
    }
    std::set<std::string>& paths = found->second;
    paths.erase(path);
    const std::string below = path + ".";
    auto next = paths.lower_bound(below);
    while (next != paths.end() && startsWith(*next, below)) {
        // erase returns the following element; the old iterator is no longer valid.
        next = paths.erase(next);
    }
}

// The reference points into the array and holds until the next outcome is appended, which may move
// the elements.
json& appendOutcome(json& outcomes, const std::string& stableDeviceId, const std::string& field,
                    const std::string& status, const std::string& message) {
    outcomes.push_back(
        json{{"stableDeviceId", stableDeviceId}, {"field", field}, {"status", status}, {"message", message}});
    return outcomes.back();
}

// Condenses the live state behind the reviewed changes into one text, so that a caller can tell by
// comparing two results whether the devices moved on since a review. Entries with another status
// do not count. The ids are keys of a JSON object, which keeps them sorted, so the order of the
// entries does not matter.
std::string mvrReviewFingerprint(const json& reviewEntries, const json& liveDevices) {
    json reduced = json::object();
    for (const json& entry : reviewEntries) {
        if (json_values::textOr(entry, "status", "") != "changes") {
            continue;
        }
        const std::string stableId = json_values::textOr(entry, "stableId", "");
        const auto live = liveDevices.is_object() ? liveDevices.find(stableId) : liveDevices.end();
        if (!liveDevices.is_object() || live == liveDevices.end()) {
            // A null marks a device that is not live, so its coming or going changes the result.
            reduced[stableId] = nullptr;
            continue;
        }
        const json display = live->value("display", json::object());
        const json configuration = live->value("configuration", json::object());
        // A missing member becomes null, so absent and null count as the same state.
        const auto member = [](const json& object, const char* key) {
            return object.is_object() && object.contains(key) ? object.at(key) : json();
        };
        reduced[stableId] = {{"rdmUid", member(display, "rdmUid")},
                             {"modelId", member(display, "modelId")},
                             {"universeKeys", live->value("universeKeys", json::array())},
                             {"dmxAddress", member(configuration, "dmxAddress")},
                             {"dmxPersonalityIndex", member(configuration, "dmxPersonalityIndex")},
                             {"rdmDeviceLabel", member(configuration, "rdmDeviceLabel")}};
    }
    // The replace handler keeps dump() from throwing on a text that is not valid UTF-8. std::hash
    // promises equal results for equal text only within one run of the program, so compare values
    // from the same run.
    return std::to_string(std::hash<std::string>{}(reduced.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// Returns nothing when a number does not fit the device's 16-bit fields. Members that are missing
// or unusable stay unset, and a port that is not an object yields a write with index 0 alone.
std::optional<PortWrite> portWrite(const json& port) {
    PortWrite write;
    const json index = port.is_object() ? port.value("index", json(0)) : json(0);
    // Checked before the cast, where 65536 would wrap to 0 and address another port.
    if (outOfRange(index, 0, 65535)) {
        return std::nullopt;
    }
    write.index = static_cast<std::uint16_t>(json_values::wholeNumber(index));
    if (!port.is_object()) {
        return write;
    }
    if (const auto name = port.find("portName"); name != port.end() && name->is_string()) {
        write.name = name->get<std::string>();
    }
    if (const auto universe = port.find("universe"); universe != port.end() && universe->is_number()) {
        // Too large a universe rejects the whole port, while a negative one just leaves the
        // universe unset: 70000 returns nothing, and -1 still lets the name and protocol through.
        if (universe->get<double>() > 65535) {
            return std::nullopt;
        }
        if (universe->get<double>() >= 0) {
            write.universe = static_cast<std::uint16_t>(json_values::wholeNumber(*universe));
        }
    }
    const std::string protocol = normalizeProtocol(json_values::textOr(port, "protocol", ""));
    // An empty or unknown protocol leaves `sacn` unset. A known one sets it to true for "SACN" and
    // to false otherwise.
    if (!protocol.empty() && protocol != "UNKNOWN") {
        write.sacn = protocol == "SACN";
    }
    return write;
}

// Accepts the same modes as networkBlocker in the recall rules: "dhcp" needs nothing more, another
// mode needs a valid address and mask, and an empty mode gives no write.
std::optional<NetworkWrite> networkWrite(const json& configuration) {
    const std::string ipConfig = textMember(configuration, "ipConfig");
    if (ipConfig == "dhcp") {
        return NetworkWrite{.dhcp = true};
    }
    if (ipConfig.empty()) {
        return std::nullopt;
    }
    const std::string address = textMember(configuration, "ipAddress");
    const std::string mask = textMember(configuration, "subnetMask");
    if (!StringFunctions::isValidIpString(address) || !StringFunctions::isValidIpString(mask)) {
        return std::nullopt;
    }
    NetworkWrite write{.dhcp = false, .address = StringFunctions::strToIp(address), .mask = StringFunctions::strToIp(mask)};
    // The gateway is optional: an invalid one is left out and does not stop the address from being
    // restored.
    if (const std::string gateway = textMember(configuration, "defaultGateway"); StringFunctions::isValidIpString(gateway)) {
        write.gateway = StringFunctions::strToIp(gateway);
    }
    return write;
}

// `devices` may be null, in which case writeDevice and writeNetworks do nothing, and `handingOver`
// may be empty. `openRigId` is called without a test, so it must be set. `startRig` is the id that
// later answers of `openRigId` are compared with.
RecallWriter::RecallWriter(IDeviceController* devices, INetworkController& network,
                           std::function<std::string()> openRigId, std::string startRig, json& outcomes,
                           PendingPaths& pending, std::function<void(const std::string&)> handingOver)
    : devices_(devices), network_(network), openRigId_(std::move(openRigId)), startRig_(std::move(startRig)),
      outcomes_(outcomes), pending_(pending), handingOver_(std::move(handingOver)) {}

// A returned text means "do not write". The Rig id is asked for on each call, so a switch in the
// middle of a recall stops the writes that follow.
std::optional<std::string> RecallWriter::deviceGuard(const UIDevice& device) const {
    if (openRigId_() != startRig_) {
        return "The open Rig changed. Compare again before applying.";
    }
    if (device.isReadOnly()) {
        return "This device is read-only.";
    }
    return std::nullopt;
}

// Runs one command and appends one outcome for it. A write that returns false and one that throws
// a std::exception both end as "failed", so later commands still run. The returned pointer is
// never null and is good until the next outcome is appended.
json* RecallWriter::runCommand(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                               const std::string& field, const std::vector<std::string>& consumed,
                               const std::function<bool()>& write) {
    json* entry = nullptr;
    try {
        // The device as it is now: it may have turned read-only since the last write.
        const std::shared_ptr<const UIDevice> current = network_.getDeviceByStableId(stableId);
        // If the device is not found any more, the guard uses `live` instead, so `live` must not
        // be null then.
        if (deviceGuard(current ? *current : *live)) {
            throw NetworkSetConflictError(kAvailabilityChanged);
        }
        // Told before the write, so the receiver knows of the device even if the command fails
        // halfway.
        if (handingOver_) {
            handingOver_(stableId);
        }
        const bool accepted = write();
        entry = &appendOutcome(outcomes_, stableId, field, accepted ? "applied" : "failed",
                               accepted ? kChangeAccepted : kCommandFailed);
    } catch (const std::exception& error) {
        NXLOG_ERROR().kv("stableId", stableId).kv("field", field).errorMessage(error.what()).message("Set command failed");
        entry = &appendOutcome(outcomes_, stableId, field, "failed", kCommandFailed);
    }
    // Reached after success and failure alike: the outcome above already accounts for these paths,
    // so they must not stay pending and be handled twice.
    for (const std::string& path : consumed) {
        pending_.consume(stableId, path);
    }
    return entry;
}

// Each step needs the saved value, a pending path and a fact that says the device can take it. A
// step that lacks one of them is passed over without an outcome, and its path stays pending.
void RecallWriter::writeDevice(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                               const ResolvedDevice& resolved, const json& configuration) {
    if (!configuration.is_object() || !devices_) {
        return;
    }
    IDeviceController& devices = *devices_;
    // Read once for all steps. This takes the tick lock, so the caller must not hold it.
    const RecallFacts facts = recallFacts(resolved);
    const auto has = [&](const char* key) { return configuration.contains(key); };
    const auto pending = [&](const std::string& path) { return pending_.pending(stableId, path); };
    const auto kaldor = configuration.find("kaldor");
    const bool gateway = facts.gatewayHandle && kaldor != configuration.end() && kaldor->is_object();
    // `gateway` is tested first because it proves that `kaldor` points to an object; without it
    // the dereference would not be allowed.
    const auto gatewaySection = [&](const char* section) {
        return gateway && kaldor->contains(section) && pending(std::string("kaldor.") + section);
    };

    // The device name is restored by the write of the name field it follows: the gateway's settings, the
    // label or the Art-Net name.
    const json noName;
    const json& deviceName = has("deviceName") ? configuration.at("deviceName") : noName;
    if (gatewaySection("settings")) {
        std::vector<std::string> consumed = {"kaldor.settings"};
        // With the saved device name and the saved settings name both "Left 1", this one command
        // restores both, so both paths are consumed.
        if (const json& settings = kaldor->at("settings");
            settings.is_object() && settings.contains("deviceName") && deviceName == settings.at("deviceName")) {
            consumed.push_back("deviceName");
        }
        runCommand(stableId, live, "kaldor.settings", consumed, [&] {
            // A copy, since the configuration is const and "deviceType" has to go before the
            // conversion to the update model.
            json settings = kaldor->at("settings");
            if (settings.is_object()) {
                settings.erase("deviceType");
            }
            return devices.setKaldorSettings(resolved, settings.get<model::KaldorDeviceSettingsUpdate>(), std::nullopt)
                .has_value();
        });
    }
    if (has("rdmDeviceLabel") && pending("rdmDeviceLabel") && facts.rdmRecord) {
        const json& label = configuration.at("rdmDeviceLabel");
        std::vector<std::string> consumed = {"rdmDeviceLabel"};
        // If the settings write above has already consumed the name, consuming it again does
        // nothing.
        if (deviceName == label) {
            consumed.push_back("deviceName");
        }
        // The text is read inside the command, so a label of another type ends as a "failed"
        // outcome instead of leaving the function.
        runCommand(stableId, live, "rdmDeviceLabel", consumed, [&] {
            return devices.setRdmDeviceLabel(resolved, label.get<std::string>(), std::nullopt).has_value();
        });
    }
    if (has("artnetLongName") && pending("artnetLongName") && facts.artNetNode) {
        const json& name = configuration.at("artnetLongName");
        std::vector<std::string> consumed = {"artnetLongName"};
        if (deviceName == name) {
            consumed.push_back("deviceName");
        }
        runCommand(stableId, live, "artnetLongName", consumed, [&] {
            return devices.setArtNetLongName(resolved, name.get<std::string>(), std::nullopt).has_value();
        });
    }
    // Checked against 1 to 255 before the cast to 8 bits, where 256 would become 0. A number out
    // of range is not sent.
    if (has("dmxPersonalityIndex") && pending("dmxPersonalityIndex") && facts.rdmRecord &&
        !outOfRange(configuration.at("dmxPersonalityIndex"), 1, 255)) {
        runCommand(stableId, live, "dmxPersonalityIndex", {"dmxPersonalityIndex"}, [&] {
            const auto personality = json_values::wholeNumber(configuration.at("dmxPersonalityIndex"));
            return devices.setDmxPersonality(resolved, static_cast<std::uint8_t>(personality)).has_value();
        });
    }
    // The counterpart of the "dmxAddress" rule in recallBlocker: an RDM record is needed, and an
    // LLRP record rules the write out unless there is an Art-Net node too.
    const bool addressPath = facts.rdmRecord && !(facts.llrpRecord && !facts.artNetNode);
    if (has("dmxAddress") && pending("dmxAddress") && addressPath && !outOfRange(configuration.at("dmxAddress"), 1, 512)) {
        runCommand(stableId, live, "dmxAddress", {"dmxAddress"}, [&] {
            const auto address = json_values::wholeNumber(configuration.at("dmxAddress"));
            return devices.setDmxStartAddress(resolved, static_cast<std::uint16_t>(address)).has_value();
        });
    }
    // Each port is checked for being pending in writePorts, so the whole saved value is handed
    // over.
    if (has("ports") && (facts.artNetNode || facts.signet)) {
        writePorts(stableId, live, resolved, configuration.at("ports"));
    }
    if (gateway) {
        writeGatewaySections(stableId, live, resolved, *kaldor);
    }
}

// Sends one command per port, so one that fails does not hold back the others. An object gives its
// keys and an array its positions, and both lead to paths of the form "ports.2".
void RecallWriter::writePorts(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                              const ResolvedDevice& resolved, const json& ports) {
    const auto writeOne = [&](const std::string& key, const json& entry) {
        const std::string path = "ports." + key;
        // A port saved as not configured is left alone, in line with portBlocker, which says that
        // a universe cannot be cleared.
        if (!pending_.pending(stableId, path) || (entry.is_object() && !entry.value("configured", true))) {
            return;
        }
        bool usable = true;
        // A trial reading with three results: a value goes on to the command, an empty result
        // skips the port and leaves it pending, and an exception keeps `usable` true so that the
        // command reads the port again and reports the failure.
        try {
            usable = portWrite(entry).has_value();
        } catch (const std::exception&) {
            // Read again by the write step, which reports the failure.
        }
        if (!usable) {
            return;
        }
        runCommand(stableId, live, path, {path}, [&] {
            const PortWrite write = portWrite(entry).value();
            // The saved index is the port's position in the device's `ports`: mapped to the device's own
            // port as the REST port write maps it, so a saved Sig-Net endpoint reaches the endpoint and
            // the Art-Net port of its number stays untouched (and the other way round).
            std::optional<DevicePortKey> key = live ? devicePortKeyAt(*live, write.index) : std::nullopt;
            // Without a usable key the saved index is taken as an Art-Net port number. The range
            // test also makes the cast to 16 bits below exact.
            if (!key || key->number < 0 || key->number > std::numeric_limits<std::uint16_t>::max())
                key = DevicePortKey{write.index, PortOwner::ArtNet};
            // A Sig-Net endpoint's protocol is fixed: its saved protocol is not written back (the endpoint
            // refuses any protocol change, also one to what it already speaks).
            const std::optional<bool> sacn = key->owner == PortOwner::Signet ? std::nullopt : write.sacn;
            // The members of the write that are unset are passed on as they are, so a port saved
            // without a universe sends none.
            return devices_->setArtNetPort(resolved, static_cast<std::uint16_t>(key->number), key->owner, write.name,
                                           write.universe, sacn)
                .has_value();
        });
    };
    if (ports.is_object()) {
        for (const auto& [key, entry] : ports.items()) {
            writeOne(key, entry);
        }
    } else if (ports.is_array()) {
        // The position in the array serves as the key here, whatever "index" the entry itself
        // holds.
        for (std::size_t index = 0; index < ports.size(); ++index) {
            writeOne(std::to_string(index), ports[index]);
        }
    }
}

// Needs a non-null `devices_` and a `kaldor` that is an object; writeDevice checks both.
// "settings" and "ipConfig" are not handled here: writeDevice sends the first itself and
// writeNetwork the second.
void RecallWriter::writeGatewaySections(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                                        const ResolvedDevice& resolved, const json& kaldor) {
    IDeviceController& devices = *devices_;
    // A saved list that is not a list restores nothing: it is left to the sweep, never sent empty.
    const auto section = [&](const char* name, bool list, const std::function<bool(const json&)>& write) {
        const std::string path = std::string("kaldor.") + name;
        const auto found = kaldor.find(name);
        if (found == kaldor.end() || !pending_.pending(stableId, path) || (list && !found->is_array())) {
            return;
        }
        // Each section is a command of its own, so an error in one leaves the rest to run.
        runCommand(stableId, live, path, {path}, [&] { return write(*found); });
    };
    section("dmxPorts", true, [&](const json& saved) {
        return devices.setKaldorDmxPorts(resolved, updateList<model::KaldorDmxPortUpdate>(saved)).has_value();
    });
    section("dmxInputs", true, [&](const json& saved) {
        return devices.setKaldorDmxInputs(resolved, updateList<model::KaldorDmxInputUpdate>(saved)).has_value();
    });
    section("dmxMerge", false, [&](const json& saved) {
        return devices.setKaldorDmxMerge(resolved, saved.get<model::KaldorDmxMergeUpdate>()).has_value();
    });
    section("outputPorts", true, [&](const json& saved) {
        return devices.setKaldorOutputPorts(resolved, updateList<model::KaldorOutputPortUpdate>(saved)).has_value();
    });
    section("remoteInputs", true, [&](const json& saved) {
        return devices.setKaldorRemoteInputs(resolved, updateList<model::KaldorRemoteInputUpdate>(saved)).has_value();
    });
    section("remoteInputSettings", false, [&](const json& saved) {
        return devices.setKaldorRemoteInputSettings(resolved, saved.get<model::KaldorRemoteInputSettingsUpdate>())
            .has_value();
    });
    section("emergencyCue", false, [&](const json& saved) {
        return devices.setKaldorEmergencyCue(resolved, saved.get<model::KaldorEmergencyCueUpdate>()).has_value();
    });
}

// Works in two stages: it first collects the ports whose order can be restored, then sends them in
// a single call. Ports that drop out get their own "skipped" outcome, named for example
// "topology.2", while the ports sent share one outcome named "topology".
void RecallWriter::restoreTopology(const json& chains, bool selectionInForce) {
    std::vector<model::RdmDeviceChain> reorder;
    std::vector<std::string> reordered;  // stable ids of the nodes and devices of `reorder`
    const json noChains = json::array();
    // Both branches are named objects, so the loop runs over a reference and not over a copy.
    for (const json& chain : chains.is_array() ? chains : noChains) {
        if (json_values::textOr(chain, "status", "") != "changed") {
            continue;
        }
        const std::string source = json_values::textOr(chain, "sourceStableId", "");
        const std::int64_t portIndex = json_values::integerOr(chain, "portIndex", 0);
        const json restore = chain.value("restore", json::object());
        const std::string field = fmt::format("topology.{}", portIndex);
        if (!restore.value("possible", false)) {
            // With a selection in force, a port that cannot be restored is passed over without an
            // outcome.
            if (!selectionInForce) {
                appendOutcome(outcomes_, source, field, "skipped",
                              json_values::textOr(restore, "reason", "The device order cannot be restored."));
            }
            continue;
        }
        const auto usable = [&](const std::shared_ptr<const UIDevice>& device) {
            return device && !deviceGuard(*device);
        };
        const std::shared_ptr<const UIDevice> node = network_.getDeviceByStableId(source);
        bool found = usable(node);
        std::vector<std::string> deviceIds;
        // Starts with the node itself, which is handed over along with its devices.
        std::vector<std::string> stableIds = {source};
        for (const json& saved : chain.value("saved", json::array())) {
            // One unusable device gives up the whole port, because an order with a gap would not
            // be the saved one. Other ports are not affected.
            if (!found) {
                break;
            }
            const std::shared_ptr<const UIDevice> device = network_.getDeviceByStableId(saved.get<std::string>());
            found = usable(device);
            if (found) {
                // Two ids per device are kept: the current one for the reorder call and the stable
                // one for the handover.
                deviceIds.push_back(device->getId());
                stableIds.push_back(saved.get<std::string>());
            }
        }
        if (!found) {
            appendOutcome(outcomes_, source, field, "skipped",
                          "A device on this port disconnected or cannot be changed any more. Compare again.");
            continue;
        }
        model::RdmDeviceChain entry;
        entry.setArtnetDeviceId(node->getId());
        entry.setPortIndex(static_cast<double>(portIndex));
        entry.setRdmDeviceIds(deviceIds);
        reorder.push_back(std::move(entry));
        reordered.insert(reordered.end(), stableIds.begin(), stableIds.end());
    }
    if (reorder.empty()) {
        return;
    }
    try {
        // Asked again because the Rig may have changed while the ports were being collected.
        if (openRigId_() != startRig_) {
            throw NetworkSetConflictError("The Rig changed. Review the Set again.");
        }
        // All nodes and devices are announced before the call, since that one call changes them
        // together.
        if (handingOver_) {
            for (const std::string& stableId : reordered) {
                handingOver_(stableId);
            }
        }
        // Covers every collected port at once, so an exception here reports the restore of all of
        // them as failed.
        network_.reorderDevices(reorder, "");
        // One port gives "restored on 1 port" and three give "restored on 3 ports". The device id
        // is empty because the outcome belongs to no single device.
        appendOutcome(outcomes_, "", "topology", "applied",
                      fmt::format("Device order restored on {} port{}", reorder.size(), reorder.size() == 1 ? "" : "s"));
    } catch (const std::exception& error) {
        NXLOG_ERROR().errorMessage(error.what()).message("Set topology recall failed");
        appendOutcome(outcomes_, "", "topology", "failed",
                      "The device order could not be restored. Check the connected devices and try again.");
    }
}

// Devices are looked up and resolved afresh here, not taken over from earlier writes. One that is
// gone, read-only, not in the saved set or not resolvable is passed over without an outcome, and
// its address fields stay pending.
void RecallWriter::writeNetworks(const json& comparisonDevices, const json& savedDevices) {
    if (!devices_ || !comparisonDevices.is_array()) {
        return;
    }
    for (const json& entry : comparisonDevices) {
        if (json_values::textOr(entry, "status", "") != "changed") {
            continue;
        }
        const std::string stableId = json_values::textOr(entry, "stableDeviceId", "");
        const std::shared_ptr<const UIDevice> live = network_.getDeviceByStableId(stableId);
        if (!live || deviceGuard(*live) || !savedDevices.is_object() || !savedDevices.contains(stableId)) {
            continue;
        }
        const ResolvedDevice resolved = devices_->resolveDevice(live->getId());
        if (!resolved.unifiedDevice) {
            continue;
        }
        const json& saved = savedDevices.at(stableId);
        // The saved configuration and display are combined into the comparable form, with missing
        // parts taken as empty objects, so writeNetwork finds the address fields in one place.
        writeNetwork(stableId, live, resolved,
                     comparableConfiguration(saved.value("configuration", json::object()),
                                             saved.value("display", json::object())));
    }
}

void RecallWriter::writeNetwork(const std::string& stableId, const std::shared_ptr<const UIDevice>& live,
                                const ResolvedDevice& resolved, const json& configuration) {
    if (!configuration.is_object()) {
        return;
    }
    const RecallFacts facts = recallFacts(resolved);
    const auto kaldor = configuration.find("kaldor");
    // A gateway with a saved "ipConfig" section takes its address through that section alone: the
    // return at the end keeps the four general fields from being sent as a second address change.
    if (kaldor != configuration.end() && kaldor->is_object() && kaldor->contains("ipConfig") &&
        pending_.pending(stableId, "kaldor.ipConfig") && facts.gatewayHandle) {
        json* outcome = runCommand(stableId, live, "kaldor.ipConfig", {"kaldor.ipConfig"}, [&] {
            return devices_->setKaldorIpConfig(resolved, kaldor->at("ipConfig").get<model::KaldorIpConfigUpdate>())
                .has_value();
        });
        // The flag is set on an accepted command only. `outcome` is still valid, as nothing has
        // been appended since.
        if ((*outcome)["status"] == "applied") {
            (*outcome)["networkMoved"] = true;
        }
        return;
    }
    // The four fields are restored together, so one pending field is enough: if just the mask
    // differs, the address, mask and gateway are still sent as one write.
    bool anyPending = false;
    for (const char* field : kNetworkFields) {
        anyPending = anyPending || pending_.pending(stableId, field);
    }
    // Any one of these four routes will do, the same set that networkBlocker asks for.
    if (!anyPending || !(facts.artNetNode || facts.artNetRdmRoute || facts.llrpRecord || facts.signet)) {
        return;
    }
    // An incomplete saved address gives no write; the fields stay pending and no outcome is added.
    const std::optional<NetworkWrite> write = networkWrite(configuration);
    if (!write) {
        return;
    }
    // Consumes all four fields, including those that were not pending, for which this has no
    // effect.
    json* outcome = runCommand(stableId, live, "network", {kNetworkFields.begin(), kNetworkFields.end()}, [&] {
        const CommandResult result = write->dhcp ? devices_->enableDhcp(resolved)
                                                 : devices_->setIpAndSubnet(resolved, write->address, write->mask,
                                                                            write->gateway);
        return result.has_value();
    });
    if ((*outcome)["status"] == "applied") {
        (*outcome)["networkMoved"] = true;
        // The new address is known only for a static setting; under DHCP a server assigns it
        // later.
        if (!write->dhcp) {
            (*outcome)["address"] = StringFunctions::ipToStr(write->address);
        }
    }
}

} // namespace ks::sets
