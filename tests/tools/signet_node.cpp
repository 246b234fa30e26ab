// signet-node: a Sig-Net node of this stack on one host interface, running until SIGTERM or SIGINT. The
// peer of the Sig-Net integration tests.
//
//   signet-node --interface NAME --tuid HEX --universes 1,2 [--k0-file PATH | --passphrase-file PATH]
//               [--open] [--state-dir DIR] [--rdm-responders N] [--count N]
//
// The node has one data endpoint (1) that consumes the first universe of --universes; the others are
// merged too and only printed. Every received datagram and the tick go through one recursive lock, as in
// a simulated device. The session id is kept in DIR/session: each run starts at the stored value + 1.
// Configuration SETs are kept in DIR/config.json. A confirmed static IPv4 change within the interface's
// /24 is applied to the interface with `ip`. Without a key (and without --open) the node starts offboarded
// and beacons; so does it after an offboard (DIR/offboarded).
//
// Behind the endpoint sit N RDM responders (UIDs 7FF7:5300000n) reached through the RDM gateway. A GET
// DEVICE_LABEL to the last of them is answered ACK_TIMER (100 ms) first; its answer waits as a queued
// message, so that managers can exercise a continuation.
//
// --count N runs N such nodes on the one socket (TUIDs --tuid, --tuid + 1, ...; each with its own state
// directory DIR/<TUID>): every datagram goes to each of them, so that one host holds many nodes.
//
// Lines on standard output: "signet-node ready <ip> session <n>", "levels <universe> <hex>",
// "ipv4 <address>", "reboot warm|hard", "offboarded", "signet-node stopping".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "foundation/LogInit.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "signet/Crypto.h"
#include "signet/Dispatcher.h"
#include "signet/KeyDerivation.h"
#include "signet/LevelMergeReceiver.h"
#include "signet/Multicast.h"
#include "signet/NodeReceiver.h"
#include "signet/NodeService.h"
#include "signet/SignetRdmGateway.h"
#include "signet/Uri.h"
#include "SignetToolSupport.h"
#include "ToolOptions.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;
using namespace signet;

// POSIX leaves the declaration of environ to the program. run() hands it to the child process,
// which thereby gets this process's environment, including PATH.
extern char** environ;

namespace {

// Set by the signal handler and read by main's loop, which then takes the nodes down in order.
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

using Frame = std::vector<std::uint8_t>;
constexpr std::uint16_t PID_QUEUED_MESSAGE = 0x0020, PID_DEVICE_LABEL = 0x0082;
// Reported as the endpoint's capacity. The free space reported is either this number or 0,
// depending on whether the gateway is busy.
constexpr std::uint8_t RDM_FIFO_CAPACITY = 4;

std::string hex(Bytes bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old or the new text. A failing rename throws; storeSession() and saveState() turn
// that into false.
void writeText(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    {
        // The inner block closes the stream, and so writes out its buffer, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, path);
}

// Runs a program (no shell) and waits for it.
bool run(const std::vector<std::string>& argv) {
    // The child's argument array points into the strings of `argv` and must end with a null
    // pointer. The const_cast is needed only for the signature of posix_spawnp, which takes char*
    // elements.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and does not report through -1 and errno; zero
    // means that the child was started.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // Only a normal exit with code 0 counts as success; a child ended by a signal gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int prefixLength(IPv4 mask) { return __builtin_popcount(mask.value); }

struct Options {
    std::string interfaceName;
    Tuid tuid{};
    std::vector<std::uint16_t> universes;
    std::optional<Key32> rootKey;
    bool open = false;
    fs::path stateDir;
    int responders = 0;
};

// One RDM responder stack.
struct Responder {
    // The manager is built on *store, so the store is declared first and destroyed last. Holding
    // both by pointer keeps their addresses when the Responder moves into or within the vector.
    std::unique_ptr<RdmDeviceInfoManager> store;
    std::unique_ptr<RdmControllerManager> manager;
    std::optional<Frame> queued;  // answer held back behind an ACK_TIMER
};

// One node with its protocol objects. Settings, keys, session and responders last as long as the
// object; dispatcher, receiver, service, gateway and extra level receiver are built anew by each
// start(). Datagrams and ticks may come from different threads, so handleDatagram() and tick()
// take the node's lock; a caller of start() must hold it.
class SignetNode {
public:
    SignetNode(const Options& options, NXSystemTimeInterface& time, NXX86NetworkLink& link, BoostUdpSocket& socket)
        : options_(options), time_(time), link_(link), socket_(socket), startUs_(time.getMonotonicTimeInMicroseconds()) {
        // The responders are made once here and survive reboots of the node. Responder i gets
        // device id 0x53000000 | (i + 1), so the first is 7FF7:53000001.
        for (int i = 0; i < options_.responders; ++i) {
            Responder r;
            r.store = std::make_unique<RdmDeviceInfoManager>(16);
            RdmDevice& device = r.store->getLocalDevice();
            device.uid = RdmUid(OwnIdentity::kEstaManufacturerId, 0x53000000u | static_cast<std::uint32_t>(i + 1));
            device.deviceLabel = makeRdmLabel("Sig-Net responder " + std::to_string(i + 1));
            device.manufacturerLabel = makeRdmLabel("KorvSet");
            device.deviceModelDescription = makeRdmLabel("signet-node responder");
            device.dmxFootprint = 1;
            device.dmxStartAddress = static_cast<std::uint16_t>(i + 1);
            r.manager = std::make_unique<RdmControllerManager>(*r.store, time_);
            responders_.push_back(std::move(r));
        }
        // From here on keys_ is the node's only root key member. The copy in options_ is wiped,
        // because wipeKeys() clears keys_ alone and an offboard must not leave another behind.
        keys_ = options_.rootKey;
        if (options_.rootKey) secure_wipe(*options_.rootKey);
        options_.rootKey.reset();
        loadState();
    }

    ~SignetNode() { wipeKeys(); }

    // Builds the node (again after a reboot). `keepUptime`: a warm reboot keeps the offboard window.
    void start(bool keepUptime) {
        // Objects go before those they were built on: the service uses the receiver and the
        // dispatcher, so these two go last. With the lock held, no datagram can reach the
        // half-dismantled node.
        gateway_.reset();
        extraLevels_.reset();
        extraSubscription_.reset();
        service_.reset();
        receiver_.reset();
        dispatcher_.reset();
        if (!keepUptime) startUs_ = time_.getMonotonicTimeInMicroseconds();

        // A stored 41 makes this session 42. It is stored before the node sends anything, so a run
        // that ends abruptly does not lead to the same number again. Reboots take a new number
        // too.
        const std::uint32_t session = storedSession_ + 1;
        storeSession(session);

        NodeConfig config;
        config.tuid = options_.tuid;
        config.manufacturerCode = OwnIdentity::kEstaManufacturerId;
        config.productVariantId = 1;
        config.changeCount = changeCount_;
        config.sessionId = session;
        config.sequenceNumber = 0;
        // A node without Open mode is offboarded if it has no key, or if the marker file exists,
        // even when a key was given. The file counts until it is deleted from the state directory;
        // nothing in this program removes it.
        const bool offboarded = !options_.open && (!keys_ || fs::exists(options_.stateDir / "offboarded"));
        config.securityMode = options_.open ? SecurityMode::Open
                              : offboarded  ? SecurityMode::Offboarded
                                            : SecurityMode::Secure;

        NodeRootData root;
        root.firmwareVersionId = 0x00000100;
        root.firmwareVersion = "korvset 0.1";
        root.deviceLabel = label_;
        root.modelName = "signet-node";
        root.roleCapability = ROLE_NODE | (options_.open ? ROLE_OPEN_MODE : 0);
        root.endpointCount = 1;
        NodeNetworkData network;
        network.macAddress = link_.getMacAddress().getBytes();
        network.ipv4Mode = 0;
        // Configured and current address both start as what the interface has now. After an
        // applied address change and a reboot, this is the new address.
        network.ipv4Address = network.ipv4CurrentAddress = link_.getIpAddress();
        network.ipv4Netmask = network.ipv4CurrentNetmask = link_.getSubnetMask();
        network.ipv6Mode = 1;
        root.network = network;

        NodeEndpointData ep;
        ep.endpoint = 1;
        ep.universe = universe_;
        ep.label = endpointLabel_;
        // The RDM capability is announced only if there are responders. wireReceiver() and the
        // gateway start below follow the same condition, so announced and handled features must
        // change together.
        ep.capability = EP_CAPABILITY_CONSUMES_LEVEL | (responders_.empty() ? 0 : EP_CAPABILITY_CONSUMES_RDM);
        ep.direction = static_cast<std::uint8_t>(0x01 | (responders_.empty() ? 0 : 0x04));
        ep.failoverMode = 0;
        ep.identify = 0;
        ep.rdmFifoCapacity = RDM_FIFO_CAPACITY;
        ep.rdmFifoAvailable = RDM_FIFO_CAPACITY;

        // The socket's datagrams reach the dispatcher through the node lock (see main).
        dispatcher_ = std::make_unique<Dispatcher>(&socket_, Dispatcher::Feed::ByOwner);
        receiver_ = std::make_unique<NodeReceiver>(config, root, ep, &time_);
        // Runs before the service and the gateway exist. The handlers set there therefore look
        // those members up when called and accept that one is absent.
        wireReceiver(keepUptime);

        // Filled only if the node has a root key and is not offboarded. The ManagerLocal key
        // depends on the TUID as well, so with --count each node has its own; the other three are
        // equal for nodes with the same root key.
        Key32 poll{}, manager{}, reply{}, sender{};
        if (keys_ && !offboarded) {
            derive_role_key(*keys_, KeyRole::ManagerGlobal, poll);
            derive_role_key(*keys_, KeyRole::ManagerLocal, manager, &options_.tuid);
            derive_role_key(*keys_, KeyRole::Citizen, reply);
            derive_role_key(*keys_, KeyRole::Sender, sender);
        }
        service_ = std::make_unique<NodeService>(*receiver_, *dispatcher_, poll, manager, reply, &time_);
        // An offboarded node receives no levels: neither the endpoint's receiver nor the extra one
        // is set up.
        if (config.securityMode != SecurityMode::Offboarded) {
            std::vector<Key32> levelKeys;
            if (!options_.open) levelKeys.push_back(sender);
            service_->configureLevelReception(levelKeys, {"local"}, [this](std::uint16_t universe, Bytes levels) {
                // The last levels received become the endpoint's levelFoldback data, so what the
                // receiver holds for the endpoint agrees with the printed line.
                receiver_->endpointData.levelFoldback.assign(levels.begin(), levels.end());
                printLevels(universe, levels);
            });
            startExtraLevels(config.securityMode, levelKeys);
        }
        // The wipes come after the last use of these locals. Placed before the level set-up, they
        // would put a cleared sender key into levelKeys.
        secure_wipe(poll);
        secure_wipe(manager);
        secure_wipe(reply);
        secure_wipe(sender);

        if (!responders_.empty()) startGateway();
        service_->bind(1, &link_);
        // An offboarded node beacons its presence, any other announces itself. The beacon takes
        // its data from the receiver, which holds the node's live configuration.
        if (config.securityMode == SecurityMode::Offboarded) {
            NodeResponder::LifecycleRequest beacon;
            beacon.config = receiver_->config;
            beacon.deviceLabel = receiver_->root.deviceLabel;
            beacon.protocolVersion = receiver_->root.protocolVersion;
            beacon.roleCapability = receiver_->root.roleCapability;
            beacon.lost = false;
            service_->startBeaconing(beacon, &link_);
        } else {
            service_->scheduleAnnounce(&link_);
        }
        // Printed for every node under --count, and once more after each reboot with the new
        // session number.
        std::cout << "signet-node ready " << link_.getIpAddress().toString() << " session " << session << std::endl;
    }

    // One pass of the node's timers; runs under the lock.
    void tick() {
        // Stays locked through a rebuild, so a datagram arriving meanwhile waits until start() has
        // finished.
        std::lock_guard guard(lock_);
        if (service_) service_->tick();
        if (gateway_) gateway_->tick();
        if (extraLevels_) extraLevels_->tick(std::chrono::microseconds(time_.getMonotonicTimeInMicroseconds()));
        // The reboot handler belongs to the receiver that start() destroys, so it only leaves a
        // request. Here, after the service's tick has returned and with the lock held, no call
        // into that receiver is still running.
        if (pendingReboot_) {
            const RebootKind kind = *pendingReboot_;
            pendingReboot_.reset();
            std::cout << "reboot " << (kind == RebootKind::WarmReboot ? "warm" : "hard") << std::endl;
            start(kind == RebootKind::WarmReboot);
        }
    }

    std::recursive_mutex& lock() { return lock_; }

    // The socket's receive callback: every datagram goes through the node lock.
    void handleDatagram(const ConnectionInfo& connection, std::span<const std::uint8_t> datagram) {
        std::lock_guard guard(lock_);
        // There is no dispatcher until the first start().
        if (dispatcher_) dispatcher_->handlePacket(connection, datagram);
    }

private:
    void wireReceiver(bool keepUptime) {
        NodeReceiver& r = *receiver_;
        // Each start() makes a new receiver, so all of these handlers have to be set again each
        // time.
        r.persistSessionId = [this](std::uint32_t session) { return storeSession(session); };
        r.persistConfiguration = [this](const NodeConfig& c, const NodeRootData& root, const NodeEndpointData& ep) {
            // The new values go into members first, as start() builds the next receiver from them.
            // Without this a reboot in the same process would fall back to the old label and
            // universe.
            changeCount_ = c.changeCount;
            label_ = root.deviceLabel;
            endpointLabel_ = ep.label;
            universe_ = ep.universe;
            return saveState();
        };
        r.validateNetworkConfiguration = [this](const NodeNetworkData& n) { return acceptableNetwork(n); };
        r.applyNetworkConfiguration = [this](const NodeNetworkData& n) { return applyNetwork(n); };
        // Two things keep the node offboarded: within this process the missing key, and in a later
        // run the marker file. Without the file, a new run with a key option would start in Secure
        // mode again.
        r.setOffboardHandler([this] {
            wipeKeys();
            writeText(options_.stateDir / "offboarded", "1\n");
            std::cout << "offboarded" << std::endl;
            return true;
        });
        r.setRebootHandler([this](RebootKind kind) {
            pendingReboot_ = kind;  // the node is rebuilt after the current pass
            return true;
        });
        // After a warm reboot the uptime goes on from the earlier start. If the node started at 10
        // s and reboots at 70 s, the new receiver begins at 60 s and not at zero.
        if (keepUptime) {
            r.uptimeClock = [this] { return time_.getMonotonicTimeInMicroseconds() - startUs_; };
        }
        if (!responders_.empty()) {
            r.setRdmCommandHandler([this](Bytes command, std::uint16_t) -> std::optional<Frame> {
                if (!gateway_) return std::nullopt;
                return gateway_->handleCommand(command);
            });
            r.setRdmTodProvider([this](std::uint16_t, bool) -> std::optional<std::vector<RdmUidBytes>> {
                // Built from the responders on each call; the endpoint and the flag passed in make
                // no difference to the list.
                std::vector<RdmUidBytes> uids;
                for (const Responder& responder : responders_) {
                    const auto wire = responder.store->getLocalDevice().uid.toWire();
                    uids.push_back({wire[0], wire[1], wire[2], wire[3], wire[4], wire[5]});
                }
                return uids;
            });
        }
    }

    void startGateway() {
        // The gateway gets the first responder's manager, but the RDM frames go to forward(),
        // which chooses the responder by destination UID.
        gateway_ = std::make_unique<SignetRdmGateway>(*responders_.front().manager, time_,
                                                      [this](Bytes frame) { return forward(frame); });
        gateway_->setProactiveResponse([this](Bytes response) {
            // Responses and flow control updates draw from one message id counter, which start()
            // does not reset, so ids continue across a reboot.
            return service_ && service_->sendRdmResponse(response, rdmMessageId_++);
        });
        gateway_->setBusyChanged([this](bool busy) {
            // All or nothing: 0 free places while the gateway is busy, otherwise the full capacity
            // of 4.
            if (receiver_) receiver_->endpointData.rdmFifoAvailable = busy ? 0 : RDM_FIFO_CAPACITY;
        });
        gateway_->setFlowControlUpdate([this] {
            if (service_) service_->sendRdmFlowControl(rdmMessageId_++);
        });
    }

    // The responders behind the gateway.
    std::optional<Frame> forward(Bytes frame) {
        // The reads at fixed offsets below, up to byte 22, depend on this length check.
        if (frame.size() < rdm::kMinMessageSize) return std::nullopt;
        const RdmUid destination = RdmUid::fromWire(std::span<const std::uint8_t, 6>(frame.data() + 3, 6));
        const std::uint16_t pid = rdm::readU16(frame.data() + 21);
        const bool get = frame[20] == 0x20;
        for (std::size_t i = 0; i < responders_.size(); ++i) {
            Responder& responder = responders_[i];
            // Compares the exact UID, so a broadcast address matches no responder and the result
            // is empty.
            if (responder.store->getLocalDevice().uid != destination) continue;
            // Applies to the last responder only; with --rdm-responders 1 that is the single one.
            const bool slow = i + 1 == responders_.size() && get && pid == PID_DEVICE_LABEL;
            // With nothing held back, the request goes on to the responder's normal handling
            // further down.
            if (get && pid == PID_QUEUED_MESSAGE && responder.queued) {
                Frame queued = std::move(*responder.queued);
                responder.queued.reset();
                // The held answer carries the transaction number of the original GET. If that was
                // 7 and this request has 8, byte 15 must become 8 for the manager to match it, and
                // the changed byte calls for a new checksum.
                queued[15] = frame[15];  // the transaction number of this request
                auto* message = RdmPacketMembers::over(queued.data());
                message->appendChecksum();
                return queued;
            }
            std::array<std::uint8_t, rdm::kMaxMessageSize> buffer{};
            RdmResponse response;
            response.buffer = buffer.data();
            response.bufferSize = buffer.size();
            if (!responder.manager->responder().handleRequest(frame, response, RdmTransport::SigNet) ||
                !response.answered) {
                return std::nullopt;
            }
            auto& reply = response.reply();
            // The message length leaves out the two checksum bytes, so 24 needs room for 26. This
            // must be known before appendChecksum() writes them.
            if (!(reply.messageLength + 2u <= buffer.size())) return std::nullopt;
            reply.appendChecksum();
            // Copies the reply out of the stack buffer, cut to its real size.
            Frame answer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(reply.size()));
            if (!slow) return answer;
            // Replaces an earlier answer that was not fetched: one at most is held for each
            // responder.
            responder.queued = answer;
            Frame timer(rdm::kMaxMessageSize);
            auto& ackTimer = rdm::writeAckHeader(*RdmPacketMembers::over(frame.data()), timer.data());
            // ACK_TIMER gives its delay in tenths of a second, high byte first, so 0x0001 is 100
            // ms.
            const std::uint8_t delay[] = {0x00, 0x01};  // 100 ms
            rdm::setReplyData(ackTimer, delay);
            // In a response this field holds the response type, and 1 is ACK_TIMER. It is set
            // before the checksum, which covers it; the frame is then cut from the maximum size to
            // the size used.
            ackTimer.portIdOrResponseType = 1;
            ackTimer.appendChecksum();
            timer.resize(ackTimer.size());
            return timer;
        }
        return std::nullopt;
    }

    void startExtraLevels(SecurityMode mode, const std::vector<Key32>& keys) {
        // The first universe belongs to the endpoint and is handled by the service, so a single
        // one needs no extra receiver.
        if (options_.universes.size() < 2) return;
        extraLevels_ = std::make_unique<LevelMergeReceiver>(&time_);
        extraLevels_->configure(mode, keys, {"local"});
        extraLevels_->onLevels = [this](std::uint16_t universe, Bytes levels) { printLevels(universe, levels); };
        for (std::size_t i = 1; i < options_.universes.size(); ++i) {
            const std::uint16_t universe = options_.universes[i];
            // Compares with the endpoint's current universe, which a SET may have changed. With
            // "--universes 1,2" and a stored universe 2, the service already receives 2 and it is
            // not subscribed here again.
            if (universe == universe_ || !extraLevels_->subscribe(universe)) continue;
            socket_.subscribeMulticast(*universe_to_multicast_ip(universe), &link_);
        }
        // Sync messages are taken along with the levels, because the merge receiver handles both.
        // It gets the time with each packet, from the same clock as in tick().
        extraSubscription_ = dispatcher_->subscribe({UriClass::Level, UriClass::Sync}, [this](const DispatchContext& c) {
            extraLevels_->handlePacket(c, std::chrono::microseconds(time_.getMonotonicTimeInMicroseconds()));
        });
    }

    void printLevels(std::uint16_t universe, Bytes levels) {
        const std::string text = hex(levels);
        auto& last = printed_[universe];
        // Senders repeat unchanged levels, so a line is printed only when the text for this
        // universe differs from the last one. The memory outlasts a reboot: the same levels
        // afterwards print nothing.
        if (last == text) return;
        last = text;
        std::cout << "levels " << universe << " " << text << std::endl;
    }

    // Only a static address in the interface's own /24.
    bool acceptableNetwork(const NodeNetworkData& n) const {
        const IPv4 current = link_.getIpAddress();
        const IPv4 mask = IPv4::fromOctets(255, 255, 255, 0);
        // The mask must be exactly /24, whatever mask the interface itself has, and the mode must
        // be static.
        if (n.ipv4Mode != 0 || n.ipv4Netmask != mask) return false;
        // The first three octets must match. From host 20, host 77 of the same network passes,
        // while 77 in a neighbouring /24 does not.
        if ((n.ipv4Address.value & mask.value) != (current.value & mask.value)) return false;
        const std::uint8_t host = n.ipv4Address.octet(3);
        // Host parts 0 and 255 are the network and the broadcast address of a /24.
        return host != 0 && host != 255;
    }

    bool applyNetwork(const NodeNetworkData& n) {
        if (n.ipv4Mode != 0) return false;
        const IPv4 current = link_.getIpAddress();
        // The present address needs no command and counts as success.
        if (n.ipv4Address == current) return true;
        // Old address first: deleting the primary address of a subnet would take the new (secondary)
        // one with it.
        const std::string oldAddress = current.toString() + "/" + std::to_string(prefixLength(link_.getSubnetMask()));
        const std::string newAddress = n.ipv4Address.toString() + "/" + std::to_string(prefixLength(n.ipv4Netmask));
        // If the removal fails, the old address is still in place and nothing needs undoing.
        if (!run({"ip", "addr", "del", oldAddress, "dev", options_.interfaceName})) return false;
        if (!run({"ip", "addr", "add", newAddress, "brd", "+", "dev", options_.interfaceName})) {
            // Puts the old address back so that the interface is not left without one. The change
            // is still reported as failed, whatever this command returns. "brd +" lets `ip` work
            // out the broadcast address from the prefix.
            run({"ip", "addr", "add", oldAddress, "brd", "+", "dev", options_.interfaceName});
            return false;
        }
        // The link object is updated by hand, since `ip` changes only the kernel's state. start(),
        // acceptableNetwork() and the next change read the address from it, and with --count all
        // nodes share the one object.
        link_.setIpAddress(n.ipv4Address);
        link_.setSubnetMask(n.ipv4Netmask);
        std::cout << "ipv4 " << n.ipv4Address.toString() << std::endl;
        return true;
    }

    bool storeSession(std::uint32_t session) {
        // Set before the file is written, so sessions keep counting up within this process even if
        // the directory cannot be written.
        storedSession_ = session;
        try {
            writeText(options_.stateDir / "session", std::to_string(session) + "\n");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void loadState() {
        // The command line gives the default; a stored universe from an earlier SET replaces it
        // below.
        universe_ = options_.universes.front();
        try {
            const std::string session = signet_tool::readText(options_.stateDir / "session");
            // An empty text leaves the value 0, so the first session is 1. Text that is not a
            // number makes std::stoul throw and ends at 0 as well.
            if (!session.empty()) storedSession_ = static_cast<std::uint32_t>(std::stoul(session));
        } catch (const std::exception&) {
            storedSession_ = 0;
        }
        try {
            const auto state = nlohmann::json::parse(signet_tool::readText(options_.stateDir / "config.json"));
            // A missing key keeps the current default. A value of the wrong type throws and ends
            // the loading there: with a bad "universe", both labels are already taken over while
            // universe and change count keep their defaults.
            label_ = state.value("label", label_);
            endpointLabel_ = state.value("endpointLabel", endpointLabel_);
            universe_ = state.value("universe", universe_);
            changeCount_ = state.value("changeCount", changeCount_);
        } catch (const std::exception&) {
            // first run, or an unreadable file: defaults
        }
    }

    bool saveState() {
        // The keys must match those read in loadState().
        nlohmann::json state{{"label", label_},
                             {"endpointLabel", endpointLabel_},
                             {"universe", universe_},
                             {"changeCount", changeCount_}};
        try {
            writeText(options_.stateDir / "config.json", state.dump(2) + "\n");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void wipeKeys() {
        if (keys_) secure_wipe(*keys_);
        keys_.reset();
    }

    Options options_;
    // Empty if no key was given or after an offboard; outside Open mode start() then builds an
    // offboarded node.
    std::optional<Key32> keys_;
    NXSystemTimeInterface& time_;
    NXX86NetworkLink& link_;
    BoostUdpSocket& socket_;
    std::recursive_mutex lock_;
    std::int64_t startUs_;
    // This and the four values below outlive a rebuild and feed the next start().
    std::uint32_t storedSession_ = 0;
    std::uint16_t changeCount_ = 0;
    std::string label_ = "signet-node";
    std::string endpointLabel_ = "Output 1";
    std::uint16_t universe_ = 1;
    std::vector<Responder> responders_;
    // Members are destroyed in reverse order, so the service declared after the receiver and the
    // dispatcher goes before them, as in start(). Keep this order when adding one.
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<NodeReceiver> receiver_;
    std::unique_ptr<NodeService> service_;
    std::unique_ptr<SignetRdmGateway> gateway_;
    std::unique_ptr<LevelMergeReceiver> extraLevels_;
    Dispatcher::Subscription extraSubscription_;
    std::optional<RebootKind> pendingReboot_;
    std::uint16_t rdmMessageId_ = 1;
    std::map<std::uint16_t, std::string> printed_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string tuidText, universesText, k0File, passphraseFile, stateDir, logLevel;
    Options options;
    int count = 1;
    po::options_description description("signet-node options");
    description.add_options()
        ("help", "this text")
        ("interface", po::value(&options.interfaceName)->required(), "host interface to run on")
        ("tuid", po::value(&tuidText)->required(), "the node's TUID, 12 hex digits")
        ("universes", po::value(&universesText)->required(), "universes to receive, comma-separated; the first is the endpoint's")
        ("k0-file", po::value(&k0File), "root key: 64 hex digits or 32 bytes")
        ("passphrase-file", po::value(&passphraseFile), "passphrase the root key is derived from")
        ("open", po::bool_switch(&options.open), "run in Open mode (no keys)")
        ("state-dir", po::value(&stateDir), "where the session id and configuration are kept")
        ("rdm-responders", po::value(&options.responders)->default_value(0), "RDM responders behind the endpoint (0-1000)")
        ("count", po::value(&count)->default_value(1), "nodes on the one socket, consecutive TUIDs (1-1000)")
        ("log-level", po::value(&logLevel)->default_value("warning"), "verbose, debug, info, warning, error");
    if (const auto exit = tool_options::parse(argc, argv, description, "signet-node")) return *exit;
    const auto tuid = tuid_from_hex(tuidText);
    const auto universes = signet_tool::parseUniverses(universesText);
    // Giving both key files is refused, giving neither is allowed: without --open such a node
    // starts offboarded.
    if (!tuid || !universes || options.responders < 0 || options.responders > 1000 || count < 1 || count > 1000 ||
        (!k0File.empty() && !passphraseFile.empty())) {
        std::cerr << "signet-node: invalid --tuid, --universes, --rdm-responders or --count, or both key options\n";
        return 2;
    }
    options.tuid = *tuid;
    options.universes = *universes;
    // The default directory is named after the TUID, so another run with the same TUID finds its
    // session and configuration again.
    options.stateDir = stateDir.empty() ? fs::temp_directory_path() / ("signet-node-" + tuid_to_hex(*tuid)) : fs::path(stateDir);
    std::error_code ignored;
    fs::create_directories(options.stateDir, ignored);

    if (!signet_tool::readRootKeyOptions(k0File, passphraseFile, "signet-node", options.rootKey)) return 2;

    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    NXLinuxSystemTime time;
    NXLogging::Config logConfig;
    logConfig.level = NXLogging::levelFromName(logLevel);
    logConfig.file = false;
    NXLogging::init(logConfig);

    std::optional<NXX86NetworkLink> found;
    // Takes an interface only if it has an IPv4 address; if several entries match the name, the
    // last one is used.
    for (auto& link : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix()) {
        if (link.interfaceName() == options.interfaceName && link.getIpAddress().value != 0) found = link;
    }
    if (!found) {
        std::cerr << "signet-node: no usable IPv4 interface " << options.interfaceName << "\n";
        return 3;
    }
    // The socket and all nodes work with this one object, so it is declared before them and
    // outlives them.
    NXX86NetworkLink link = *found;

    BoostUdpSocket socket;
    try {
        socket.open(SIGNET_UDP_PORT, &link);
    } catch (const std::exception& error) {
        std::cerr << "signet-node: could not open UDP 5683: " << error.what() << "\n";
        return 4;
    }

    {
        std::vector<std::unique_ptr<SignetNode>> nodes;
        for (int n = 0; n < count; ++n) {
            Options own = options;
            std::uint64_t value = 0;
            // Reads the six bytes as one 48-bit number, adds n and writes it back from the last
            // byte, so carries work: a TUID ending in 00 FF is followed by one ending in 01 00.
            for (std::uint8_t byte : options.tuid) value = value << 8 | byte;
            value += std::uint64_t(n);
            for (int i = 5; i >= 0; --i, value >>= 8) own.tuid[std::size_t(i)] = std::uint8_t(value & 0xFF);
            // A single node uses the state directory itself and several use subdirectories, so
            // going from one node to more starts with fresh state.
            if (count > 1) {
                own.stateDir = options.stateDir / tuid_to_hex(own.tuid);
                fs::create_directories(own.stateDir, ignored);
            }
            nodes.push_back(std::make_unique<SignetNode>(own, time, link, socket));
            // Clears the copy made for this node. The original in `options` must last until the
            // loop ends, because each round copies from it.
            if (own.rootKey) secure_wipe(*own.rootKey);
            std::lock_guard guard(nodes.back()->lock());
            nodes.back()->start(false);
        }
        if (options.rootKey) secure_wipe(*options.rootKey);
        // Registered only when all nodes exist: the callback walks the vector, which must not grow
        // while datagrams arrive.
        socket.registerCallback([&nodes](ConnectionInfo& connection, std::span<const std::uint8_t> datagram) {
            for (auto& node : nodes) node->handleDatagram(connection, datagram);
        });
        while (!stopRequested.load()) {
            for (auto& node : nodes) node->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Unregistered and closed before the block ends, since the callback refers to the nodes
        // that are destroyed there.
        socket.registerCallback({});
        socket.close();
    }
    std::cout << "signet-node stopping" << std::endl;
    NXLogging::shutdown();
    return 0;
}
