#include "sets/GatewayReads.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/UIDevice.h"
#include "sets/SnapshotFields.h"

namespace ks::sets {

namespace {

using nlohmann::json;
using kaldor::KaldorEndpoint;

// Each configuration section of a gateway record with the gateway page it is read from.
constexpr std::pair<const char*, KaldorEndpoint> kSectionPages[] = {
    {"settings", KaldorEndpoint::settings},
    {"dmxPorts", KaldorEndpoint::dmxPorts},
    {"dmxInputs", KaldorEndpoint::dmxInputs},
    {"dmxMerge", KaldorEndpoint::dmxMerge},
    {"ipConfig", KaldorEndpoint::ipConfig},
    {"cueSettings", KaldorEndpoint::cueSettings},
    {"remoteInputs", KaldorEndpoint::remoteInputs},
    {"remoteInputSettings", KaldorEndpoint::remoteInputSettings},
    {"outputPorts", KaldorEndpoint::outputPorts},
    {"emergencyCue", KaldorEndpoint::emergencyCue},
};

// How often a waiting comparison looks at the asked gateways again.
constexpr std::chrono::milliseconds kLookInterval{25};

std::optional<KaldorEndpoint> pageOf(const std::string& section) {
    for (const auto& [name, page] : kSectionPages) {
        if (section == name) {
            return page;
        }
    }
    return std::nullopt;
}

const json* memberOf(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Whether the gateway has reported every one of `sections`.
bool reported(const UIDevice& device, const std::vector<std::string>& sections) {
    const std::vector<std::string> unread = unreadGatewaySections(device);
    return std::none_of(sections.begin(), sections.end(), [&](const std::string& section) {
        return std::find(unread.begin(), unread.end(), section) != unread.end();
    });
}

} // namespace

std::vector<std::string> unreadGatewaySections(const UIDevice& device, bool beingWritten) {
    std::vector<std::string> unread;
    if (!device.isIsKaldor() && !device.kaldorInfoIsSet()) {
        return unread;
    }
    const json gateway = device.kaldorInfoIsSet() ? json(device.getKaldorInfo()) : json::object();
    if (!gateway.is_object()) {
        return unread;
    }
    for (const auto& [section, page] : kSectionPages) {
        if (beingWritten || !gateway.contains(section)) {
            unread.emplace_back(section);
        }
    }
    return unread;
}

std::vector<GatewayRead> wantedGatewayReads(const json& savedSnapshot, const json& liveSnapshot) {
    std::vector<GatewayRead> reads;
    const json* savedDevices = memberOf(savedSnapshot, "devices");
    const json* liveDevices = memberOf(liveSnapshot, "devices");
    if (!savedDevices || !liveDevices || !savedDevices->is_object() || !liveDevices->is_object()) {
        return reads;
    }
    for (const auto& [stableId, live] : liveDevices->items()) {
        const json* coverage = memberOf(live, "coverage");
        const json* readOnly = memberOf(live, "readOnly");
        if (!coverage || !coverage->is_object() || (readOnly && readOnly->is_boolean() && readOnly->get<bool>())) {
            continue;
        }
        std::vector<std::string> unread;
        for (const auto& [path, mark] : coverage->items()) {
            if (path.starts_with("kaldor.") && mark == "notRead" && pageOf(path.substr(7))) {
                unread.push_back(path.substr(7));
            }
        }
        const auto saved = savedDevices->find(stableId);
        if (unread.empty() || saved == savedDevices->end()) {
            continue;
        }
        // Only the sections the comparison judges: those the saved device holds fields of.
        const FieldMap savedFields = comparableFields(*saved);
        GatewayRead read{.stableId = stableId, .deviceId = {}, .sections = {}};
        for (std::string& section : unread) {
            const std::string prefix = "kaldor." + section;
            const auto field = savedFields.lower_bound(prefix);
            if (field != savedFields.end() &&
                (field->first == prefix || field->first.starts_with(prefix + "."))) {
                read.sections.push_back(std::move(section));
            }
        }
        if (const json* id = memberOf(live, "sessionDeviceId"); id && id->is_string() && !read.sections.empty()) {
            read.deviceId = id->get<std::string>();
            reads.push_back(std::move(read));
        }
    }
    return reads;
}

bool readGatewaySections(const std::vector<GatewayRead>& reads, INetworkController& network,
                         IDeviceController& devices, std::chrono::milliseconds limit) {
    struct Asked {
        const GatewayRead* read;
        std::vector<KaldorEndpoint> pages;
    };
    // The bound runs from the first demand.
    const NXSystemTimeInterface& time = NXSystemTimeInterface::current();
    const std::chrono::microseconds deadline = time.getMonotonicTime() + limit;
    std::vector<Asked> asked;
    // Every demand made is let go again, also when a look-up below throws (a runtime that stopped).
    struct Release {
        IDeviceController& devices;
        std::vector<Asked>& asked;
        ~Release() {
            for (const Asked& entry : asked) {
                devices.releaseKaldorEndpoints(entry.read->deviceId, entry.pages, kaldor::EndpointDemandPriority::normal);
            }
        }
    } release{devices, asked};
    for (const GatewayRead& read : reads) {
        std::vector<KaldorEndpoint> pages;
        for (const std::string& section : read.sections) {
            if (const auto page = pageOf(section)) {
                pages.push_back(*page);
            }
        }
        // Refused during a quiet firmware update, or for a device without a gateway transport: its
        // sections stay not read.
        if (devices.requestKaldorEndpoints(read.deviceId, pages, kaldor::EndpointDemandPriority::normal)) {
            asked.push_back(Asked{.read = &read, .pages = std::move(pages)});
        }
    }
    if (asked.empty()) {
        return !reads.empty();
    }
    // The demo's venue clock stands still while the venue is paused: the looks are counted too, so a
    // frozen clock cannot hold the request for ever.
    const std::int64_t maxLooks = limit / kLookInterval + 1;
    for (std::int64_t look = 0;; ++look) {
        const bool done = std::all_of(asked.begin(), asked.end(), [&](const Asked& entry) {
            const std::shared_ptr<const UIDevice> device = network.getDeviceByStableId(entry.read->stableId);
            return !device || reported(*device, entry.read->sections);
        });
        if (done) {
            break;
        }
        if (time.getMonotonicTime() >= deadline || look >= maxLooks) {
            NXLOG_INFO()
                .kv("gateways", std::int64_t(asked.size()))
                .kv("limitMs", std::int64_t(limit.count()))
                .message("Set comparison: gateway sections not read within the limit");
            break;
        }
        // Real-time pacing of the looks; the bound is the time source's (above).
        std::this_thread::sleep_for(kLookInterval);
    }
    return true;
}

} // namespace ks::sets
