#pragma once
// controller-run's device writes: the command coordinator, the RDM and Art-Net senders and runners built
// over the running controller's adapters, the way the server wires them, and a driver that resolves
// each target itself, waits until it is ready, submits the write and records its verdict.
//
// A command is written KIND[@TRANSPORT],TARGET[,VALUE...]:
//   rdm-identify,UID,on|off          rdm-label,UID,TEXT (the rest of the line, commas included)
//   rdm-address,UID,N                rdm-personality,UID,N          rdm-reset,UID,warm|cold|N
//   rdm-static-ip,UID,IP/PREFIX      rdm-dhcp,UID
//   artnet-identify,IP,on|off        artnet-long-name,IP,TEXT       artnet-port-universe,IP,PORT,UNIVERSE
//   artnet-ip,IP,NEWIP/PREFIX[,GATEWAY]                             artnet-dhcp,IP
// UID is mmmm:dddddddd (hex); TRANSPORT (RDM only) is art-rdm, llrp or signet. Numbers go to the runners
// as given, so their refusals can be seen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"

class NXController;
class ICommandObserver;

namespace controllerrun {

struct ToolCommand {
    enum class Kind {
        RdmIdentify, RdmLabel, RdmAddress, RdmPersonality, RdmReset, RdmStaticIp, RdmDhcp,
        ArtNetIdentify, ArtNetLongName, ArtNetPortUniverse, ArtNetIp, ArtNetDhcp,
    };
    std::string text;  // as given
    Kind kind = Kind::RdmIdentify;
    std::optional<RdmTransport> transport;
    RdmUid uid;
    IPv4 node;
    std::string name;
    long number = 0;
    long second = 0;
    IPv4 ip;
    IPv4 mask;
    std::optional<IPv4> gateway;

    bool isRdm() const { return kind <= Kind::RdmDhcp; }
};

// The command, or why the text is not one.
std::optional<ToolCommand> parseToolCommand(const std::string& text, std::string& error);

// Runs the commands one after another over the controller. Create it before the controller ticks;
// destroy it before the controller. `firstObserver` (the server's property update tracker, or null) is
// the coordinator's first observer, as in the server; it must outlive the driver.
class CommandDriver {
public:
    CommandDriver(NXController& controller, std::vector<ToolCommand> commands,
                  ICommandObserver* firstObserver = nullptr);
    ~CommandDriver();
    CommandDriver(const CommandDriver&) = delete;
    CommandDriver& operator=(const CommandDriver&) = delete;

    // From the tool's main loop (never under the tick lock): ticks the coordinator, starts the next
    // command once its target is ready, and gives up on a target that never shows.
    void step(double elapsedSeconds);
    bool done() const;
    // One entry per command: what was asked, and either the submission's refusal or the verdicts.
    nlohmann::json report() const;

private:
    struct State;
    // Shared with the reply callbacks the controller keeps: they may run until the controller goes.
    std::shared_ptr<State> state_;
};

}  // namespace controllerrun
