/*
 * Runs the Sig-Net protocol manager and the live DMX monitor over one shared UDP port.
 * initialize() builds the protocol manager and wires its callbacks; ensureDispatcher() gets the
 * socket, at once or on a later tick(), makes the monitor and sets ready_, which the command
 * methods test before they hand work on. Results flow the other way: TOD updates go into the RDM
 * store and then to the controller's hook. While lastConfig_ is empty the identity follows the
 * local UID; once set, it also configures a monitor made late.
 */
#include "controller/SignetEnabledControllerSupport.h"

#include <algorithm>
#include <limits>
#include <string>

#include "controller/NXDiscoveryCoordinator.h"
#include "devicemodel/SignetSetRequest.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RdmUid.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "signet/Crypto.h"
#include "signet/DeviceInfo.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Dispatcher.h"
#include "signet/Tid.h"
#include "signet/KeyDerivation.h"
#include "signet/manager/DmxMonitorService.h"
#include "signet/manager/ProtocolManager.h"

namespace nxcontroller::signet_support {
namespace {

// What the server reports as its Sig-Net roles: manager (4) and visualiser (8).
constexpr std::uint32_t SERVER_ROLE_CAPABILITY = 4 | 8;
constexpr const char* SERVER_NAME = "KorvSet";

signet::Tuid tuid_of(const RdmUid& uid) { return uid.toWire(); }

bool same_key_set(const signet::DiscoveryKeySet& a, const signet::DiscoveryKeySet& b) {
    return a.id == b.id && a.name == b.name && a.k0 == b.k0 && a.managerGlobalKey == b.managerGlobalKey &&
           a.citizenKey == b.citizenKey;
}

// configureDiscovery() returns early when this is true, so a field left out here could change
// without being applied. Key sets are compared in order and by count: the same sets in another
// order are a change.
bool same_config(const NXSignetDiscoveryConfig& a, const NXSignetDiscoveryConfig& b) {
    return a.managerTuid == b.managerTuid && a.managerSessionId == b.managerSessionId &&
           a.manufacturerCode == b.manufacturerCode && a.productVariantId == b.productVariantId &&
           a.scope == b.scope && a.scopes == b.scopes && a.k0 == b.k0 && a.managerGlobalKey == b.managerGlobalKey &&
           a.citizenKey == b.citizenKey &&
           std::equal(a.keySets.begin(), a.keySets.end(), b.keySets.begin(), b.keySets.end(), same_key_set) &&
           a.signedDebugWarningsEnabled == b.signedDebugWarningsEnabled && a.securityMode == b.securityMode;
}

// The single scope counts only when the list is empty, so the result has at least one entry.
std::vector<std::string> scopes_of(const NXSignetDiscoveryConfig& config) {
    return config.scopes.empty() ? std::vector<std::string>{config.scope} : config.scopes;
}

// Without explicit key sets, the record's own three keys become one set named "default", so
// callers get at least one set.
std::vector<signet::DiscoveryKeySet> key_sets_of(const NXSignetDiscoveryConfig& config) {
    if (!config.keySets.empty()) return config.keySets;
    std::vector<signet::DiscoveryKeySet> sets(1);
    sets[0].id = "default";
    sets[0].name = "Default";
    sets[0].k0 = config.k0;
    sets[0].managerGlobalKey = config.managerGlobalKey;
    sets[0].citizenKey = config.citizenKey;
    return sets;
}

// clear() alone would empty the vector but leave the key bytes in its memory, so they are
// overwritten first.
void wipe(std::vector<signet::Key32>& keys) {
    for (signet::Key32& key : keys) signet::secure_wipe(key);
    keys.clear();
}

}  // namespace

void applyRdmTodUpdate(const signet::RdmTodUpdate& update, const NXSystemTimeInterface& time, RdmDeviceInfoManager& store) {
    // Read once, so the UIDs of one update carry the same time.
    const int64_t now = time.getMonotonicTimeInMicroseconds();
    for (const signet::RdmUidBytes& bytes : update.uids) {
        RdmDevice* device = store.getOrCreateRemoteDevice(RdmUid::fromWire(bytes), true);
        if (!device) continue;
        store.markSeen(*device, now);
    }
}

EnabledControllerSupport::EnabledControllerSupport() = default;

EnabledControllerSupport::~EnabledControllerSupport() {
    // Only pointers are compared here; the dispatcher's socket is not touched, as it may be freed.
    // A port that is closed, or open again on another socket, gives a different pointer.
    if (dispatcher_ && sockets_ && sockets_->socketForPort(signet::SIGNET_UDP_PORT) != dispatcher_->socket) {
        // The socket manager freed the socket: nothing may unhook from it or leave a group through it.
        if (monitor_) monitor_->forgetSocket();
        dispatcher_->forgetSocket();
    }
    // Both workers were given the dispatcher, so they go before this object's own reference to it.
    monitor_.reset();
    protocolManager_.reset();
    dispatcher_.reset();
}

void EnabledControllerSupport::initialize(const NXSystemTimeInterface& time, NXSocketManager& sockets,
                                          UnifiedDeviceManager& devices, NXDiscoveryCoordinator& coordinator,
                                          RdmDeviceInfoManager& rdmStore, std::function<void(const RdmUid&)> rdmDeviceFound,
                                          std::function<void(std::span<const uint8_t>, IPv4)> rdmResponseReceived,
                                          const RdmUid& localUid) {
    // An existing protocol manager marks the support as initialised; a second call changes
    // nothing, not even the hooks.
    if (protocolManager_) return;
    // Only addresses are kept, so these objects must stay alive as long as the support uses them.
    time_ = &time;
    sockets_ = &sockets;
    rdmStore_ = &rdmStore;
    localUid_ = &localUid;
    onRdmUidDiscovered_ = std::move(rdmDeviceFound);
    onRdmResponse_ = std::move(rdmResponseReceived);
    // No socket manager for the protocol manager: the support alone opens 5683 and hands it the dispatcher.
    protocolManager_ = std::make_unique<signet::ProtocolManager>(time, nullptr);
    // Needs both protocolManager_ and localUid_, so it cannot move further up.
    applyInitialManagerConfig();
    protocolManager_->setUnifiedDeviceManager(&devices);
    // The order counts: the store records come first, then the link to the node, and the hook
    // last. The hook is called for each UID in the update, including one the store had no room
    // for.
    protocolManager_->setRdmTodCallback([this](const signet::RdmTodUpdate& update) {
        applyRdmTodUpdate(update, *time_, *rdmStore_);
        // The store's bridge made a unified device for each new UID: the listing shows them under the node.
        protocolManager_->bridge().attachRdmDevices(update.tuid, update.endpoint, update.uids);
        if (!onRdmUidDiscovered_) return;
        for (const signet::RdmUidBytes& bytes : update.uids) onRdmUidDiscovered_(RdmUid::fromWire(bytes));
    });
    protocolManager_->setRdmResponseCallback([this](const signet::RdmResponseUpdate& update) {
        if (!onRdmResponse_) return;
        for (const std::vector<std::uint8_t>& response : update.responses) onRdmResponse_(response, update.sourceIp);
    });
    // The result is ignored on purpose of the retry: if the port is taken, registration still goes
    // ahead and tick() tries again.
    ensureDispatcher();
    coordinator.registerProtocolManager(UnifiedDevice::SIGNET, protocolManager_.get());
    devices.registerProtocolManager(protocolManager_.get());
}

// The identity used until configureDiscovery() brings a record. initialUid_ notes which UID it was
// built from, so that tick() can see a later change and run this again.
void EnabledControllerSupport::applyInitialManagerConfig() {
    signet::ManagerConfig config;
    config.managerTuid = tuid_of(*localUid_);
    config.manufacturerCode = localUid_->manufacturerId;
    config.productVariantId = 0;
    config.scope = "local";
    config.sessionId = 1;
    config.sequence = 1;
    config.securityMode = signet::SecurityMode::Secure;
    initialUid_ = localUid_->toNumber();
    protocolManager_->setManagerConfig(config);
}

bool EnabledControllerSupport::ensureDispatcher() {
    // Relaxed is enough because ready_ is set by this same method, which does not run on the
    // command threads; those go through hasSocket().
    if (ready_.load(std::memory_order_relaxed)) return true;
    const int64_t now = time_->getMonotonicTimeInMicroseconds();
    // After a failed try at 5,000,000 µs, a call at 5,900,000 returns false and one at 6,000,000
    // tries again. socketAttempted_ lets the first try through even when the clock is still below
    // one second.
    if (socketAttempted_ && now - lastSocketAttempt_ < SOCKET_RETRY_INTERVAL_US) return false;
    socketAttempted_ = true;
    lastSocketAttempt_ = now;
    // A socket already open on the port is reused; a new one is opened only when there is none.
    NXUdpSocket* socket = sockets_->socketForPort(signet::SIGNET_UDP_PORT);
    if (!socket) socket = sockets_->openUdpSocket(signet::SIGNET_UDP_PORT);
    if (!socket) return false;
    dispatcher_ = std::make_shared<signet::Dispatcher>(socket);
    protocolManager_->setDispatcher(dispatcher_);
    monitor_ = std::make_unique<signet_monitor::Service>(dispatcher_, *time_, ObservedDmxUniverseMonitor::instance());
    // A record that came before the socket reached only the protocol manager; the new monitor
    // catches up here.
    if (lastConfig_) configureMonitor(*lastConfig_);
    // Set last: the release pairs with the acquire in hasSocket(), so a command thread that reads
    // true also sees the dispatcher handed over.
    ready_.store(true, std::memory_order_release);
    return true;
}

// Needs monitor_; both callers make sure of it. The two key lists need not match by index: a set
// whose k0 is zero, or whose derivation fails, adds a citizen key but no sender key. Two sets with
// one such k0 give one sender key and two citizen keys.
void EnabledControllerSupport::configureMonitor(const NXSignetDiscoveryConfig& config) {
    std::vector<signet::Key32> senderKeys;
    std::vector<signet::Key32> citizenKeys;
    for (const signet::DiscoveryKeySet& set : key_sets_of(config)) {
        if (!set.k0.isZero()) {
            signet::Key32 key{};
            if (signet::derive_role_key(set.k0.array(), signet::KeyRole::Sender, key)) senderKeys.push_back(key);
            // Runs whether or not the derivation succeeded; the list holds its own copy.
            signet::secure_wipe(key);
        }
        citizenKeys.push_back(set.citizenKey.array());
    }
    monitor_->configureSecurity(senderKeys, citizenKeys, scopes_of(config), config.securityMode);
    wipe(senderKeys);
    wipe(citizenKeys);
}

void EnabledControllerSupport::configureDiscovery(const NXSignetDiscoveryConfig& config) {
    if (!protocolManager_) return;
    if (lastConfig_ && same_config(config, *lastConfig_)) return;
    // From here on tick() no longer follows the local UID, and ensureDispatcher() can configure a
    // monitor made later.
    lastConfig_ = config;

    signet::ManagerConfig manager;
    manager.managerTuid = config.managerTuid;
    manager.manufacturerCode = config.manufacturerCode;
    manager.productVariantId = config.productVariantId;
    manager.scope = config.scope;
    manager.sessionId = config.managerSessionId;
    // The sequence starts again with each record applied, so turning away an equal record above
    // also leaves it alone.
    manager.sequence = 1;
    // Only the value 1 opens the mode; any other number falls to Secure.
    manager.securityMode = config.securityMode == 1 ? signet::SecurityMode::Open : signet::SecurityMode::Secure;
    manager.roleCapability = SERVER_ROLE_CAPABILITY;
    manager.firmwareVersion = 0;
    manager.deviceLabel = SERVER_NAME;
    manager.modelName = SERVER_NAME;
    protocolManager_->setManagerConfig(manager);
    const std::vector<std::string> scopes = scopes_of(config);
    protocolManager_->setConfiguredScopes(scopes);
    // With no monitor yet this is skipped, and ensureDispatcher() does it from lastConfig_.
    if (monitor_) configureMonitor(config);
    protocolManager_->setKeySets(key_sets_of(config));
    protocolManager_->setSignedDebugWarningsEnabled(config.signedDebugWarningsEnabled);
}

void EnabledControllerSupport::tick() {
    if (!protocolManager_) return;
    // The server's UID arrives after the controller was built: until the settings give their own
    // identity, the initial one follows it.
    if (!lastConfig_ && localUid_->toNumber() != initialUid_) applyInitialManagerConfig();
    if (!ensureDispatcher()) return;
    // Reached only once the port is held, which also means that monitor_ exists.
    monitor_->tick(std::chrono::microseconds(time_->getMonotonicTimeInMicroseconds()));
    protocolManager_->tick();
}

std::optional<std::chrono::microseconds> EnabledControllerSupport::nextTickDue() const {
    if (!protocolManager_) return std::nullopt;
    const std::chrono::microseconds now(time_->getMonotonicTimeInMicroseconds());
    // Until the dispatcher is made (the socket is retried) and the server's identity is taken.
    if (!ready_.load(std::memory_order_relaxed) || !monitor_) return now;
    // The same test as in tick(): the pass asked for here takes over the new UID, after which the
    // test is false and the normal due times apply.
    if (!lastConfig_ && localUid_->toNumber() != initialUid_) return now;
    std::optional<std::chrono::microseconds> due;
    if (const auto managerDue = protocolManager_->nextTickDue()) due = std::chrono::microseconds(*managerDue);
    if (const auto monitorDue = monitor_->nextTickDue()) {
        // Rounded down: the pass never comes after the monitor's due time.
        const auto monitorUs = std::chrono::floor<std::chrono::microseconds>(*monitorDue);
        // The earlier of the two wins: with the manager due at 5,000 µs and the monitor at
        // 4,200,700 ns, the monitor's time becomes 4,200 µs and is returned. If only one has work,
        // its time stands.
        due = due ? std::min(*due, monitorUs) : monitorUs;
    }
    return due;
}

bool EnabledControllerSupport::allowsBackgroundRdm() const {
    // The mode limits background reads only; sendRdmCommand() does not test it.
    return protocolManager_ && hasSocket() && protocolManager_->mode() == ProtocolMode::Active;
}

bool EnabledControllerSupport::sendRdmCommand(const RdmUid& uid, std::span<const uint8_t> request, uint16_t messageId) {
    if (!protocolManager_ || !hasSocket()) return false;
    return protocolManager_->sendRdmCommand(uid.toWire(), request, messageId);
}

bool EnabledControllerSupport::routesRdmTo(const RdmUid& uid) const {
    // Looks at the route alone, not at the socket, so true does not promise that sendRdmCommand()
    // will accept a request.
    return protocolManager_ && protocolManager_->routeOf(uid.toWire()).has_value();
}

bool EnabledControllerSupport::queueRdmCommand(const RdmUid& uid, std::span<const uint8_t> request, uint16_t messageId,
                                               std::chrono::milliseconds timeout) {
    if (!protocolManager_ || !hasSocket()) return false;
    // The manager takes 32-bit milliseconds. Without this check the cast would wrap: -1 would
    // become 4,294,967,295 and 4,294,967,296 would become 0.
    if (timeout.count() < 0 || timeout.count() > std::numeric_limits<std::uint32_t>::max()) return false;
    return protocolManager_->queueRdmCommand(uid.toWire(), request, messageId, static_cast<std::uint32_t>(timeout.count()));
}

bool EnabledControllerSupport::sendSet(const NXSignetSetRequest& request,
                                       NXSignetSetCompletion completion) {
    // On this path the completion is not called; the caller learns of the failure from the return
    // value alone.
    if (!protocolManager_ || !hasSocket()) return false;
    std::vector<signet::ManagerCommandTlv> tlvs;
    tlvs.reserve(request.tlvs.size());
    for (const NXSignetSetTlv& tlv : request.tlvs) tlvs.push_back(signet::ManagerCommandTlv{tlv.typeId, tlv.value});
    // The root label written, applied to the node's RDM record once confirmed (see applyConfirmedRootLabel).
    std::optional<std::vector<std::uint8_t>> writtenLabel;
    // Only endpoint 0 carries the root label. If the request holds several label entries, the last
    // one is kept.
    if (request.endpoint == 0) {
        for (const NXSignetSetTlv& tlv : request.tlvs)
            if (tlv.typeId == signet::TID_RT_DEVICE_LABEL) writtenLabel = tlv.value;
    }
    // The callback owns copies of the TUID, the label and the completion, because `request` is
    // only a reference and may be gone when the node answers.
    return protocolManager_->sendManagerSet(
        request.tuid, request.endpoint, std::move(tlvs), request.confirmation,
        [this, tuid = request.tuid, writtenLabel = std::move(writtenLabel), completion = std::move(completion)](
            bool success, const std::string& message, std::span<const signet::ManagerCommandTlv> reported) {
            // Comes before the completion test, so the record is updated even when the caller
            // passed no completion.
            if (success && writtenLabel) applyConfirmedRootLabel(tuid, *writtenLabel, reported);
            if (!completion) return;
            std::vector<NXSignetSetTlv> values;
            values.reserve(reported.size());
            for (const signet::ManagerCommandTlv& tlv : reported) values.push_back(NXSignetSetTlv{tlv.type, tlv.value});
            completion(success, message, values);
        });
}

void EnabledControllerSupport::applyConfirmedRootLabel(const signet::Tuid& tuid, const std::vector<std::uint8_t>& written,
                                                       std::span<const signet::ManagerCommandTlv> reported) {
    if (!rdmStore_) return;
    // The node's value after the SET; a reply that leaves the label out confirms the one written.
    const auto held = std::find_if(reported.begin(), reported.end(), [](const signet::ManagerCommandTlv& tlv) {
        return tlv.type == signet::TID_RT_DEVICE_LABEL;
    });
    // The reported value wins over the written one, as a node may store something else than it was
    // sent. Text that does not parse leaves the record as it is.
    const auto text = signet::parse_tid_text(held != reported.end() ? signet::Bytes(held->value) : signet::Bytes(written));
    if (!text) return;
    // The root of a node is the RDM root of the same UID: its label is the RDM device label, which the
    // device list shows before the Sig-Net one. Cut to 32 bytes on a whole UTF-8 character.
    RdmDevice* record = rdmStore_->getRemoteDevice(signet::tuidToRdmUid(tuid));
    // A node without an RDM record is left without one.
    if (!record) return;
    // The loop steps back while the first byte cut off is a UTF-8 continuation byte (10xxxxxx). A
    // 33-byte text ending in a two-byte character starts at 32, finds that character's second byte
    // there and stops at 31, dropping the character whole. A text that fits skips the loop.
    std::size_t length = std::min<std::size_t>(text->size(), RdmLabel{}.size());
    while (length > 0 && length < text->size() && (static_cast<unsigned char>((*text)[length]) & 0xC0) == 0x80) --length;
    record->deviceLabel = makeRdmLabel(std::string_view(*text).substr(0, length));
}

bool EnabledControllerSupport::subscribeToUniverse(uint16_t universe, UniverseInput& input) {
    // False until the port is held, since there is no monitor before that. The wish is not
    // remembered here, so the caller has to subscribe again.
    return monitor_ && monitor_->subscribeToUniverse(universe, input);
}

bool EnabledControllerSupport::subscribeToPreviewUniverse(uint16_t universe, UniverseInput& input) {
    // Follows the same rule as the live universe: no monitor, no subscription, and nothing is kept
    // for later.
    return monitor_ && monitor_->subscribeToPreviewUniverse(universe, input);
}

void EnabledControllerSupport::unsubscribeFromUniverse(uint16_t universe) {
    // Without a monitor no subscription can have succeeded, so there is nothing to undo.
    if (monitor_) monitor_->unsubscribeFromUniverse(universe);
}

void EnabledControllerSupport::unsubscribeFromPreviewUniverse(uint16_t universe) {
    // Preview subscriptions are dropped through their own call; ending the live one does not go
    // through here.
    if (monitor_) monitor_->unsubscribeFromPreviewUniverse(universe);
}

}  // namespace nxcontroller::signet_support
