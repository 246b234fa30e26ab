#pragma once
// OLA as a peer inside a test-bed namespace: one olad with its own configuration directory, only the
// plugins the test asks for, bound to the namespace's veth address and run as an unprivileged user
// (olad refuses to run as root), plus the OLA tools the tests use to cross-check what we see.
//
//   korvtest::OlaPeerOptions options;
//   options.address = veth.addressB;
//   options.dummy = "dummy_device_count = 1\nsensor_device_count = 1\n";
//   korvtest::OlaPeer ola(nodeSide, dir, options);      // waits until olad lists its devices
//   ASSERT_TRUE(ola.ready()) << ola.log();
//   ola.patchDummyBehindArtNetInput(1);                 // dummy responders reachable over Art-Net RDM
//   for (const auto& uid : ola.discover(1)) ... ola.rdmGet(1, uid, "device_label") ...
//
// Callers check `OlaPeer::missing()` first and hand a non-empty reason to KORV_NEEDS_PEER.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/testbed/NetTestbed.h"
#include "support/Peers.h"

namespace korvtest {

struct OlaPeerOptions {
    std::string name = "olad";  // configuration directory and log file under the test's directory
    std::string address;        // the namespace's address: Art-Net and E1.31 bind to it
    // The Art-Net plugin (always on): Net and Sub-Net of its ports, how many output ports, its names.
    int net = 0;
    int subnet = 0;
    int outputPorts = 4;
    bool alwaysBroadcast = false;  // send ArtDmx to the broadcast address even without subscribed nodes
    std::string shortName = "OLA";
    std::string longName = "OLA peer";
    std::string artnetExtra;             // further lines of ola-artnet.conf
    std::optional<std::string> dummy;    // the dummy plugin's lines; the plugin is on only when set
    std::optional<std::string> e131;     // the E1.31 plugin's extra lines; on only when set
};

// How many of each responder the dummy plugin simulates: its configuration lines, every count written so
// olad's own defaults never add a responder.
struct OlaDummyResponders {
    int dummy = 0;
    int dimmer = 0;
    int dimmerSubdevice = 0;
    int movingLight = 0;
    int sensor = 0;
    int advancedDimmer = 0;
    int network = 0;
    int ackTimer = 0;

    std::string lines() const {
        return "dummy_device_count = " + std::to_string(dummy) + "\ndimmer_count = " + std::to_string(dimmer) +
               "\ndimmer_subdevice_count = " + std::to_string(dimmerSubdevice) +
               "\nmoving_light_count = " + std::to_string(movingLight) +
               "\nsensor_device_count = " + std::to_string(sensor) +
               "\nadvanced_dimmer_count = " + std::to_string(advancedDimmer) +
               "\nnetwork_device_count = " + std::to_string(network) + "\nack_timer_count = " + std::to_string(ackTimer) +
               "\n";
    }
};

class OlaPeer {
public:
    // Why OLA cannot run here ("" when it can): no test bed, or one of its programs (and `extra`) missing.
    static std::string missing(std::initializer_list<std::string_view> extra = {}) {
        if (std::string reason = NetTestbed::skipReason(); !reason.empty()) return reason;
        if (std::string reason = missingProgram({"olad", "ola_dev_info", "ola_patch", "ola_rdm_discover", "ola_rdm_get"});
            !reason.empty())
            return reason;
        return missingProgram(extra);
    }

    // Writes the configuration, starts olad in `ns` and waits (15 s at most) until it lists its Art-Net
    // device, and its dummy device when asked for. `dir` must be writable by everyone.
    OlaPeer(const NetNamespace& ns, const std::string& dir, OlaPeerOptions options)
        : ns_(ns), options_(std::move(options)), config_(dir + "/" + options_.name), logPath_(config_ + ".log") {
        std::filesystem::create_directories(config_);
        for (const char* plugin : {"dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst",
                                   "opendmx", "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet",
                                   "spi", "stageprofi", "uartdmx", "usbdmx", "usbserial", "dmx4linux", "nanoleaf"})
            std::ofstream(config_ + "/ola-" + plugin + ".conf") << "enabled = false\n";
        std::ofstream(config_ + "/ola-artnet.conf")
            << "enabled = true\nip = " << options_.address << "\nnet = " << options_.net
            << "\nsubnet = " << options_.subnet << "\noutput_ports = " << options_.outputPorts
            << "\nuse_limited_broadcast = false\nalways_broadcast = " << (options_.alwaysBroadcast ? "true" : "false")
            << "\nuse_loopback = false\nshort_name = "
            << options_.shortName << "\nlong_name = " << options_.longName << "\n"
            << options_.artnetExtra;
        if (options_.dummy) std::ofstream(config_ + "/ola-dummy.conf") << "enabled = true\n" << *options_.dummy;
        if (options_.e131)
            std::ofstream(config_ + "/ola-e131.conf") << "enabled = true\nip = " << options_.address << "\n"
                                                      << *options_.e131;
        runCommand({"chown", "-R", "nobody", config_});
        process_ = ns_.spawn({"olad", "-c", config_, "--no-http", "--no-register-with-dns-sd", "-l", "3"}, "nobody", {},
                             logPath_);
        ready_ = waitUntil(
            [&] {
                devices_ = ns_.exec({"ola_dev_info"}).output;
                return devices_.find("ArtNet") != std::string::npos &&
                       (!options_.dummy || devices_.find("Dummy") != std::string::npos);
            },
            std::chrono::seconds(15));
    }
    OlaPeer(const OlaPeer&) = delete;
    OlaPeer& operator=(const OlaPeer&) = delete;

    bool ready() const { return ready_; }
    // olad's own log so far.
    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    Process& process() { return process_; }
    // Ends olad (SIGTERM, then SIGKILL).
    void stop() { process_.terminate(); }

    // The id of the first device whose name starts with `name` ("ArtNet", "Dummy", "E1.31"), or -1.
    int deviceId(const std::string& name) const {
        std::smatch match;
        if (!std::regex_search(devices_, match, std::regex("Device (\\d+): " + name))) return -1;
        return std::stoi(match[1]);
    }
    // Patches one port of a device to a universe; true when ola_patch succeeded.
    bool patch(const std::string& device, int port, int universe, bool input) const {
        const int id = deviceId(device);
        if (id < 0) return false;
        std::vector<std::string> argv = {"ola_patch", "-d", std::to_string(id), "-p", std::to_string(port)};
        if (input) argv.push_back("-i");
        argv.insert(argv.end(), {"-u", std::to_string(universe)});
        return ns_.exec(argv).exitCode == 0;
    }
    // The dummy device's port 0 and Art-Net input port 0 on one universe: the dummy responders answer
    // Art-Net RDM sent to that port.
    bool patchDummyBehindArtNetInput(int universe) const {
        return patch("Dummy", 0, universe, false) && patch("ArtNet", 0, universe, true);
    }

    CommandResult exec(const std::vector<std::string>& argv) const { return ns_.exec(argv); }
    // The UIDs of a full discovery on the universe, one per line of ola_rdm_discover.
    std::vector<std::string> discover(int universe) const {
        std::vector<std::string> uids;
        std::istringstream lines(ns_.exec({"ola_rdm_discover", "-u", std::to_string(universe), "--full"}).output);
        for (std::string uid; std::getline(lines, uid);)
            if (!uid.empty()) uids.push_back(uid);
        return uids;
    }
    // The UIDs of a full discovery on the universe by the label each responder reports.
    std::map<std::string, std::string> uidsByLabel(int universe) const {
        std::map<std::string, std::string> byLabel;
        for (const std::string& uid : discover(universe)) byLabel[rdmGet(universe, uid, "device_label")] = uid;
        return byLabel;
    }
    // ola_rdm_get's output for one PID (and its arguments), without the trailing line break.
    std::string rdmGet(int universe, const std::string& uid, const std::string& pid,
                       const std::vector<std::string>& arguments = {}) const {
        std::vector<std::string> argv = {"ola_rdm_get", "-u", std::to_string(universe), "--uid", uid, pid};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string text = ns_.exec(argv).output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // A numeric field ("Name: 12") of an ola_rdm_get answer, or -1.
    static long field(const std::string& text, const std::string& name) {
        std::smatch match;
        if (!std::regex_search(text, match, std::regex(name + ": (-?\\d+)"))) return -1;
        return std::stol(match[1]);
    }

private:
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;  // test pacing only
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return condition();
    }

    const NetNamespace& ns_;
    OlaPeerOptions options_;
    std::string config_;
    std::string logPath_;
    Process process_;
    std::string devices_;
    bool ready_ = false;
};

}  // namespace korvtest
