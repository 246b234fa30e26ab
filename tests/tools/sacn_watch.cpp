// sacn-watch: listens for sACN through the dmx area's receive stack on one host interface and prints, every
// second (or every --print-ms), one JSON line per watched universe:
//   {"universe":u,"sources":[{"cid":…,"name":…,"priority":p}],"activeCid":…,"slots":n,"first":[…],"sync":b,
//    "atMs":t}
// `sources` are the port's occupied source slots, `activeCid` the source whose data the consumers see (null
// when none), `slots` and `first` the length and first 8 values of what the consumers see, `sync` whether
// that source is synchronised, `atMs` the moment of the line on the system's monotonic clock (milliseconds,
// comparable with the test's steady clock and the senders' stamps).
//
//   sacn-watch --interface NAME --universes 1,2,… --seconds S [--print-ms MS] [--log FILE]
//
// Exit codes: 0 done, 1 bad arguments, 2 no such interface with an IPv4 address, 3 UDP 5568 not opened.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicemodel/TickMutex.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLinkManager.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

std::string cidText(const AcnCid& cid) {
    const std::string text = cid.toString();  // "CID{…}"
    return text.size() > 5 ? text.substr(4, text.size() - 5) : text;
}

// The tool's tick: queued membership changes and the source and sync timeouts (2.5 s) at this
// resolution. A tick is a wake of its own, so not more often than the one-second output needs.
constexpr auto kTickInterval = std::chrono::milliseconds(100);

int usage(const char* message) {
    std::cerr << "sacn-watch: " << message
              << "\nusage: sacn-watch --interface NAME --universes 1,2,... --seconds S [--print-ms MS] [--log FILE]\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string interfaceName, logPath;
    std::vector<uint16_t> universes;
    double seconds = 0;
    int printMs = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
        const std::string value = argv[++i];
        if (arg == "--interface") {
            interfaceName = value;
        } else if (arg == "--universes") {
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                char* end = nullptr;
                const long universe = std::strtol(item.c_str(), &end, 10);
                if (item.empty() || *end != '\0' || universe < 1 || universe > 63999)
                    return usage(("bad universe " + item).c_str());
                universes.push_back(uint16_t(universe));
            }
        } else if (arg == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (arg == "--print-ms") {
            printMs = std::atoi(value.c_str());
        } else if (arg == "--log") {
            logPath = value;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (interfaceName.empty() || universes.empty() || seconds <= 0) return usage("missing option");
    if (printMs < 20) return usage("--print-ms below the 20 ms pass");
    if (universes.size() > 16) return usage("at most 16 universes");

    if (!logPath.empty()) {
        NXLogging::Config config;
        config.level = NXLogging::LogLevel::info;
        config.console = false;
        config.filePath = logPath.c_str();
        NXLogging::init(config);
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    NXLinuxSystemTime time;
    NXX86NetworkLinkManager links;
    {
        // Only the named interface carries the sockets.
        std::vector<std::string> others;
        bool found = false;
        for (const auto& link : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix()) {
            if (link.interfaceName() == interfaceName && link.getIpAddress().value != 0)
                found = true;
            else if (link.interfaceName() != interfaceName)
                others.push_back(link.interfaceName());
        }
        if (!found) {
            std::cerr << "sacn-watch: no interface " << interfaceName << " with an IPv4 address\n";
            return 2;
        }
        links.loadDisabledInterfaceNames(others);
        links.updateNetworkLinks();
    }

    BoostUdpFactory factory;
    NXSocketManager sockets(factory, 0);
    UniverseManager manager(time);
    TickMutex tickMutex;
    SacnSubscriberManager subscriber(&sockets, time);
    SacnSubscriberManager::globalSacnSubscriberManager = &subscriber;
    subscriber.setTickMutex(&tickMutex);
    std::vector<std::unique_ptr<SacnInputPort>> ports;
    {
        std::lock_guard lock(tickMutex);
        if (!subscriber.start()) {
            std::cerr << "sacn-watch: could not open UDP 5568\n";
            return 3;
        }
        for (uint16_t universe : universes) {
            auto& port = ports.emplace_back(std::make_unique<SacnInputPort>());
            port->setUniverseAddress(UniverseAddress::sacn(universe));
            manager.addOwner(port.get());
            subscriber.subscribeToUniverse(universe);
        }
    }

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    const auto printInterval = std::chrono::milliseconds(printMs);
    auto nextPrint = start + printInterval;
    while (!stopRequested && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kTickInterval);
        std::lock_guard lock(tickMutex);
        subscriber.tick();
        manager.checkTimeout();
        if (std::chrono::steady_clock::now() < nextPrint) continue;
        nextPrint += printInterval;
        const auto atMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
        for (const auto& port : ports) {
            nlohmann::ordered_json line;
            line["universe"] = port->getUniverseAddress().universe();
            line["sources"] = nlohmann::ordered_json::array();
            bool sync = false;
            for (const auto& source : port->sources()) {
                nlohmann::ordered_json entry;
                entry["cid"] = cidText(source.cid);
                entry["name"] = source.name;
                entry["priority"] = source.priority;
                line["sources"].push_back(std::move(entry));
                if (source.active) sync = source.syncEnabled;
            }
            const auto active = port->activeCid();
            line["activeCid"] = active ? nlohmann::ordered_json(cidText(*active)) : nlohmann::ordered_json(nullptr);
            // What the consumers see; nothing once the data timed out with no source left.
            UniverseView view = port->getOwnedUniverseData();
            if (!active && port->merger().getOwnedUniverse().timedOut) view = UniverseView();
            line["slots"] = view.length;
            line["first"] = nlohmann::ordered_json::array();
            for (uint16_t i = 0; i < std::min<uint16_t>(view.length, 8); ++i) line["first"].push_back(view[i]);
            line["sync"] = sync;
            line["atMs"] = atMs.count();
            std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
        std::cout.flush();
    }

    {
        std::lock_guard lock(tickMutex);
        for (auto& port : ports) manager.removeOwner(port.get());
    }
    subscriber.stop();  // joins the receive threads: outside the tick mutex
    ports.clear();
    SacnSubscriberManager::globalSacnSubscriberManager = nullptr;
    return 0;
}
