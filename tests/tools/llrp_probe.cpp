// llrp-probe --interface NAME --seconds S [--interval-ms MS]
//
// An LLRP manager on one interface: probes every interval, asks every target for its DEVICE_LABEL over
// LLRP (again until it answers), and after S seconds prints one JSON document on standard output:
//   {"targets":[{"cid":"…","uid":"7ff7:00000001","ip":"10.201.1.2","label":"Responder 1"}, …]}
// ("label" is null for a target that never answered). For tests only.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "LlrpToolSupport.h"
#include "devicemodel/TickMutex.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "llrp/LlrpManager.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

// Ask a target that has not answered again after this long.
constexpr int64_t kLabelRetryUs = 500'000;

// Both parts are zero-padded lower-case hex, so each UID has the same width and can be compared as
// text.
std::string uidText(const RdmUid& uid) { return fmt::format("{:04x}:{:08x}", uid.manufacturerId, uid.deviceId); }

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    std::string interface;
    double seconds = 5;
    uint32_t intervalMs = 1000;
    po::options_description options("llrp-probe");
    options.add_options()("interface", po::value(&interface)->required(), "interface to probe on")(
        "seconds", po::value(&seconds)->default_value(5), "how long to probe")(
        "interval-ms", po::value(&intervalMs)->default_value(1000), "time between probe requests");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        // The check for required options happens in notify, so a missing --interface also ends
        // here with exit code 2.
        po::notify(values);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    // A stop signal only ends the probing loop early; the targets found so far are still printed.
    llrp_tool::installStopHandler();
    NXConcreteSystemTime time;
    NXX86NetworkLinkManager links;
    if (!llrp_tool::useOnlyInterface(links, interface)) return 1;

    TickMutex mutex;
    RdmDeviceInfoManager store;
    RdmControllerManager rdm(store, time);
    // llrp-responder uses the same manufacturer id, so this high device id is what keeps the
    // manager's UID apart from its devices, as long as their --base-id stays below it.
    store.getLocalDevice().uid = RdmUid(OwnIdentity::kEstaManufacturerId, 0xFFFFFF00);
    BoostUdpFactory factory;
    NXSocketManager sockets(factory, 0);
    NX::LLRP::LlrpManager manager(sockets, time, llrp_tool::randomCid());
    // The LLRP side takes the UID from the RDM store, so both name the same sender.
    manager.localInfo().uid = store.getLocalDevice().uid;
    manager.probeIntervalMs = intervalMs;
    manager.setTickMutex(&mutex);
    manager.commandHandler().setRdmManager(&rdm);
    manager.init();
    // A receive buffer size of zero is taken to mean that init opened no socket.
    if (manager.receiveBufferBytes() == 0) {
        std::fprintf(stderr, "could not open UDP 5569\n");
        return 1;
    }
    // Progress goes to standard error, because standard output must hold only the JSON document.
    std::fprintf(stderr, "probing on %s, receive buffer %zu bytes\n", interface.c_str(), manager.receiveBufferBytes());

    // When each target was last asked. A target without an entry has not been asked yet and is
    // asked on the first pass that sees it.
    std::map<RdmUid, int64_t> lastAsked;
    uint32_t transaction = 0;
    const int64_t start = time.getMonotonicTimeInMicroseconds();
    while (!llrp_tool::stopRequested.load()) {
        const int64_t now = time.getMonotonicTimeInMicroseconds();
        if (now - start >= int64_t(seconds * 1e6)) break;
        // Copies of what a request needs, so the sending below can run after the lock is released
        // without touching the manager's device list.
        struct Ask {
            RdmUid uid;
            IPv4 ip;
            AcnCid cid;
        };
        std::vector<Ask> asks;
        {
            // This is the mutex given to the manager above; it covers the tick and the reading of
            // both device lists.
            std::lock_guard lock(mutex);
            manager.tick();
            for (const auto& [uid, record] : manager.deviceManager().getRemoteDevices()) {
                const RdmDevice* device = store.getRemoteDevice(uid);
                // A first byte of zero counts as no label yet, so such a target stays in the
                // asking cycle.
                if (device && device->deviceLabel[0] != 0) continue;
                auto asked = lastAsked.find(uid);
                // A target asked at 0 ms is passed over until the first pass at 500 ms or later.
                if (asked != lastAsked.end() && now - asked->second < kLabelRetryUs) continue;
                // Noted before the request is built, so a request that comes out empty also waits
                // for the next retry.
                lastAsked[uid] = now;
                asks.push_back({uid, record.info.ipv4, record.info.cid});
            }
        }
        for (const Ask& ask : asks) {
            std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
            const auto request = rdm.buildGetDeviceLabelRequest(ask.uid, buffer);
            if (request.empty()) continue;
            // The counter is raised before use, so the first request carries 1 and a repeated
            // request gets a new number.
            manager.sendRdm(ask.ip, ask.cid, ++transaction, request.subspan(1));
        }
        // Sets the pace of the ticks, and also how late a stop signal or the end of the time can
        // be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    nlohmann::json targets = nlohmann::json::array();
    {
        // The manager is still alive at this point, so the lists are read under the mutex here as
        // well.
        std::lock_guard lock(mutex);
        for (const auto& [uid, record] : manager.deviceManager().getRemoteDevices()) {
            nlohmann::json entry;
            entry["cid"] = uuidText(record.info.cid.bytes);
            entry["uid"] = uidText(uid);
            entry["ip"] = record.info.ipv4.toString();
            // The store may have no entry for a target that the manager has found; that too gives
            // a null label.
            const RdmDevice* device = store.getRemoteDevice(uid);
            if (device && device->deviceLabel[0] != 0)
                entry["label"] = rdmLabelText(device->deviceLabel);
            else
                entry["label"] = nullptr;
            targets.push_back(entry);
        }
    }
    std::cout << nlohmann::json{{"targets", targets}}.dump() << std::endl;
    return 0;
}
