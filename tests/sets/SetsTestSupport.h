/*
 * Builds UIDevice values and serves them from an in-memory controller whose public fields are both
 * its inputs and its record. A test fills the lists with device() or fixture(), runs set code
 * against the controller, then looks at reorders and at the strings from outcomeLines() and
 * refusal(). Those strings flatten results and exceptions, so one comparison covers kind, message
 * and order. The hooks run on the calling thread, inside the controller call that triggers them.
 */
#pragma once
// Devices and a network controller for the network-set tests: live device lists set by the test, a
// discovery progress, a hook that runs in the middle of a device-list read and one before each look-up.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/SetState.h"
#include "rest/UIDevice.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "support/IdleNetworkController.h"

namespace setstest {

using NodeKind = org::openapitools::server::model::NodeType::eNodeType;

// Aggregate initialisation follows the member order: {1, "Art-Net", 7} is index 1, universe 7, an
// output with an empty target.
struct PortSpec {
    int index = 0;
    std::string protocol = "Art-Net";
    int universe = 0;
    std::string target;
    bool isOutput = true;
};

inline UIDevice device(const std::string& id, NodeKind kind, const std::string& rdmUid, const std::string& name,
                       const std::vector<PortSpec>& ports = {}) {
    UIDevice result(id);
    org::openapitools::server::model::NodeType type;
    type.setValue(kind);
    result.setNodeType(type);
    result.setRdmUid(rdmUid);
    result.setDeviceName(name);
    std::vector<UIDevice::Port> list;
    for (const PortSpec& spec : ports) {
        UIDevice::Port port;
        port.setIndex(spec.index);
        port.setProtocol(spec.protocol);
        port.setUniverse(spec.universe);
        port.setTarget(spec.target);
        port.setIsOutput(spec.isOutput);
        list.push_back(port);
    }
    result.setPorts(list);
    return result;
}

// An RDM fixture as the catalogue shows one: label, address, personality, model.
inline UIDevice fixture(const std::string& id, const std::string& rdmUid, const std::string& label, int address,
                        const std::string& modelId = "257") {
    // The label becomes both the device name and the RDM label, so a test that needs them to
    // differ must change one on the result.
    UIDevice result = device(id, NodeKind::FIXTURE, rdmUid, label);
    result.setRdmDeviceLabel(label);
    result.setDmxAddress(address);
    result.setDmxPersonalityIndex(1);
    result.setModelId(modelId);
    result.setModelDescription("Dummy Model");
    result.setManufacturerLabel("Open Lighting");
    result.sharesParentIp = true;
    return result;
}

class FakeNetworkController : public korvtest::IdleNetworkController {
public:
    ServerStatusType getServerStatus() const override { return status; }
    std::vector<UIDevice> getConnectedDevices() const override {
        // The hook runs before the copy is made, so a change it makes to connected is already in
        // the list this read returns.
        if (duringRead) {
            duringRead();
        }
        return connected;
    }
    std::vector<UIDevice> getDisconnectedDevices() const override { return disconnected; }
    DiscoveryProgress getDiscoveryProgress() const override { return progress; }
    // Searches connected alone: a device listed only in disconnected gives null. With duplicate
    // stable ids the first entry wins.
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string& stableId) override {
        if (beforeLookup) {
            beforeLookup();
        }
        for (const UIDevice& candidate : connected) {
            if (ks::network::canonicalStableId(candidate) == stableId) {
                // The caller gets a copy, so later edits to connected do not reach a device
                // already looked up.
                return std::make_shared<UIDevice>(candidate);
            }
        }
        return {};
    }

    // Each call as "node:port[device,device]" per chain, chains joined by " ".
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                        const std::string&) override {
        // Node "a" port 0 with d1 and d2, then node "b" port 1 with no devices, gives "a:0[d1,d2]
        // b:1[]". No chains at all still records an empty string.
        std::string text;
        for (const auto& chain : chains) {
            text += (text.empty() ? "" : " ") + chain.getArtnetDeviceId() + ":" +
                    std::to_string(static_cast<int>(chain.getPortIndex())) + "[";
            for (std::size_t i = 0; i < chain.getRdmDeviceIds().size(); ++i) {
                text += (i ? "," : "") + chain.getRdmDeviceIds()[i];
            }
            text += "]";
        }
        // Recorded before the throw, so a failed attempt also shows up in reorders.
        reorders.push_back(text);
        if (reorderFails) {
            throw std::runtime_error("reorder failed");
        }
    }

    ServerStatusType status = ServerStatusType::RUNNING;
    std::vector<UIDevice> connected;
    std::vector<UIDevice> disconnected;
    DiscoveryProgress progress{true, {}, {}};
    std::function<void()> duringRead;
    // Runs at the start of each look-up by stable id (a runtime that stops throws from there).
    std::function<void()> beforeLookup;
    std::vector<std::string> reorders;
    // Stays in force for every later reorder until the test clears it.
    bool reorderFails = false;
};

// "stableId field status: message" per outcome of a recall or apply result.
inline std::vector<std::string> outcomeLines(const nlohmann::json& result) {
    std::vector<std::string> texts;
    // Needs "outcomes" to be present, with the four members of each outcome held as strings; get
    // throws on another type. Lines keep the order of the array.
    for (const nlohmann::json& outcome : result["outcomes"]) {
        texts.push_back(outcome["stableDeviceId"].get<std::string>() + " " + outcome["field"].get<std::string>() +
                        " " + outcome["status"].get<std::string>() + ": " + outcome["message"].get<std::string>());
    }
    return texts;
}

// What the operation threw, as "<kind>: <message>", or "accepted".
inline std::string refusal(const std::function<void()>& operation) {
    // Handlers are tried from top to bottom, so a type derived from another one listed must stay
    // above it. An exception with no handler passes through to the caller, such as the plain
    // std::runtime_error of a failing reorder.
    try {
        operation();
        return "accepted";
    } catch (const ks::sets::NetworkSetDiscoveryPendingError& e) {
        // With 3 identifying devices and the message "wait" this gives "pending 3: wait".
        return "pending " + std::to_string(e.identifyingDevices()) + ": " + e.what();
    } catch (const ks::sets::NetworkSetConflictError& e) {
        return std::string("conflict: ") + e.what();
    } catch (const ks::sets::NetworkSetNotFoundError& e) {
        return std::string("not found: ") + e.what();
    } catch (const ks::sets::NetworkSetRuntimeUnavailableError& e) {
        return std::string("unavailable: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    } catch (const nlohmann::json::exception&) {
        // The library's own message is dropped, so expectations do not depend on its wording.
        return "json";
    } catch (const KorvSetRuntimeUnavailableError&) {
        return "runtime stopped";
    }
}

} // namespace setstest
