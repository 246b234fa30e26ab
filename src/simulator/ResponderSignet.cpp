// The simulated device's Sig-Net node: set-up (keys, session, saved settings), the node's hooks, its tick
// and teardown.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <ostream>

#include <openssl/crypto.h>

#include "foundation/EarliestDue.h"
#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLink.h"
#include "rdm/RdmResponse.h"
#include "signet/Dispatcher.h"
#include "signet/KeyDerivation.h"
#include "signet/NodeReceiver.h"
#include "signet/NodeService.h"
#include "signet/SignetRdmGateway.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/KorvResponderNetwork.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "simulator/ResponderSignetCredentialStore.h"

namespace {

constexpr uint16_t kSignetPort = 5683;
constexpr uint16_t kEndpoint = 1;
constexpr uint8_t kRdmFifoCapacity = 1;

}  // namespace

// What the node's receive path, its tick and its hooks share; all of it under the device's serialisation
// (deviceLock for a stand-alone device, the host's tick thread for a hosted one), except the levels,
// which readers on other threads take under their own mutex.
struct ResponderApp::SignetNode {
    std::unique_ptr<signet::Dispatcher> dispatcher;
    std::unique_ptr<signet::NodeReceiver> receiver;
    std::unique_ptr<signet::SignetRdmGateway> gateway;
    std::unique_ptr<signet::NodeService> service;
    // The MAC and IPv6 settings at start: a network SET may change IPv4 only.
    signet::NodeNetworkData initialNetwork;
    std::uint16_t rdmMessageId = 1;
    // The root label the node last took on (at start or from a manager).
    std::string rootLabel;
    // Guards `levels` and `hasLevels` (written on the receive path, read on any thread); a leaf lock.
    mutable std::mutex levelsMutex;
    std::vector<std::uint8_t> levels;
    bool hasLevels = false;

    ~SignetNode() {
        // Gateway, service and receiver first: they refer to the dispatcher.
        gateway.reset();
        service.reset();
        receiver.reset();
        dispatcher.reset();
    }
};

void ResponderApp::SignetNodeDeleter::operator()(SignetNode* node) const { delete node; }

namespace {

std::string tuidText(const signet::Tuid& tuid) { return hexText(tuid, true); }

bool anyKeyText(const ResponderConfig::SignetConfig& s) {
    return !s.k0_hex.empty() || !s.manager_global_key_hex.empty() || !s.manager_local_key_hex.empty() ||
           !s.sender_key_hex.empty() || !s.citizen_key_hex.empty();
}

void wipeKeyText(ResponderConfig::SignetConfig& s) {
    for (std::string* text : {&s.k0_hex, &s.manager_global_key_hex, &s.manager_local_key_hex, &s.sender_key_hex,
                              &s.citizen_key_hex}) {
        OPENSSL_cleanse(text->data(), text->size());
        text->clear();
    }
}

// The role keys from the configuration's key text: the four derived keys when all are there, else the K0.
// One line to `out` on failure.
bool keysFromText(const ResponderConfig::SignetConfig& s, const signet::Tuid& tuid,
                  ResponderSignetCredentialStore::Keys& keys, std::ostream& out) {
    using Files = ResponderIntegrationFiles;
    if (!s.manager_global_key_hex.empty() && !s.manager_local_key_hex.empty() && !s.sender_key_hex.empty() &&
        !s.citizen_key_hex.empty()) {
        if (!Files::parseHexBytes(s.manager_global_key_hex, keys.managerGlobal) ||
            !Files::parseHexBytes(s.manager_local_key_hex, keys.managerLocal) ||
            !Files::parseHexBytes(s.sender_key_hex, keys.sender) || !Files::parseHexBytes(s.citizen_key_hex, keys.citizen)) {
            out << "Invalid derived SigNet key material\n";
            return false;
        }
        return true;
    }
    signet::Key32 k0{};
    if (!Files::parseHexBytes(s.k0_hex, k0)) {
        OPENSSL_cleanse(k0.data(), k0.size());
        out << "Invalid device.signet.k0_hex\n";
        return false;
    }
    const bool derived = signet::derive_role_key(k0, signet::KeyRole::ManagerGlobal, keys.managerGlobal) &&
                         signet::derive_role_key(k0, signet::KeyRole::ManagerLocal, keys.managerLocal, &tuid) &&
                         signet::derive_role_key(k0, signet::KeyRole::Sender, keys.sender) &&
                         signet::derive_role_key(k0, signet::KeyRole::Citizen, keys.citizen);
    OPENSSL_cleanse(k0.data(), k0.size());
    if (!derived) out << "Failed to derive SigNet role keys from device.signet.k0_hex\n";
    return derived;
}

bool contiguousMask(IPv4 mask) {
    const std::uint32_t value = mask.value;
    return value != 0 && (~value & (~value + 1)) == 0;
}

}  // namespace

bool ResponderApp::initSignet(std::ostream& out) {
    using Files = ResponderIntegrationFiles;
    auto node = std::unique_ptr<SignetNode, SignetNodeDeleter>(new SignetNode);
    ResponderConfig::SignetConfig& s = config_.signet;
    // 1.
    NXUdpSocket* socket = sockets_->socketForPort(kSignetPort);
    if (!socket) socket = sockets_->openUdpSocket(kSignetPort);
    if (!socket) {
        wipeKeyText(s);
        out << "Failed to open SigNet UDP socket on port " << kSignetPort << "\n";
        return false;
    }
    node->dispatcher = std::make_unique<signet::Dispatcher>(socket);
    // 2.
    signet::NodeConfig nodeConfig;
    nodeConfig.scope = s.scope.empty() ? std::string("local") : s.scope;
    if (!Files::parseHexBytes(s.tuid_hex, nodeConfig.tuid)) {
        wipeKeyText(s);
        out << "Invalid device.signet.tuid_hex\n";
        return false;
    }
    nodeConfig.manufacturerCode = s.manufacturer_code;
    nodeConfig.productVariantId = s.product_variant_id;
    // 3. Keys: the encrypted store, or key text migrated into it.
    const bool secure = !s.securityModeOpen;
    ResponderSignetCredentialStore::Keys keys;
    bool haveKeys = false;
    if (secure) {
        ResponderSignetCredentialStore store(s.credential_store_path);
        std::string error;
        const auto loaded = store.load(keys, error);
        const bool keyText = anyKeyText(s);
        bool ok = true;
        if (loaded == ResponderSignetCredentialStore::Failed) {
            out << error << "\n";
            ok = false;
        } else if (loaded == ResponderSignetCredentialStore::NothingStored && keyText) {
            ok = keysFromText(s, nodeConfig.tuid, keys, out);
            if (ok && store.store(keys, false, error) != ResponderSignetCredentialStore::Done) {
                out << error << "\n";
                ok = false;
            }
            if (ok && !Files::removeSignetPlaintextKeys(config_.configPath)) {
                out << "Failed to remove legacy plaintext Sig-Net keys after encrypted migration\n";
                ok = false;
            }
            haveKeys = ok;
        } else if (loaded == ResponderSignetCredentialStore::Done) {
            haveKeys = true;
            if (keyText && !Files::removeSignetPlaintextKeys(config_.configPath)) {
                out << "Failed to remove legacy plaintext Sig-Net keys after loading the encrypted credential\n";
                ok = false;
            }
        }
        if (!ok) {
            wipeKeyText(s);
            return false;
        }
    }
    wipeKeyText(s);
    nodeConfig.securityMode = !secure ? signet::SecurityMode::Open
                              : haveKeys ? signet::SecurityMode::Secure
                                         : signet::SecurityMode::Offboarded;
    // 4. Every start with keys runs a new session: the replay epoch of its secured messages.
    if (secure && haveKeys) {
        const auto session = Files::advanceSignetSessionId(s.session_state_path);
        if (!session) {
            out << "Failed to advance and persist Sig-Net Session ID in " << s.session_state_path << "\n";
            return false;
        }
        nodeConfig.sessionId = *session;
        nodeConfig.sequenceNumber = 0;
    }
    // 5. Root and endpoint.
    const bool rdmEnabled = config_.protocols.rdm.enabled;
    signet::NodeRootData root;
    root.protocolVersion = s.protocol_version;
    root.firmwareVersionId = s.firmware_version_id;
    root.firmwareVersion = s.firmware_version;
    root.deviceLabel = s.device_label;
    root.modelName = s.model_name;
    root.roleCapability = 0x81;
    root.endpointCount = 1;
    if (!secure) root.status |= 0x08;
    signet::NodeNetworkData network;
    network.macAddress = selectedLink_->getMacAddress().getBytes();
    network.ipv4Mode = 0;
    network.ipv4Address = network.ipv4CurrentAddress = selectedLink_->getIpAddress();
    network.ipv4Netmask = network.ipv4CurrentNetmask = initialAdvertisedSubnetMask();
    if (const auto* host = dynamic_cast<const NXX86NetworkLink*>(selectedLink_)) {
        network.ipv4Gateway = network.ipv4CurrentGateway = host->getIpv4Gateway();
        if (const auto address = KorvResponderNetwork::parseIpv6Bytes(host->getIpv6Address()))
            network.ipv6Address = network.ipv6CurrentAddress = *address;
        if (const auto prefix = KorvResponderNetwork::ipv6PrefixFromMask(host->getIpv6SubnetMask()))
            network.ipv6Prefix = network.ipv6CurrentPrefix = *prefix;
        if (const auto gateway = KorvResponderNetwork::parseIpv6Bytes(host->getIpv6Gateway()))
            network.ipv6Gateway = network.ipv6CurrentGateway = *gateway;
    }
    node->initialNetwork = network;
    signet::NodeEndpointData endpoint;
    endpoint.endpoint = kEndpoint;
    endpoint.universe = s.endpoint_universe;
    endpoint.label = s.endpoint_label;
    endpoint.capability = rdmEnabled ? 21 : 1;
    endpoint.direction = rdmEnabled ? 5 : 1;
    endpoint.rdmFifoCapacity = kRdmFifoCapacity;
    endpoint.rdmFifoAvailable = kRdmFifoCapacity;
    // 6. What managers changed before the restart.
    if (secure && haveKeys) {
        if (const auto saved = Files::loadSignetConfiguration(s.session_state_path)) {
            root.deviceLabel = saved->deviceLabel;
            // A state saved before universes were checked may hold 0: the configured universe stays.
            if (saved->endpointUniverse != 0) endpoint.universe = saved->endpointUniverse;
            endpoint.label = saved->endpointLabel;
            endpoint.direction = rdmEnabled ? saved->endpointDirection : uint8_t(saved->endpointDirection & ~0x04);
            endpoint.rdmEpConfig = saved->rdmConfig;
            if (saved->networkPresent) {
                network.ipv4Mode = saved->networkIpv4Mode;
                network.ipv4Address = IPv4{saved->networkIpv4Address};
                network.ipv4Netmask = IPv4{saved->networkIpv4Netmask};
                network.ipv4Gateway = IPv4{saved->networkIpv4Gateway};
            }
        }
    }
    root.network = network;
    node->rootLabel = root.deviceLabel;
    // 7. Receiver (on the device clock, which pauses with the venue), its hooks, gateway and service.
    node->receiver = std::make_unique<signet::NodeReceiver>(nodeConfig, root, endpoint, clock_);
    signet::NodeReceiver& receiver = *node->receiver;
    SignetNode* state = node.get();
    if (secure && haveKeys) {
        receiver.setOffboardHandler([this] {
            return ResponderIntegrationFiles::eraseSignetKeys(config_.configPath, config_.signet.session_state_path,
                                                              config_.signet.credential_store_path);
        });
    }
    receiver.persistSessionId = [this](std::uint32_t session) {
        const auto stored = ResponderIntegrationFiles::advanceSignetSessionId(config_.signet.session_state_path);
        return stored && *stored == session;
    };
    receiver.persistConfiguration = [this, state, rdmEnabled](const signet::NodeConfig& c, const signet::NodeRootData& r,
                                                              const signet::NodeEndpointData& e) {
        ResponderIntegrationFiles::SignetConfigurationState saved;
        saved.sessionId = c.sessionId;
        saved.changeCount = c.changeCount;
        saved.deviceLabel = r.deviceLabel;
        saved.multicastOverride = r.multOverride;
        saved.endpointUniverse = e.universe;
        saved.endpointLabel = e.label;
        saved.endpointDirection = e.direction;
        saved.rdmConfig = e.rdmEpConfig;
        if (r.network) {
            saved.networkPresent = true;
            saved.networkIpv4Mode = r.network->ipv4Mode;
            saved.networkIpv4Address = r.network->ipv4Address.value;
            saved.networkIpv4Netmask = r.network->ipv4Netmask.value;
            saved.networkIpv4Gateway = r.network->ipv4Gateway.value;
        }
        const bool written =
            ResponderIntegrationFiles::writeSignetConfiguration(config_.signet.session_state_path, saved);
        // The node's root is the device's RDM root (same UID): a label a manager sets is the device's
        // label, which RDM reads too. Only a new one: other changes leave a label set over RDM alone.
        if (written && r.deviceLabel != state->rootLabel) {
            state->rootLabel = r.deviceLabel;
            if (rdmEnabled) applyRootLabelToRdm(r.deviceLabel);
            if (kaldorPages_ && kaldorPages_->isEnabled()) applyGatewayName(r.deviceLabel, false);
        }
        if (written && (e.direction & 0x03) != 1) receiveSignetLevels(state, {});
        return written;
    };
    receiver.validateNetworkConfiguration = [state](const signet::NodeNetworkData& n) {
        const signet::NodeNetworkData& initial = state->initialNetwork;
        return n.macAddress == initial.macAddress && n.ipv4Mode == 0 && n.ipv4Address.value != 0 &&
               n.ipv4Address.value != 0xFFFFFFFFu && contiguousMask(n.ipv4Netmask) && n.ipv6Mode == initial.ipv6Mode &&
               n.ipv6Address == initial.ipv6Address && n.ipv6Prefix == initial.ipv6Prefix &&
               n.ipv6Gateway == initial.ipv6Gateway;
    };
    receiver.applyNetworkConfiguration = [this](const signet::NodeNetworkData& n) {
        if (!writeIpRequestFile(n.ipv4Address, n.ipv4Netmask, "Sig-Net Network SET")) return false;
        if (selectedLink_) {
            selectedLink_->setIpAddress(n.ipv4Address);
            selectedLink_->setSubnetMask(n.ipv4Netmask);
            if (auto* host = dynamic_cast<NXX86NetworkLink*>(selectedLink_)) host->setIpv4Gateway(n.ipv4Gateway);
        }
        return true;
    };
    node->gateway = std::make_unique<signet::SignetRdmGateway>(
        rootController_, *clock_, [this](signet::Bytes request) { return answerSignetRdm(request); });
    node->gateway->setBusyChanged([state](bool busy) {
        if (state->receiver) state->receiver->endpointData.rdmFifoAvailable = busy ? 0 : kRdmFifoCapacity;
    });
    if (rdmEnabled) {
        receiver.setRdmCommandHandler(
            [state](signet::Bytes command, std::uint16_t endpointNumber) -> std::optional<std::vector<std::uint8_t>> {
                if (endpointNumber != kEndpoint || !state->gateway) return std::nullopt;
                return state->gateway->handleCommand(command);
            });
        receiver.setRdmTodProvider(
            [this](std::uint16_t endpointNumber, bool) -> std::optional<std::vector<signet::RdmUidBytes>> {
                if (endpointNumber != kEndpoint) return std::nullopt;
                const auto wire = config_.rdm.uid.toWire();
                return std::vector<signet::RdmUidBytes>{{wire[0], wire[1], wire[2], wire[3], wire[4], wire[5]}};
            });
    }
    signet::Key32 zero{};
    node->service = std::make_unique<signet::NodeService>(
        receiver, *node->dispatcher, haveKeys ? keys.managerGlobal : zero, haveKeys ? keys.managerLocal : zero,
        haveKeys ? keys.citizen : zero, clock_);
    // 8. Levels stay inside the device: its last levels and the node's foldback.
    if (secure && haveKeys &&
        !node->service->configureLevelReception({keys.sender}, {nodeConfig.scope},
                                                [state](std::uint16_t, signet::Bytes levels) {
                                                    receiveSignetLevels(state, levels);
                                                })) {
        out << "Failed to configure SigNet level reception\n";
        return false;
    }
    // 9.
    node->service->bind(kEndpoint, selectedLink_);
    node->gateway->setProactiveResponse([state](signet::Bytes response) {
        return state->service && state->service->sendRdmResponse(response, state->rdmMessageId++);
    });
    node->gateway->setFlowControlUpdate([state] {
        if (state->service) state->service->sendRdmFlowControl(state->rdmMessageId++);
    });
    // 10.
    if (nodeConfig.securityMode == signet::SecurityMode::Offboarded) {
        signet::NodeResponder::LifecycleRequest beacon;
        beacon.config = receiver.config;
        beacon.deviceLabel = receiver.root.deviceLabel;
        beacon.protocolVersion = receiver.root.protocolVersion;
        beacon.roleCapability = receiver.root.roleCapability;
        beacon.lost = false;
        if (!node->service->startBeaconing(beacon, selectedLink_)) {
            NXLOG_WARNING().message("Failed to start SigNet offboarded beacons for TUID " + tuidText(nodeConfig.tuid));
        }
    } else if (!node->service->scheduleAnnounce(selectedLink_)) {
        NXLOG_WARNING().message("Failed to schedule SigNet announce for TUID " + tuidText(nodeConfig.tuid));
    }
    signet_ = std::move(node);
    return true;
}

void ResponderApp::receiveSignetLevels(SignetNode* node, signet::Bytes levels) {
    std::lock_guard lock(node->levelsMutex);
    if (!node->receiver) {
        node->levels.clear();
        node->hasLevels = false;
        return;
    }
    auto& foldback = node->receiver->endpointData.levelFoldback;
    if ((node->receiver->endpointData.direction & 0x03) == 1) {
        node->levels.assign(levels.begin(), levels.end());
        node->hasLevels = !node->levels.empty();
        foldback = node->levels;
    } else {
        node->levels.clear();
        node->hasLevels = false;
        foldback.clear();
    }
}

void ResponderApp::applyRootLabelToRdm(const std::string& label) {
    const RdmLabel wanted = makeRdmLabel(wholeCharacterPrefix(label, RdmLabel{}.size()));
    std::lock_guard lock(devicesMutex_);
    rootDevice_.getLocalDevice().deviceLabel = wanted;
}

std::optional<std::vector<std::uint8_t>> ResponderApp::answerSignetRdm(signet::Bytes request) {
    std::array<std::uint8_t, rdm::kMaxMessageSize> buffer{};
    RdmResponse response;
    response.buffer = buffer.data();
    response.bufferSize = buffer.size();
    bool handled = false;
    {
        std::lock_guard lock(devicesMutex_);
        handled = queuedResponses_.enabled()
                      ? queuedResponses_.handleRequest(rootController_, request, response, nowUs(), RdmTransport::SigNet)
                      : rootController_.responder().handleRequest(request, response, RdmTransport::SigNet);
    }
    if (!handled || response.error != 0 || !response.answered) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(std::size_t(buffer[2]) + 2, buffer.size());
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

void ResponderApp::tickSignet() {
    if (!signet_) return;
    if (signet_->service) signet_->service->tick();
    if (signet_->gateway) signet_->gateway->tick();
}

std::optional<int64_t> ResponderApp::signetTickDueUs() const {
    if (!signet_) return std::nullopt;
    EarliestDue<int64_t> due;
    if (signet_->service) due.take(signet_->service->nextTickDue());
    if (signet_->gateway) due.take(signedDueUs(signet_->gateway->nextTickDue()));
    return due.get();
}

void ResponderApp::shutdownSignet() { signet_.reset(); }

signet::NodeReceiver* ResponderApp::signetReceiver() { return signet_ ? signet_->receiver.get() : nullptr; }

signet::NodeService* ResponderApp::signetService() { return signet_ ? signet_->service.get() : nullptr; }

std::optional<std::vector<std::uint8_t>> ResponderApp::lastSignetLevels() const {
    if (!signet_) return std::nullopt;
    std::lock_guard lock(signet_->levelsMutex);
    if (!signet_->hasLevels) return std::nullopt;
    return signet_->levels;
}
