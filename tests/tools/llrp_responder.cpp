// llrp-responder --interface NAME --count N [--base-id ID] [--seconds S]
//
// N LLRP targets on one interface, each a simulated RDM device with its own UID (7ff7:<base-id + i>),
// CID, RDM store and label "Responder <i>", each with its own socket on UDP 5569. They answer probe
// requests and RDM over LLRP until SIGINT/SIGTERM (or S seconds). For tests only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "LlrpToolSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "llrp/LlrpConstants.h"
#include "llrp/LlrpResponderManager.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

// One complete target. The member order matters: rdm is built on store and responder on sockets,
// so each must follow what it refers to, and destruction runs the other way round. The factory and
// the time source are shared by all devices and must outlive them.
struct SimulatedDevice {
    SimulatedDevice(UdpSocketFactory& factory, const NXSystemTimeInterface& time)
        : store(16), rdm(store, time), sockets(factory, 0), responder(sockets) {}
    RdmDeviceInfoManager store;
    RdmControllerManager rdm;
    NXSocketManager sockets;
    NX::LLRP::LlrpResponderManager responder;
};

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    std::string interface;
    int count = 1;
    uint32_t baseId = 1;
    double seconds = 0;
    po::options_description options("llrp-responder");
    options.add_options()("interface", po::value(&interface)->required(), "interface to answer on")(
        "count", po::value(&count)->default_value(1), "number of responders")(
        "base-id", po::value(&baseId)->default_value(1), "device id of the first responder")(
        "seconds", po::value(&seconds)->default_value(0), "stop after this long (0: until a signal)");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    if (count < 1 || count > 10000) {
        std::fprintf(stderr, "--count must be 1 to 10000\n");
        return 2;
    }
    llrp_tool::installStopHandler();
    NXConcreteSystemTime time;
    NXX86NetworkLinkManager links;
    // The link is owned by links, and the pointer is used until the end of the main loop, so links
    // must stay alive that long.
    NXNetworkLinkInterface* link = llrp_tool::useOnlyInterface(links, interface);
    if (!link) return 1;

    BoostUdpFactory factory;
    // Held by pointer so that a device keeps its address when the vector grows; its members refer
    // to each other.
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    for (int i = 0; i < count; ++i) {
        auto device = std::make_unique<SimulatedDevice>(factory, time);
        // The device id counts from --base-id but the label counts from 1: with --base-id 100 the
        // first device has id 100 and the label "Responder 1".
        const RdmUid uid(OwnIdentity::kEstaManufacturerId, baseId + uint32_t(i));
        RdmDevice& local = device->store.getLocalDevice();
        local.uid = uid;
        local.deviceLabel = makeRdmLabel("Responder " + std::to_string(i + 1));
        local.manufacturerLabel = makeRdmLabel("KorvSet test");
        NX::LLRP::LlrpLocalDeviceInfo& identity = device->responder.getLocalDevice();
        // The same UID goes into the RDM store and the LLRP identity, so a manager finds one
        // device whether it looks at the probe reply or at the RDM answer.
        identity.uid = uid;
        identity.cid = llrp_tool::randomCid();
        identity.hardwareAddress = link->getMacAddress();
        identity.componentType = NX::LLRP::kComponentTypeNonRdmnet;
        // Only the starting value; the main loop keeps it up to date.
        identity.ipv4 = link->getIpAddress();
        device->responder.setRdmManager(&device->rdm);
        device->responder.setResponderEnabled(true);
        device->responder.setFixedLink(link);
        // Identity, RDM manager and link are all set before init, so the responder does not start
        // with a half-filled identity.
        device->responder.init();
        // One failed socket ends the whole program with 1, so a run that gets past this loop has
        // exactly --count responders.
        if (!device->responder.hasSocket()) {
            std::fprintf(stderr, "responder %d could not open UDP 5569\n", i + 1);
            return 1;
        }
        devices.push_back(std::move(device));
    }
    std::fprintf(stderr, "%d responders on %s\n", count, interface.c_str());

    const int64_t start = time.getMonotonicTimeInMicroseconds();
    int64_t lastLinkUpdate = start;
    while (!llrp_tool::stopRequested.load()) {
        const int64_t now = time.getMonotonicTimeInMicroseconds();
        // With --seconds 0 the time test is skipped and only a signal ends the loop; 2.5 stops it
        // after 2,500,000 microseconds.
        if (seconds > 0 && now - start >= int64_t(seconds * 1e6)) break;
        // Reads the link state again about once a second, so the loop below can pass on a changed
        // interface address without a restart.
        if (now - lastLinkUpdate >= 1'000'000) {
            lastLinkUpdate = now;
            links.updateNetworkLinks();
        }
        for (auto& device : devices) {
            const IPv4 address = link->getIpAddress();
            // The address is captured by value, and the change goes through updateLocalDevice
            // instead of the plain reference used during setup, since the responder is running by
            // now.
            device->responder.updateLocalDevice([address](NX::LLRP::LlrpLocalDeviceInfo& local) { local.ipv4 = address; });
            device->responder.tick();
        }
        // The devices are ticked one after another on this thread, so a pass takes the time of all
        // ticks plus this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The devices go while the factory, the time source and the link they use still exist.
    devices.clear();
    return 0;
}
