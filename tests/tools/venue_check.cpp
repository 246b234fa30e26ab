// venue-check: the whole simulated venue in one process with the server's controller, driven as the
// server's tick thread drives it, and a report of what the controller found against what the scene implies.
//
//   venue-check [--scene PATH] [--seconds S] [--pcap FILE] [--loss R]
//
// Prints one JSON document (nodes by IP with state and source-only flag, RDM UIDs per node port, labels
// read, LLRP targets, the generators' universes as the controller's universe monitor saw them, and the
// problems found) and exits 0 when the controller knows exactly what the
// scene implies, 1 when not, 2 on a usage error or when the venue clock is not the process time source.
// It touches no host interface: every datagram stays on the in-process fabric.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "artnet/ArtNetControllerManager.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "controller/NXController.h"
#include "controller/NxGateways.h"
#include "dmx/SacnSubscriberManager.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntime.h"
#include "demo/DmxWaveform.h"
#include "demo/VenueScene.h"
#include "devicemodel/TickMutex.h"
#include "dmx/Universe.h"
#include "dmx/UniverseAddress.h"
#include "dmx/UniverseOwner.h"
#include "foundation/AppPaths.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/LlrpManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/SimplePcapWriter.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace po = boost::program_options;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The manufacturer is masked to 16 bits, so the text is always 4 + 1 + 8 = 13 characters and fits
// the buffer with its terminator. 0x7FFE and 1 give "7ffe:00000001". The result serves as a JSON
// key and is compared with the scene's rdmUid strings, so both must use lower-case hex.
std::string uidText(uint32_t manufacturer, uint32_t device) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", manufacturer & 0xFFFF, device);
    return text;
}
std::string uidText(const RdmUid& uid) { return uidText(uid.manufacturerId, uid.deviceId); }
// Stops at the first NUL or at the end of the field, so a label that fills the whole field needs
// no terminator.
std::string labelText(const RdmLabel& label) {
    return std::string(label.begin(), std::find(label.begin(), label.end(), '\0'));
}
std::string ipText(IPv4 ip) {
    return std::to_string(ip.value >> 24) + "." + std::to_string((ip.value >> 16) & 0xFF) + "." +
           std::to_string((ip.value >> 8) & 0xFF) + "." + std::to_string(ip.value & 0xFF);
}

// What the controller knows, read under the tick lock.
json observe(NXController& controller, NxRdmGateway& gateway) {
    // Held until the return, because the loops below walk the controller's own containers while
    // the tick thread may change them. The JSON result is a copy, so compare() can work on it
    // without the lock.
    const TickLock lock = controller.lockTickExecution();
    json nodes = json::object();
    // Nodes are keyed by IP alone; if several records share one, the last visited supplies state
    // and sourceOnly.
    for (const auto& [key, record] : controller.getArtNetControllerManager()->getRemoteDeviceManager().getRemoteDevices())
        nodes[ipText(key.ip)] = {{"state", record->info.state}, {"sourceOnly", record->sourceOnly}, {"ports", json::object()}};
    json labels = json::object();
    for (const auto& [uid, device] : controller.getRdmDeviceInfoManager()->getRemoteDevices()) {
        const std::string label = labelText(device.deviceLabel);
        if (!label.empty()) labels[uidText(uid)] = label;
        // A device without a TOD entry still contributes its label but is listed under no port, so
        // compare() counts it as missing from its chain.
        if (auto entry = gateway.findTodEntry(uid)) {
            const std::string ip = ipText(entry->ip);
            // The net goes above the low address byte: net 1 and address 0x23 give 256 + 35, the
            // key "291".
            const std::string port = std::to_string((int(entry->net) << 8) | entry->address);
            // A TOD entry can name an IP that has no node record. The null state of this
            // placeholder is unequal to 1, so compare() reports the node as not answering and does
            // not have to deal with missing keys.
            if (!nodes.contains(ip)) nodes[ip] = {{"state", nullptr}, {"sourceOnly", nullptr}, {"ports", json::object()}};
            nodes[ip]["ports"][port].push_back(uidText(uid));
        }
    }
    json llrp = json::object();
    for (const auto& [uid, target] : controller.getLlrpManager()->deviceManager().getRemoteDevices())
        llrp[uidText(uid)] = target.info.cid.toString();
    return {{"nodes", nodes}, {"labels", labels}, {"llrpTargets", llrp}};
}

// The problems of `seen` against the scene; `skipId` is a device expected to be absent.
std::vector<std::string> compare(const json& scene, const json& seen, const std::string& skipId, bool labelsOfPit) {
    // One text per mismatch; an empty list means the controller's view matches the scene, and
    // waitFor() below polls until it is empty.
    std::vector<std::string> problems;
    const json& nodes = seen["nodes"];
    for (const auto& device : scene["devices"]) {
        const std::string id = device["id"], ip = device["ip"];
        // The skipped device may be unknown or have a leftover record in another state; only state
        // 1 counts as answering. None of the further checks apply to it.
        if (id == skipId) {
            if (nodes.contains(ip) && nodes[ip]["state"] == 1) problems.push_back(id + ": offline device answers");
            continue;
        }
        // contains() has to come first: `nodes` is const, and operator[] on a const JSON object
        // must not be given a missing key. A null sourceOnly also differs from false and fails
        // here.
        if (!nodes.contains(ip) || nodes[ip]["state"] != 1 || nodes[ip]["sourceOnly"] != false) {
            problems.push_back(id + ": no answering Art-Net node at " + ip);
            // One problem is enough for an absent node; its chain and LLRP checks would only
            // repeat it.
            continue;
        }
        const json& config = device["responderConfig"];
        // Sets over all ports of the device: order and repeats do not matter, and a fixture found
        // on another port of the same node still counts as found.
        std::set<std::string> expected, found;
        for (const auto& port : config["device"]["artnet"]["ports"])
            for (const auto& entry : port.value("rdm_devices", json::array()))
                expected.insert(uidText(entry["uid"]["manufacturer"], entry["uid"]["device_id"]));
        for (const auto& [port, uids] : nodes[ip]["ports"].items())
            for (const auto& uid : uids) found.insert(uid.get<std::string>());
        const std::string root = device["rdmUid"];
        // The root is not among the configured rdm_devices, so it is taken out before the
        // comparison: a root and four fixtures found leave 4 of 4. Erasing an absent root does
        // nothing; the root itself is checked through LLRP below.
        found.erase(root);
        if (found != expected)
            problems.push_back(id + ": chain UIDs differ (" + std::to_string(found.size()) + " of " +
                               std::to_string(expected.size()) + " found)");
        // A scene device without a configured CID only has to be found by LLRP; its CID is then
        // not compared. The "CID{...}" wrapping below matches the text form observe() stores.
        const std::string cid = config["device"]["llrp"].value("cid", "");
        if (!seen["llrpTargets"].contains(root))
            problems.push_back(id + ": LLRP did not find " + root);
        else if (!cid.empty() && seen["llrpTargets"][root] != "CID{" + cid + "}")
            problems.push_back(id + ": LLRP CID differs");
        if (labelsOfPit && id == "orchestra-pit-node")
            for (const auto& port : config["device"]["artnet"]["ports"])
                for (const auto& entry : port.value("rdm_devices", json::array())) {
                    const std::string uid = uidText(entry["uid"]["manufacturer"], entry["uid"]["device_id"]);
                    // observe() leaves out empty labels, so a fixture without a configured label
                    // matches when none was read.
                    if (seen["labels"].value(uid, "") != entry.value("device_label", ""))
                        problems.push_back(id + ": label of " + uid + " not read");
                }
    }
    for (const auto& generator : scene["dmxGenerators"]) {
        // A generator without a protocol counts as Art-Net. The others are not expected to leave a
        // node record and are skipped.
        if (generator.value("protocol", "artnet") != "artnet") continue;
        const std::string ip = generator["sourceIp"];
        if (!nodes.contains(ip) || nodes[ip]["sourceOnly"] != true)
            problems.push_back("generator " + ip + ": not a source-only record");
    }
    return problems;
}

// The last frame the controller delivered for one monitored universe. Delivery runs under the tick lock;
// the frame is read by the main thread under the tap's own mutex (innermost).
class UniverseTap : public UniverseGraphNode {
public:
    // With frames at 0 nothing was ever delivered, and atMs is then no real time.
    struct Snapshot {
        std::vector<uint8_t> frame;
        uint64_t frames = 0;
        int64_t atMs = 0;  // venue time of the last delivery
    };
    explicit UniverseTap(std::function<int64_t()> venueMs) : venueMs_(std::move(venueMs)) {}
    // Copies the bytes out, because the main thread looks at them after this call has returned.
    // Calls without data are ignored and do not count as a frame.
    void handleChangedData(const DataChangeInfo* info) override {
        if (!info || !info->view.data) return;
        // The clock is read before the mutex is taken, so no outside code runs under the tap's
        // mutex and it stays innermost.
        const int64_t now = venueMs_();
        std::lock_guard lock(mutex_);
        last_.frame.assign(info->view.data, info->view.data + info->view.length);
        ++last_.frames;
        last_.atMs = now;
    }
    // Returned by value under the mutex, so bytes, count and time belong to the same delivery.
    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::function<int64_t()> venueMs_;
    // Guards last_ only; mutable so that the const snapshot() can lock it. venueMs_ is set once in
    // the constructor and needs no guard.
    mutable std::mutex mutex_;
    Snapshot last_;
};

// The venue millisecond within [from, to] whose generator frame equals `frame`, if any.
std::optional<int64_t> waveformTime(const json& waveform, const std::vector<uint8_t>& frame, int64_t from, int64_t to) {
    // Also covers a tap that never received anything. std::equal below takes its length from
    // `expected` and would not notice a short frame by itself.
    if (frame.size() != 512) return std::nullopt;
    // Searches backwards, so the match closest to the delivery wins and a constant waveform
    // matches at once. Both ends are clamped to 0: a range of -500 to 1500 is searched from 1500
    // down to 0.
    for (int64_t t = std::max<int64_t>(0, to); t >= std::max<int64_t>(0, from); --t) {
        const auto expected = ks::demo::evaluateDmxFrame(waveform, t);
        if (std::equal(expected.begin(), expected.end(), frame.begin())) return t;
    }
    return std::nullopt;
}

}  // namespace

// Runs the stages in a fixed order on the main thread: discovery, universe levels, an optional
// pause, the offline device coming online, and a reset. Meanwhile one thread ticks the controller
// and another sends RDM requests. Each stage leaves a "problems" list in the report, and the exit
// code is derived from these at the end.
int main(int argc, char** argv) {
    std::string scenePath = AppPaths::demoVenueScene().string();
    double seconds = 20;
    std::string pcapPath;
    // Optional, so that an explicit --loss 0 can switch off the scene's loss while leaving the
    // option out keeps it.
    std::optional<double> loss;
    double pauseSeconds = 0;
    int artnetTimeoutMs = 0;
    po::options_description options("venue-check options");
    options.add_options()("help", "this text")("scene", po::value(&scenePath), "venue scene file")(
        "seconds", po::value(&seconds), "venue seconds to wait for each stage")("pcap", po::value(&pcapPath),
                                                                                  "write the fabric's traffic here")(
        "loss", po::value<double>(), "loss ratio instead of the scene's")(
        "pause-seconds", po::value(&pauseSeconds), "after discovery, pause the venue this long (real time)")(
        "artnet-timeout-ms", po::value(&artnetTimeoutMs), "the server's Art-Net node timeout");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        if (values.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        // Only now are the option values written to the variables above. The loss has no variable
        // bound to it and is read from the map.
        po::notify(values);
        if (values.count("loss")) loss = values["loss"].as<double>();
    } catch (const std::exception& error) {
        std::cerr << "venue-check: " << error.what() << "\n";
        return 2;
    }
    // Written as negated ranges so that NaN is refused too, since every comparison with it is
    // false.
    if (!(seconds > 0 && seconds <= 600) || (loss && !(*loss >= 0 && *loss < 1))) {
        std::cerr << "venue-check: --seconds must lie in (0, 600] and --loss in [0, 1)\n";
        return 2;
    }

    if (pauseSeconds < 0 || pauseSeconds > 600 || artnetTimeoutMs < 0) {
        std::cerr << "venue-check: --pause-seconds must lie in [0, 600] and --artnet-timeout-ms be positive\n";
        return 2;
    }
    // The server's configuration: Art-Net polling and LLRP probing on.
    json serverConfig = {{"protocols",
                          {{"artnet", {{"artpoll", {{"enabled", true}}}, {"todrequest", {{"enabled", true}}}}},
                           {"llrp", {{"proberequest", {{"enabled", true}}}}}}}};
    // At 0 the key is left out entirely and the configuration's own default stays in force.
    if (artnetTimeoutMs > 0) serverConfig["protocols"]["artnet"]["timeout_ms"] = artnetTimeoutMs;
    {
        std::ostringstream errors;
        if (!NXConfig::instance()->loadFromString(serverConfig.dump(), "venue-check", errors)) {
            std::cerr << "venue-check: " << errors.str();
            return 2;
        }
    }

    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char stateTemplate[] = "/tmp/venue-check-XXXXXX";
    if (!mkdtemp(stateTemplate)) {
        std::cerr << "venue-check: no state directory\n";
        return 2;
    }
    // The runtime and the simulator's state share this temporary directory. The environment
    // variable is set before this program starts its threads, because setenv must not race with
    // readers of the environment.
    const std::filesystem::path stateDirectory = stateTemplate;
    ::setenv("KORVRESPONDER_STATE_DIR", (stateDirectory / "simulator").c_str(), 1);

    // Starts as success and is only ever raised to 1, so a later good stage cannot hide an earlier
    // problem.
    int exitCode = 0;
    // Declared outside the block below because it is printed after everything in there has been
    // torn down.
    json report;
    {
        json scene;
        try {
            scene = ks::demo::loadVenueScene(scenePath);
        } catch (const std::exception& error) {
            std::cerr << "venue-check: " << error.what() << "\n";
            return 2;
        }
        // The runtime first: its clock must be the process's time source.
        auto runtime = std::make_unique<ks::demo::DemoRuntime>(scene, stateDirectory);
        if (NXSystemTimeInterface::getInstance() != &runtime->clock()) {
            std::cerr << "venue-check: the venue clock is not the process time source\n";
            return 2;
        }
        // The generators' waveforms run from here (venue milliseconds since this moment).
        const int64_t epochUs = runtime->clock().getMonotonicTimeInMicroseconds();
        // The same epoch is subtracted in the taps' clock function, so a delivery time can be fed
        // straight into the waveform.
        runtime->setSimulationEpoch(epochUs);
        if (loss) {
            // Read, change one field, write back: the scene's other network conditions stay as
            // they are.
            auto conditions = runtime->fabric().conditions();
            conditions.lossRatio = *loss;
            runtime->fabric().setConditions(conditions);
        }
        SimplePcapWriter pcap;
        // The tap lambda holds the writer and this mutex by reference, so the tap must be cleared
        // before they go out of scope.
        std::mutex pcapMutex;
        if (!pcapPath.empty()) {
            if (!pcap.open(pcapPath)) {
                std::cerr << "venue-check: cannot write " << pcapPath << "\n";
                return 2;
            }
            runtime->fabric().setTap([&](const demo::Datagram& datagram) {
                std::lock_guard lock(pcapMutex);
                pcap.writeUdpPacket(datagram.sourceIp, datagram.destinationIp, datagram.sourcePort,
                                    datagram.destinationPort, datagram.payload, 64, std::chrono::microseconds(0));
            });
        }

        std::unique_ptr<NXX86NetworkLinkManager> links = runtime->createLinkManager();
        // Random bytes are drawn again until they form a valid CID.
        AcnCid cid;
        while (!cid.isValid()) RAND_bytes(cid.bytes.data(), int(cid.bytes.size()));
        std::unique_ptr<NXController> controller = runtime->createController(cid);
        controller->setOwnRdmUid(RdmUid(0x7FFE, 0x00000001));
        NxRdmGateway gateway(*controller);
        // sACN arrives only on the universes the server has joined.
        for (const auto& generator : scene["dmxGenerators"])
            if (generator.value("protocol", "artnet") == "sacn") {
                const TickLock lock = controller->lockTickExecution();
                controller->getSacnSubscriberManager()->subscribeToUniverse(generator["universe"].get<uint16_t>());
            }

        // Every Art-Net and sACN generator's universe through the controller's universe monitor. The
        // Sig-Net generator's levels are open-mode packets, which this controller (no settings: secure Sig-Net)
        // drops; the demo program's test watches them.
        std::vector<std::unique_ptr<UniverseTap>> taps;
        // Runs parallel to `taps`; the teardown needs each address again to disconnect its tap.
        std::vector<UniverseAddress> tapped;
        std::vector<size_t> tappedGenerators;  // per tap: its generator's index in the scene
        for (size_t g = 0; g < scene["dmxGenerators"].size(); ++g) {
            const json& generator = scene["dmxGenerators"][g];
            if (generator.value("protocol", "artnet") == "signet") continue;
            tappedGenerators.push_back(g);
            const uint16_t universe = generator["universe"].get<uint16_t>();
            const UniverseAddress address = generator.value("protocol", "artnet") == "sacn"
                                                ? UniverseAddress::sacn(universe)
                                                : UniverseAddress::artNet(universe);
            // Venue milliseconds since the epoch: 2,500,000 µs after it gives 2500. The lambda
            // refers to `runtime`, so a tap must not be called once the runtime is gone.
            taps.push_back(std::make_unique<UniverseTap>(
                [&runtime, epochUs] { return (runtime->clock().getMonotonicTimeInMicroseconds() - epochUs) / 1000; }));
            tapped.push_back(address);
            // A refusal already decides the exit code, but the run goes on. The tap stays in the
            // lists, so their indexes keep matching.
            if (!controller->connectUniverseOutput(address, taps.back().get())) {
                std::cerr << "venue-check: the universe monitor refused universe " << universe << "\n";
                exitCode = 1;
            }
        }

        std::atomic<bool> stop{false};
        std::thread tick([&] {
            while (!stop.load()) {
                runtime->waitWhilePaused();
                // An exception ends only this pass; it is logged and the next pass runs. It does
                // not set the exit code by itself.
                try {
                    runtime->pumpNetwork();
                    controller->tick();
                } catch (const std::exception& error) {
                    std::cerr << "venue-check: pass failed: " << error.what() << "\n";
                }
                std::this_thread::sleep_for(10ms);
            }
        });

        // A second thread sends RDM GETs the way the API does, taking the tick lock while the tick pumps.
        std::atomic<uint64_t> requestsSent{0};
        std::thread requester([&] {
            size_t next = 0;
            while (!stop.load()) {
                std::this_thread::sleep_for(50ms);
                std::optional<ArtNetTodEntry> entry;
                RdmUid uid;
                NXNetworkLinkInterface* link = nullptr;
                {
                    const TickLock lock = controller->lockTickExecution();
                    const auto& devices = controller->getRdmDeviceInfoManager()->getRemoteDevices();
                    if (devices.empty()) continue;
                    auto it = devices.begin();
                    // Round robin by position: with three devices the picks are 0, 1, 2, 0. The
                    // modulo is taken against the current size, so the index stays valid when the
                    // number of devices changes.
                    std::advance(it, long(next++ % devices.size()));
                    uid = it->first;
                    entry = gateway.findTodEntry(uid);
                    // The route recorded with the entry has priority; the node's first bind index
                    // link is the fallback.
                    if (entry) link = entry->routeLink ? entry->routeLink : gateway.findFirstBindIndexLink(entry->ip);
                }
                const auto packet = gateway.buildGetDeviceLabelRequest(uid);
                // At least two bytes are required because the first is cut off below: ArtRdm
                // carries the RDM message without its start code.
                if (!entry || !packet || packet->size() < 2) continue;
                if (gateway.scheduleArtRdm(entry->ip, link, entry->net, entry->address,
                                           std::span<const uint8_t>(packet->data() + 1, packet->size() - 1), "venue-check")
                        .has_value())
                    ++requestsSent;
            }
        });

        const std::string offline = scene["network"].value("offlineDeviceId", "");
        auto waitFor = [&](const std::string& skip, bool labels) {
            // The deadline runs on venue time while the polling sleeps in real time. The default
            // of 20 seconds is 20,000,000 µs on the venue clock.
            const int64_t start = runtime->clock().getMonotonicTimeInMicroseconds();
            json seen;
            std::vector<std::string> problems;
            // Observes at least once, and returns the last observation whether it matched or the
            // time ran out. Problems seen only in earlier polls are not reported.
            do {
                std::this_thread::sleep_for(250ms);
                seen = observe(*controller, gateway);
                problems = compare(scene, seen, skip, labels);
            } while (!problems.empty() &&
                     runtime->clock().getMonotonicTimeInMicroseconds() - start < int64_t(seconds * 1e6));
            seen["problems"] = problems;
            seen["seconds"] = double(runtime->clock().getMonotonicTimeInMicroseconds() - start) / 1e6;
            return seen;
        };

        // The offline device must not answer yet, and this is the one stage that also compares
        // label texts.
        report["discovery"] = waitFor(offline, true);
        // The generators' universes arrive with their waveform levels: each still arrives, and its last frame
        // is the waveform at a venue time shortly before it was delivered.
        {
            json universes = json::object();
            std::vector<std::string> problems;
            // Taken before the snapshots, so a frame may be newer than this: 5000 against 5003
            // gives an age of -3, which passes the check below.
            const int64_t nowMs = (runtime->clock().getMonotonicTimeInMicroseconds() - epochUs) / 1000;
            for (size_t i = 0; i < taps.size(); ++i) {
                const json& generator = scene["dmxGenerators"][tappedGenerators[i]];
                const std::string name =
                    generator.value("protocol", "artnet") + ":" + std::to_string(generator["universe"].get<int>());
                const UniverseTap::Snapshot seen = taps[i]->snapshot();
                // The frame was computed some time before it was delivered, so the two seconds up
                // to the delivery are searched.
                const auto t = waveformTime(generator["waveform"], seen.frame, seen.atMs - 2000, seen.atMs);
                universes[name] = {{"frames", seen.frames},
                                   {"length", seen.frame.size()},
                                   {"lastFrameMs", seen.atMs},
                                   {"venueMs", nowMs},
                                   {"slot1", seen.frame.empty() ? json(nullptr) : json(seen.frame[0])},
                                   {"waveformMs", t ? json(*t) : json(nullptr)}};
                // The zero count needs its own test: at venue time 1500 an untouched atMs of 0
                // would look only 1.5 s old.
                if (seen.frames == 0 || nowMs - seen.atMs > 2000)
                    problems.push_back("universe " + name + ": no frame in the last 2 s");
                else if (!t)
                    problems.push_back("universe " + name + ": the last frame is not the waveform's levels");
            }
            report["universes"] = {{"observed", universes}, {"problems", problems}};
        }
        if (pauseSeconds > 0) {
            // Venue time stands still: nothing the server knows may time out across the pause.
            runtime->pause();
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
            runtime->resume();
            // Long enough for a few passes of the tick thread, which sleeps 10 ms between them.
            std::this_thread::sleep_for(100ms);
            // A single observation and no waitFor(): polling again would give the controller time
            // to rediscover what it had lost and so hide the loss.
            json seen = observe(*controller, gateway);
            std::vector<std::string> problems = compare(scene, seen, offline, false);
            // Compares the number of labels, not their texts. More than before is fine, since the
            // requester keeps running.
            if (seen["labels"].size() < report["discovery"]["labels"].size())
                problems.push_back("RDM devices were lost across the pause");
            report["afterPause"] = {{"problems", problems}};
        }
        if (!offline.empty()) {
            // False ends the link's offline state; the next stage skips no device and so expects
            // this one as well.
            if (auto* link = runtime->deviceLink(offline)) runtime->fabric().setLinkOffline(link, false);
            report["offlineOnline"] = waitFor("", false);
        }
        report["resetAccepted"] = runtime->beginReset();
        // Waits at most 600 × 50 ms = 30 s of real time and then goes on in either case; the state
        // check below demands "running".
        for (int i = 0; i < 600 && runtime->state() == ks::demo::DemoRuntime::State::resetting; ++i)
            std::this_thread::sleep_for(50ms);
        // After the reset the offline device is expected to be absent again, as at the start.
        report["afterReset"] = waitFor(offline, false);
        report["state"] = runtime->stateJson();
        // With ten devices, one of them the offline one, nine must be connected.
        const size_t expectedConnected = scene["devices"].size() - (runtime->deviceLink(offline) ? 1 : 0);
        // Optional stages may be absent. contains() also keeps operator[] from adding an empty
        // entry to the report.
        for (const char* stage : {"discovery", "universes", "afterPause", "offlineOnline", "afterReset"})
            if (report.contains(stage) && !report[stage]["problems"].empty()) exitCode = 1;
        if (report["state"]["connectedCount"] != expectedConnected || report["state"]["state"] != "running") exitCode = 1;

        report["rdmGetsSent"] = requestsSent.load();
        // Both threads must have ended before the teardown, since they use the controller, the
        // gateway and the runtime.
        stop.store(true);
        requester.join();
        tick.join();
        // The controller holds plain pointers to the taps, so they are disconnected while both
        // sides still exist.
        for (size_t i = 0; i < taps.size(); ++i) controller->disconnectUniverseOutput(tapped[i], taps[i].get());
        runtime->shutdown();
        // Drops the lambda that refers to the capture writer and its mutex.
        runtime->fabric().setTap({});
        // Users go before what they use: the controller, then the link manager, then the runtime
        // that created both.
        controller.reset();
        links.reset();
        runtime.reset();
    }
    // The error_code overload does not throw on a file system error, so a failed clean-up neither
    // loses the report nor changes the exit code.
    std::error_code ignored;
    std::filesystem::remove_all(stateDirectory, ignored);
    std::cout << report.dump(2) << std::endl;
    return exitCode;
}
