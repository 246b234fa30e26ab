// The gateway device's switch pages and forms (ports, QoS, VLANs, IGMP).
#include "foundation/NXLogging.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorJsonParser.h"

namespace kaldor {

namespace {
constexpr const char* kNetworkPortPath = "/save_network_port";
} // namespace

void KaldorDevice::getNetworkPorts(const ReadCallback<std::vector<NetworkPort>>& callback) const {
    getJson<std::vector<NetworkPort>>("/NetPortsSet.json", &KaldorJsonParser::parseNetworkPorts, callback);
}

void KaldorDevice::getNetworkPortStatus(const ReadCallback<std::vector<NetworkPortStatus>>& callback) const {
    getJson<std::vector<NetworkPortStatus>>("/NetPortsGet.json", &KaldorJsonParser::parseNetworkPortStatus, callback);
}

void KaldorDevice::getNetworkQoS(const ReadCallback<NetworkQoS>& callback) const {
    getJson<NetworkQoS>("/NetQosSet.json", &KaldorJsonParser::parseNetworkQoS, callback);
}

void KaldorDevice::getNetworkVlans(const ReadCallback<std::vector<NetworkVlan>>& callback) const {
    getJson<std::vector<NetworkVlan>>("/NetVlanSet.json", &KaldorJsonParser::parseNetworkVlans, callback);
}

void KaldorDevice::getNetworkIgmp(const ReadCallback<NetworkIgmp>& callback) const {
    getJson<NetworkIgmp>("/NetIgmpSet.json", &KaldorJsonParser::parseNetworkIgmp, callback);
}

void KaldorDevice::getNetworkIgmpGroups(const ReadCallback<std::vector<NetworkIgmpGroup>>& callback) const {
    getJson<std::vector<NetworkIgmpGroup>>("/NetIgmpGroupGet.json", &KaldorJsonParser::parseNetworkIgmpGroups, callback);
}

void KaldorDevice::getNetworkDefaultIgmp(const ReadCallback<NetworkIgmp>& callback) const {
    getJson<NetworkIgmp>("/NetIgmpDefault.json", &KaldorJsonParser::parseNetworkIgmp, callback);
}

void KaldorDevice::setNetworkPorts(const std::vector<NetworkPort>& ports, const ResultCallback& callback) const {
    if (!client_ || ports.empty()) {
        postList(kNetworkPortPath, {}, callback); // no client: InternalError; empty: Success, both at once
        return;
    }
    const std::string device = ipAddress();
    std::vector<FormData> forms;
    forms.reserve(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const NetworkPort& port = ports[i];
        FormData form = buildConfigFormData(port);
        const std::string portIndex = std::to_string(static_cast<std::uint64_t>(i) + 1);
        form.insert(form.begin(), {"idx", portIndex});
        NXLOG_DEBUG().event("protocol.kaldor.http_post").kv("device", device).kv("portIndex", portIndex)
            .kv("active", port.active).kv("name", port.name).kv("rate", port.rate).kv("vlanTag", port.vlanTag)
            .message("Sending Kaldor network port config");
        forms.push_back(std::move(form));
    }
    postList(kNetworkPortPath, forms, callback);
}

void KaldorDevice::setNetworkQoS(const NetworkQoS& qos, const ResultCallback& callback) const {
    postForm(kNetworkPortPath, buildConfigFormData(qos), callback, std::string());
}

void KaldorDevice::setNetworkVlan(const NetworkVlan& vlan, const ResultCallback& callback) const {
    postForm(kNetworkPortPath, buildConfigFormData(vlan), callback, std::string());
}

void KaldorDevice::setNetworkIgmp(const NetworkIgmp& igmp, const ResultCallback& callback) const {
    postForm(kNetworkPortPath, buildConfigFormData(igmp), callback, std::string());
}

} // namespace kaldor
