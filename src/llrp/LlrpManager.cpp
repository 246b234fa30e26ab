/*
 * Finds LLRP targets by multicasting probe requests and keeps a table of those that answer. init()
 * opens the port and joins the groups; tick() then decides when probe() sends and ages the table,
 * while receivedPacket() hands datagrams from the receive threads to the dispatcher, whose
 * handlers work on the same table. The atomic mode is tested before the serialising lock, so a
 * disabled manager turns work away cheaply. Settings are expected to be in place before init().
 */
#include "llrp/LlrpManager.h"

#include <algorithm>
#include <exception>

#include "artnet/IStatisticsReporter.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/WarningThrottle.h"
#include "llrp/LlrpLayer.h"
#include "llrp/LlrpLinks.h"
#include "llrp/LlrpLock.h"
#include "llrp/LlrpLog.h"
#include "llrp/layers/ProbeRequestLayer.h"
#include "llrp/layers/RdmCommandLayer.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXSocketManager.h"

namespace NX::LLRP {

std::atomic<LlrpManager*> LlrpManager::instance_{nullptr};
std::atomic<uint32_t> LlrpManager::transactionCounter_{0};

namespace {

// Builds the record as one expression, so the constructor's initialiser list can hand the target
// table a CID from the start; the other fields keep their defaults.
LlrpLocalDeviceInfo localWithCid(const AcnCid& cid) {
    LlrpLocalDeviceInfo local;
    local.cid = cid;
    return local;
}

}  // namespace

// The member order in the class matters: the handlers refer to deviceManager_, table_ points to
// the handlers and dispatcher_ is built over table_. bridge_ is declared after all of these, so it
// is attached as observer only in the body, once it exists.
LlrpManager::LlrpManager(NXSocketManager& sockets, const NXSystemTimeInterface& time, const AcnCid& cid)
    : sockets_(sockets),
      time_(time),
      deviceManager_(localWithCid(cid), LlrpDeviceManager::kDefaultTimeoutMs),
      requestHandler_(deviceManager_),
      replyHandler_(deviceManager_, &time),
      commandHandler_(deviceManager_),
      table_{{{VECTOR_LLRP_PROBE_REQUEST, &requestHandler_},
              {VECTOR_LLRP_PROBE_REPLY, &replyHandler_},
              {VECTOR_LLRP_RDM_CMD, &commandHandler_}}},
      dispatcher_(table_) {
    replyHandler_.setDiscoveryObserver(&bridge_);
    commandHandler_.setDiscoveryObserver(&bridge_);
    bridge_.watchTargetTable(deviceManager_);
    instance_.store(this);
}

LlrpManager::~LlrpManager() {
    closePort();
    LlrpManager* self = this;
    // Clears the pointer only if it still names this manager: with A built, then B, destroying A
    // leaves instance() at B. A failed exchange overwrites its first argument, hence the local
    // copy.
    instance_.compare_exchange_strong(self, nullptr);
}

void LlrpManager::setStatisticsReporter(IStatisticsReporter* reporter) {
    reporter_ = reporter;
    replyHandler_.setStatisticsReporter(reporter);
    commandHandler_.setStatisticsReporter(reporter);
}

void LlrpManager::loadSettings(const NXConfig& config) {
    if (const int value = config.protocolLlrpTimeoutMs(); value > 0) timeoutMs = value;
    enabled = config.protocolLlrpEnabled();
    probeRequestEnabled = config.protocolLlrpProbeRequestEnabled();
    if (const int value = config.protocolLlrpProbeRequestIntervalMs(); value > 0) probeIntervalMs = uint32_t(value);
}

void LlrpManager::init() {
    SerialisingLock lock(serialisingMutex());
    deviceManager_.setTimeoutMs(timeoutMs);
    // Read again at each init(), so switching the mode off and on picks up a changed setting. It
    // has to precede joinGroups(), which chooses the groups by it.
    responderEnabled_ = NXConfig::instance()->protocolLlrpResponderEnabled();
    if (!enabled) {
        NXLOG_INFO().event("protocol.llrp.probe").message("LLRP is disabled");
        return;
    }
    if (!localInfo().cid.isValid()) {
        NXLOG_ERROR().event("protocol.llrp.probe").status(ks::logging::Status::failed).message("LLRP has no valid CID; LLRP stays off");
        return;
    }
    NXLOG_INFO().event("protocol.llrp.probe").message("LLRP is enabled");
    // The lambda looks up onProbeRequestReceived at each call, so the callback may be set or
    // replaced after init().
    requestHandler_.onProbeRequest = [this](const ConnectionInfo& source, uint32_t transaction) {
        if (onProbeRequestReceived) onProbeRequestReceived(source, transaction);
    };
    // A repeated init() keeps an open socket and only joins the groups again.
    if (!socket_) openPort();
    if (!socket_) return;
    if (!NXNetworkLinkManagerInterface::instance()) {
        NXLOG_WARNING().event("protocol.llrp.probe").message("LLRP: init called while network link manager is nullptr");
        // The port stays open. With the list empty, the first probe that finds a usable link sees
        // a difference and joins the groups then.
        joinedLinkAddresses_.clear();
        return;
    }
    const auto links = usableEnabledLinks();
    joinGroups(links);
    joinedLinkAddresses_ = addressesOf(links);
}

// Leaves socket_ null on failure, whether the open threw or returned null; init() tests for that.
// The callback is registered last, because datagrams may arrive on another thread as soon as it is
// in place.
void LlrpManager::openPort() {
    NXUdpSocket* socket = nullptr;
    try {
        socket = sockets_.openUdpSocket(kLlrpPort);
    } catch (const std::exception& error) {
        LLRP_LOG_ERROR(std::string("LLRP: could not open UDP port 5569: ") + error.what());
    }
    if (!socket) return;
    socket_ = socket;
    // Must be cleared before datagrams flow, since receivedPacket() gives up its wait for the lock
    // while this is set.
    closing_ = false;
    scheduler_.setSocket(socket, nullptr);
    if (receiveBufferRequest_ > 0) {
        const size_t granted = socket->setReceiveBufferSize(receiveBufferRequest_);
        receiveBufferBytes_ = granted;
        // 0: a socket without a kernel buffer of its own (a simulated network).
        const auto level = granted == 0                        ? NXLogging::LogLevel::debug
                           : granted >= receiveBufferRequest_ ? NXLogging::LogLevel::info
                                                              : NXLogging::LogLevel::warning;
        NXLOG(level)
            .event("protocol.llrp.receive_buffer")
            .kv("requested", receiveBufferRequest_)
            .kv("granted", granted)
            .message("LLRP receive buffer");
    }
    socket->registerCallback([this](ConnectionInfo& source, std::span<const uint8_t> datagram) {
        // Catching here confines a failure to the one datagram instead of letting it unwind into
        // the receive thread.
        try {
            receivedPacket(source, datagram);
        } catch (const std::exception& error) {
            TRAFFIC_LOG(NXLogging::LogLevel::error, "llrp.receive_exception", source.sourceIp.value,
                        std::string("LLRP receive: datagram dropped after an exception: ") + error.what());
        } catch (...) {
            TRAFFIC_LOG(NXLogging::LogLevel::error, "llrp.receive_exception", source.sourceIp.value,
                        "LLRP receive: datagram dropped after an unknown exception");
        }
    });
}

void LlrpManager::closePort() { closeLlrpPort(sockets_, socket_, scheduler_, closing_, joinedLinkAddresses_); }

// Needs a non-null socket_. Callers pass the full list of usable links, not just the new ones, so
// a link may be subscribed again.
void LlrpManager::joinGroups(const std::vector<NXNetworkLinkInterface*>& links) {
    const bool responder = responderEnabled_.load();
    for (NXNetworkLinkInterface* link : links) {
        socket_->subscribeMulticast(kResponseGroup, link);
        if (responder) socket_->subscribeMulticast(kRequestGroup, link);
    }
}

void LlrpManager::receivedPacket(const ConnectionInfo& source, std::span<const uint8_t> datagram) {
    if (mode_.load() == ProtocolMode::Disabled) return;
    // The size test comes first so that the vector is read only from a complete header; shorter
    // datagrams go on to the dispatcher. Dropping requests here spares them the lock.
    if (!responderEnabled_.load() && datagram.size() >= kHeaderSize &&
        readU32(datagram.data() + kLlrpVectorOffset) == VECTOR_LLRP_PROBE_REQUEST)
        return;
    SerialisingLock lock(serialisingMutex(), closing_);
    if (!lock.owns()) {
        uint64_t held = 0;
        // A wait abandoned because the port is closing is normal and not reported. The throttle is
        // asked last, so it is not consulted while warnings are switched off.
        if (!closing_.load() && NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
            TrafficLog::allow("llrp.lock_busy", source.sourceIp.value, &held)) {
            NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
            line.level(NXLogging::LogLevel::warning).event("protocol.llrp.probe").kv("srcIp", source.sourceIp);
            TrafficLog::addSuppressed(line, held)
                .message(TrafficLog::withSuppressed("LLRP: datagram dropped, state lock busy", held));
        }
        return;
    }
    dispatcher_.handleBuffer(datagram, source, scheduler_);
}

void LlrpManager::tick() {
    // Runs ahead of the mode test, so bindings follow the host links even while LLRP is disabled.
    if (refreshesBindings_) {
        for (InterfaceAwareUdpSocket* socket : sockets_.interfaceAwareSockets())
            if (socket) socket->refreshBindings();
    }
    if (mode_.load() == ProtocolMode::Disabled) return;
    if (!NXNetworkLinkManagerInterface::instance()) {
        // Warns once per absence; the flag is cleared when the link manager is back, so a later
        // loss is reported again.
        if (!linkManagerMissingReported_) {
            linkManagerMissingReported_ = true;
            NXLOG_WARNING().event("protocol.llrp.probe").message("LLRP: tick called while network link manager is nullptr");
        }
        return;
    }
    linkManagerMissingReported_ = false;
    SerialisingLock lock(serialisingMutex());
    // Copied on each tick, so a changed timeoutMs takes effect without another init().
    deviceManager_.setTimeoutMs(timeoutMs);
    const int64_t now = time_.getMonotonicTimeInMicroseconds();
    // Read again because the mode may have changed while this thread waited for the lock.
    const ProtocolMode mode = mode_.load();
    if (mode == ProtocolMode::Active && enabled && probeRequestEnabled && socket_ &&
        (!lastProbeTime_ || now - *lastProbeTime_ > int64_t(probeIntervalMs) * 1000))
        probe(now);
    if (mode != ProtocolMode::Passive) deviceManager_.checkDevicesForTimeouts(std::chrono::microseconds(now));
}

std::optional<int64_t> LlrpManager::nextDue() {
    const ProtocolMode mode = mode_.load();
    if (mode == ProtocolMode::Disabled || !NXNetworkLinkManagerInterface::instance()) return std::nullopt;
    SerialisingLock lock(serialisingMutex());
    std::optional<int64_t> due;
    if (mode == ProtocolMode::Active && enabled && probeRequestEnabled && socket_)
        due = lastProbeTime_ ? *lastProbeTime_ + int64_t(probeIntervalMs) * 1000 + 1 : int64_t(0);
    if (mode != ProtocolMode::Passive) {
        // The earlier of the two events wins. timeoutMs is passed in because the table holds only
        // the value copied at the last init() or tick().
        if (const auto timeout = deviceManager_.nextTimeoutDue(timeoutMs)) due = due ? std::min(*due, *timeout) : *timeout;
    }
    return due;
}

// Expects the lock to be held and socket_ to be set, as tick() ensures. The time is recorded
// first, so a probe that finds no usable link still waits a full interval before the next try.
void LlrpManager::probe(int64_t now) {
    lastProbeTime_ = now;
    // Starts false, so probes 1, 3 and 5 carry the filter bit and probes 2 and 4 carry 0.
    filterToggle_ = !filterToggle_;
    const uint32_t transaction = takeProbeTransactionNumber();
    if (onProbeRequestSent) onProbeRequestSent(transaction);
    const LlrpDatagram request = buildProbeRequest(localInfo().cid, transaction, lowerBound, upperBound,
                                                   filterToggle_ ? kFilterClientTcpInactive : 0);
    const auto links = usableEnabledLinks();
    // Joining comes before sending, so that replies to this request can already be received on a
    // new link.
    if (const auto addresses = addressesOf(links); addresses != joinedLinkAddresses_) {
        joinGroups(links);
        joinedLinkAddresses_ = addresses;
    }
    for (NXNetworkLinkInterface* link : links) socket_->sendPacket(kRequestGroup, kLlrpPort, request.span(), link);
    // Counts probes, not datagrams: one probe over three links is recorded once.
    if (reporter_) reporter_->recordDetectionSent("LLRP");
}

void LlrpManager::sendRdm(IPv4 /*address*/, const AcnCid& cid, uint32_t transaction, std::span<const uint8_t> rdm) {
    if (mode_.load() == ProtocolMode::Disabled) return;
    if (rdm.size() > kMaxRdmDataLength) {
        NXLOG_WARNING()
            .event("protocol.llrp.send_rdm_command")
            .kv("len", rdm.size())
            .message("LLRP: RDM message longer than 256 bytes not sent");
        return;
    }
    const LlrpDatagram datagram = buildRdmCommand(localInfo().cid, cid, transaction, rdm);
    // Goes out by multicast, so the CID inside the datagram is what selects the target.
    scheduler_.sendMulticast(kRequestGroup, datagram.bytes.data(), uint16_t(datagram.size));
    if (reporter_) reporter_->recordUnicastSent("LLRP", "RdmCmd");
}

void LlrpManager::removeTimeoutedDevices(std::chrono::microseconds now) {
    if (mode_.load() == ProtocolMode::Passive) return;
    SerialisingLock lock(serialisingMutex());
    deviceManager_.checkDevicesForTimeouts(now);
}

void LlrpManager::setMode(ProtocolMode mode) {
    if (mode_.load() == mode) return;
    // Stored before the port is closed, so receive threads start turning datagrams away at once.
    mode_.store(mode);
    if (mode == ProtocolMode::Disabled) {
        SerialisingLock lock(serialisingMutex());
        closePort();
        return;
    }
    // Changing between active and passive with the port open alters only the mode. lastProbeTime_
    // survives a disabled spell: disabled 5 s after a probe and enabled 4 s later, the next probe
    // follows about 6 s after that.
    if (!sockets_.socketForPort(kLlrpPort)) init();
}

void LlrpManager::clearRemoteDevices() {
    SerialisingLock lock(serialisingMutex());
    deviceManager_.clearAll();
}

}  // namespace NX::LLRP
