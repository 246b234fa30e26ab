#pragma once
// controller-run's device operations (--device-op): the server's device controller over the running
// controller, the network controller of --db, the command coordinator, the Art-Net, RDM and gateway runners and
// the property update tracker, wired as the server wires them; with --api the same operations go through
// the device service (DeviceApiNX) over that device controller and answer with the service's reply JSON.
//
// An operation is written OP[@VIA],TARGET[,VALUE...]; TARGET is an RDM UID (mmmm:dddddddd, hex) or the
// IPv4 address of a device:
//   identify,T,on|off      label,T,TEXT (the rest of the line)      address,T,N      personality,T,N
//   port,T,INDEX,UNIVERSE (the universe of the device's port of that "index": an Art-Net port, or a
//   Sig-Net endpoint; with --api through the device service's Art-Net port write)
//   reset,T,warm|cold|N (with --api: reset,T[,warm], the reboot: a warm reset, a gateway's reboot first)
//   ip,T,IP/PREFIX[,GATEWAY]      dhcp,T
//   kaldor,T,SLOT=JSON (one slot of the gateway update record: settings, ipConfig, dmxPorts, dmxInputs,
//   dmxMerge, networkPorts, networkQoS, networkVlan, networkIgmp, cueSettings, runCue, saveCue, cueOption,
//   loadUserPreset, loadFactoryPreset, saveUserPreset, remoteInputs, remoteInputSettings, outputPorts,
//   emergencyCue, testEmergencyCue; through the device controller's gateway operation for it, once the
//   gateway's settings and the cached section the write lays its change over are read)
//   kaldor-upload,T,firmware|web,FILE (the gateway upload of that image, streamed from FILE)
//   kaldor-reboot,T   kaldor-factory-reset,T
// VIA (ip and dhcp only) is artnet or llrp; without it the device controller picks the path. With --api
// label takes VIA rdm, artnet or all (the name protocol), and these read operations exist as well:
//   details,T      refresh,T (sensor refresh)      timeline,T,SENSOR      alerts,T,SIGNAL[;SIGNAL...]
//   activity,T     ftc-list,T      ftc-download,T,FILEID,OUTFILE      ftc-upload,T,FILEID,INFILE
//   ftc-cancel,T   ftc-cancel-in,T,SECONDS (a cancel from another thread that many seconds later, while
//                  the next operations run; it prints its own line with the cancel's reply)
// and, without a target, wait,SECONDS (a pause between two operations) and hold,PATH (the next operations
// wait until the file PATH exists: a test looks at a peer's state between two operations, then releases).
//
// The operations run one after another on a thread of their own (the file transfers block), each once its
// target is known to the controller (an RDM UID also with DEVICE_INFO and DEVICE_LABEL settled, and for the
// sensor reads every announced sensor defined, with --api in the network controller's record too) and
// listed by the network controller under that id (a device found again after a move is listed only once it
// has its old id back). A write waits for its request's outcome. Each finished operation prints one JSON
// line {"deviceOp": {...}} to standard output: what was asked, the device id, the immediate result (request
// id, or the refusal), the verdicts, the request's status and message, and "completion": the result and
// message the tracker announced for it (what the "device/update/completed" event carries). As in the
// server, a confirmed change is put into the network controller's record of the device before the
// tracker announces it, so whatever reads the device lists after the line (a Set capture) sees it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class NXController;
class INetworkController;
class IDeviceRegistry;
class IDeviceActivityLogger;
class IActivityLogRepository;
class PropertyUpdateTracker;
class IDeviceController;

namespace controllerrun {

struct DeviceOp {
    enum class Kind {
        Identify, Label, Address, Personality, Port, Reset, Ip, Dhcp, Kaldor, KaldorReboot, KaldorFactoryReset, KaldorUpload,
        Details, Refresh, Timeline, Alerts, Activity, FtcList, FtcDownload, FtcUpload, FtcCancel, FtcCancelIn, Wait, Hold,
    };
    std::string text;  // as given
    Kind kind = Kind::Identify;
    std::string via;
    std::optional<RdmUid> uid;   // target by UID
    std::optional<IPv4> node;    // target by address
    std::string name;            // label text, file path
    std::vector<std::string> signals;
    long number = 0;
    long second = 0;  // the universe of a port write
    double seconds = 0;
    IPv4 ip;
    IPv4 mask;
    std::optional<IPv4> gateway;

    std::string slot;  // the gateway update slot ("settings", "dmxPorts", ...) and its record as JSON text
    std::string record;

    bool isWrite() const { return kind <= Kind::KaldorUpload; }
    bool isGateway() const { return kind >= Kind::Kaldor && kind <= Kind::KaldorUpload; }
    bool isPause() const { return kind == Kind::Wait || kind == Kind::Hold; }
};

// The operation, or why the text is not one (`api`: the device service's operations are allowed).
std::optional<DeviceOp> parseDeviceOp(const std::string& text, bool api, std::string& error);

class DeviceOpDriver {
public:
    // Create it before the controller ticks; destroy it after the tick thread stopped and before the
    // network controller, the tracker and the controller. `activityLog` (may be null) serves --api's
    // activity operation. `refreshConfirmed` (may be empty) brings the network controller's record of a
    // device up to date with the model: the server's refresh before a confirmed change is announced.
    DeviceOpDriver(NXController& controller, INetworkController& network, IDeviceRegistry& registry,
                   PropertyUpdateTracker& tracker, IActivityLogRepository* activityLog, std::vector<DeviceOp> ops,
                   bool api, std::function<void(const std::string& deviceId)> refreshConfirmed = {});
    ~DeviceOpDriver();
    DeviceOpDriver(const DeviceOpDriver&) = delete;
    DeviceOpDriver& operator=(const DeviceOpDriver&) = delete;

    // Tick thread, once per pass, outside the controller tick: the device controller's (or the device
    // service's) periodic work.
    void tick();
    // Starts the operations' thread.
    void start();
    bool done() const { return done_.load(); }
    // Asks the operations' thread to end; it ends after the running operation.
    void stop();
    // One entry per operation run so far.
    nlohmann::json report() const;
    // The device controller the operations run through (the set requests use it too).
    IDeviceController& deviceController();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::atomic<bool> done_{false};
    std::thread worker_;
};

}  // namespace controllerrun
