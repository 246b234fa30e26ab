#include "artnet/ArtNetControllerManager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetLog.h"
#include "devicemodel/TickMutex.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXUdpSocket.h"

namespace {

// How long the receive thread sleeps between two attempts at the tick mutex.
constexpr std::chrono::microseconds kReceiveLockRetry{200};

}  // namespace

ArtNetControllerManagerStorage::ArtNetControllerManagerStorage()
    : handlerTable_{{
          {artnet::OpPoll, &pollHandler},
          {artnet::OpDmx, &dmxHandler},
          {artnet::OpSync, &syncHandler},
          {artnet::OpPollReply, &pollReplyHandler},
          {artnet::OpDiagData, &diagDataHandler},
          {artnet::OpIpProgReply, &ipProgReplyHandler},
          {artnet::OpRdm, &rdmHandler},
          {artnet::OpTodRequest, &todRequestHandler},
          {artnet::OpTodControl, &todControlHandler},
          {artnet::OpTodData, &todDataHandler},
      }} {}

std::vector<DeviceRelationship> ArtNetControllerDeviceTree::getDeviceRelationships() const {
    std::vector<DeviceRelationship> relationships;
    remote_.visitTodEntries([&](const RdmUid& uid, const ArtNetTodEntry& entry) {
        if (!entry.preferredAdvertiser) return true;
        relationships.emplace_back(
            "ArtNet",
            std::to_string(entry.preferredAdvertiser->ip.value) + ":" + std::to_string(entry.preferredAdvertiser->bindIndex),
            "RDM", std::to_string(uid.manufacturerId) + ":" + std::to_string(uid.deviceId),
            DeviceRelationType::ParentChild);
        return true;
    });
    return relationships;
}

ArtNetControllerManager::ArtNetControllerManager(ArtNetDeviceInfoManager& localNode, const NXSystemTimeInterface& time,
                                                 NXSocketManager& sockets)
    : ArtNetControllerManagerStorage(),
      ArtNetManager<false, 10>(localNode, time, sockets, handlerTable_),
      deviceTree_(remoteDeviceManager),
      bridge_(remoteDeviceManager) {
    dispatcher_.registerInstance();
    const NXConfig* config = NXConfig::instance();
    if (const int delayMs = config->protocolArtNetMinPacketDelayPerIpMs(); delayMs > 0)
        scheduler_.setMinimumPerIpDelay(uint64_t(delayMs) * 1000);

    remoteDeviceManager.setScheduler(&scheduler_);
    remoteDeviceManager.setDeviceInfoManager(&deviceInfo_);
    remoteDeviceManager.setTimeInterface(&time_);
    remoteDeviceManager.setRemoteDeviceUpdatedCallback(
        [this](const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record) {
            bridge_.onRemoteDeviceUpdated(key, record);
        });
    remoteDeviceManager.setIpChangedCallback([this](IPv4 oldIp, IPv4 newIp) { bridge_.onIpChanged(oldIp, newIp); });
    remoteDeviceManager.setTodEntryUpdatedCallback(
        [this](const RdmUid& uid, const ArtNetTodEntry& entry, const RdmUid& defaultResponderUid) {
            bridge_.onTodEntryUpdated(uid, entry, defaultResponderUid);
        });
    remoteDeviceManager.setRemoteDeviceRemovingCallback(
        [this](const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record) {
            bridge_.onRemoteDeviceRemoving(key, record);
        });

    if (config->protocolArtNetEnabled()) {
        initializeLocalDevice();
        configureArtPollScheduling();
    } else {
        ARTNET_LOG_INFO("ArtNet is disabled by configuration.");
    }
}

ArtNetControllerManager::~ArtNetControllerManager() {
    // Before the bridge and the handlers go: no datagram may reach them afterwards.
    closeSocketSafely();
    remoteDeviceManager.setRemoteDeviceUpdatedCallback({});
    remoteDeviceManager.setIpChangedCallback({});
    remoteDeviceManager.setTodEntryUpdatedCallback({});
    remoteDeviceManager.setRemoteDeviceRemovingCallback({});
}

// --- socket

void ArtNetControllerManager::init() {
    socket_ = sockets_.openUdpSocket(artnet::kPort);
    if (socket_) registerGuardedReceiveCallback();
}

void ArtNetControllerManager::registerGuardedReceiveCallback() {
    const uint64_t generation = socketGeneration_.load();
    socket_->registerCallback([this, generation](ConnectionInfo& connection, std::span<const uint8_t> datagram) {
        try {
            ArtNetConnectionInfo info(connection);
            TickMutex* lock = tickMutex_;
            if (!lock || lock->isHeldByCurrentThread()) {
                instanceReceivedPacket(info, datagram);
                return;
            }
            while (!lock->try_lock()) {
                if (socketGeneration_.load() != generation) return;
                std::this_thread::sleep_for(kReceiveLockRetry);
            }
            std::lock_guard guard(*lock, std::adopt_lock);
            if (socketGeneration_.load() != generation) return;
            instanceReceivedPacket(info, datagram);
            settleReceiveHandOver(*lock, datagram);
        } catch (const std::exception& error) {
            ARTNET_LOG_ERROR(std::string("Art-Net receive: datagram dropped after an exception: ") + error.what());
        } catch (...) {
            ARTNET_LOG_ERROR("Art-Net receive: datagram dropped after an unknown exception");
        }
    });
}

void ArtNetControllerManager::closeSocketSafely() {
    ++socketGeneration_;
    closeSocket();
}

void ArtNetControllerManager::setTickMutex(TickMutex* tickMutex) {
    tickMutex_ = tickMutex;
    setReceiveLock(tickMutex);
    bridge_.setTickMutex(tickMutex);
}

void ArtNetControllerManager::setStatisticsReporter(IStatisticsReporter* reporter) {
    scheduler_.setStatisticsReporter(reporter);
    for (ArtNetHandler* handler : std::initializer_list<ArtNetHandler*>{
             &pollHandler, &pollReplyHandler, &rdmHandler, &todRequestHandler, &todDataHandler, &ipProgReplyHandler})
        handler->statisticsReporter = reporter;
}

// --- local device and ArtPoll

void ArtNetControllerManager::initializeLocalDevice() {
    ARTNET_LOG_INFO("ArtNetControllerManager::initializeLocalDevice() called - initializing with basic controller info");
    // Both setters copy whole fields (17 and 63 bytes): give them zero-padded buffers.
    char shortName[ArtPollReplyMembers::kShortNameSize] = {};
    char longName[ArtPollReplyMembers::kLongNameSize] = {};
    std::memcpy(shortName, kShortName, std::min(std::strlen(kShortName), sizeof shortName - 1));
    std::memcpy(longName, kLongName, std::min(std::strlen(kLongName), sizeof longName - 1));
    ArtPollReplyMembers reply;
    reply.setShortName(shortName);
    reply.setLongName(longName);
    reply.setStyle(kStyleController);
    reply.setBindIndex(kLocalBindIndex);

    ArtNetConnectionInfo connection;
    connection.sourceIp = deviceInfo_.getLocalDevice().networkIp;
    connection.sourcePort = artnet::kPort;
    remoteDeviceManager.initializeLocalDevice(reply, connection);
    ARTNET_LOG_INFO("ArtNet local device initialized with BindIndex 1 and IP: " + connection.sourceIp.toString());
}

void ArtNetControllerManager::configureArtPollScheduling() {
    if (artPollId_ >= 0) {
        scheduler_.removeRecurringPacket(artPollId_);
        artPollId_ = -1;
    }
    const NXConfig* config = NXConfig::instance();
    if (!config->protocolArtNetArtPollEnabled()) {
        ARTNET_LOG_INFO("ArtPoll disabled by configuration");
        return;
    }
    if (mode_.load() != ProtocolMode::Active) return;

    const int intervalMs = config->protocolArtNetArtPollIntervalMs();
    const ArtNetDeviceInfo& local = deviceInfo_.getLocalDevice();
    const ArtPollIdentity identity = ArtPollIdentity(local.estaManufacturer) | (ArtPollIdentity(local.oemCode) << 16);
    const auto id = scheduler_.addRecurringPacket<ArtPollMembers>(
        uint64_t(intervalMs) * 1000, local.networkBroadcastIp, ArtPollFlags(0),
        DiagnosticPriority(artnet::kDiagPriorityVolatile), identity);
    if (!id || *id < 0) return;
    artPollId_ = *id;
    // A controller polls when it starts (and when polling is switched on again), then every interval:
    // nodes are known after one round trip instead of one interval.
    scheduler_.makeRecurringDueNow(artPollId_);
    ARTNET_LOG_INFO("ArtPoll enabled with interval: " + std::to_string(intervalMs) + "ms");
}

// --- modes and the device model

void ArtNetControllerManager::setMode(ProtocolMode mode) {
    if (mode_.load() == mode) return;
    mode_.store(mode);
    configureArtPollScheduling();
    if (mode == ProtocolMode::Disabled) {
        closeSocketSafely();
        return;
    }
    if (!sockets_.socketForPort(artnet::kPort)) init();
}

void ArtNetControllerManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
    // The bridge swaps its mapping object under the device-map mutex, which every event handler holds,
    // so the socket stays open meanwhile (closing it here, under the tick mutex, would have to wait for a
    // receive thread that waits for the tick mutex).
    unifiedDeviceManager_ = manager;
    bridge_.setUnifiedDeviceManager(manager);
}

void ArtNetControllerManager::removeTimeoutedDevices(std::chrono::microseconds now) {
    if (mode_.load() == ProtocolMode::Passive) return;
    remoteDeviceManager.checkDevicesForTimeouts(now);
}

void ArtNetControllerManager::clearRemoteDevices() { remoteDeviceManager.clearAll(); }

void ArtNetControllerManager::onDeviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) {
    bridge_.onDeviceUuidReassigned(oldUuid, newUuid);
}

std::vector<DeviceRelationship> ArtNetControllerManager::getDeviceRelationships() const {
    return deviceTree_.getDeviceRelationships();
}

std::optional<int64_t> ArtNetControllerManager::nextDue() const {
    std::optional<int64_t> due = ArtNetManagerBase::nextDue();
    if (mode_.load() == ProtocolMode::Passive) return due;
    if (const auto timeout = remoteDeviceManager.nextTimeoutDue()) due = due ? std::min(*due, *timeout) : *timeout;
    return due;
}

void ArtNetControllerManager::tick() {
    ArtNetManagerBase::tick();
    if (mode_.load() != ProtocolMode::Passive) remoteDeviceManager.checkDevicesForTimeouts(time_.getMonotonicTime());
}
