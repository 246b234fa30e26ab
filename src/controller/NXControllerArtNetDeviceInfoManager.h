#pragma once
#include <atomic>
#include <cstdint>
#include <span>

#include "artnet/ArtNetDeviceInfoManager.h"

class ArtNetRemoteDeviceManager;
class NXSystemTimeInterface;
class RdmControllerManager;

// The controller's own Art-Net node description, with the receive path of every ArtRdm that reaches the
// server and the report of ArtDmx senders that never answered our ArtPoll.
//
// ArtRdm intake (rdmCommandReceived), in order:
// - ignored while the reset pause flag is set, without an RDM manager, or while RDM is disabled;
// - payloads of 0 or more than 256 bytes: one warning "controller.artrdm.invalid_payload", dropped;
// - a response (odd command class) whose source UID is in the Art-Net TOD of another node than the
//   sender: one warning "controller.artrdm.unexpected_sender", dropped before any callback;
// - a request (even command class) reaches the RDM handlers only when its destination is the server's
//   own UID (the RDM store's local record); requests for other UIDs are dropped (debug line only), so
//   the server never answers in another device's name and a SET changes only its own record;
// - the message goes to the RDM dispatcher with transport Art-Net; only a response, when valid, creates
//   or stamps (seen, monotonic last-seen) the record of its source UID;
// - an answer the dispatcher produced is queued as an ArtRdm to the sender, on the link it came from,
//   with the same Net and Address (ArtRdmHandler::scheduleArtRdm, due now). It leaves on the tick's send
//   pass, never from the receive thread.
//
// Threads: runs on the Art-Net receive thread, which holds the controller's tick mutex (the packet
// layer's receive lock); the wiring setters run during controller initialisation, before datagrams flow.
// The reset flag is read atomically; the RDM manager, the remote-node table and the scheduler lock for
// themselves.
class NXControllerArtNetDeviceInfoManager : public ArtNetDeviceInfoManager {
public:
    // The largest RDM message an ArtRdm carries without its start code.
    static constexpr size_t kMaxArtRdmPayload = 256;

    // `time`: the source of the records' last-seen stamps; null reads the process time source.
    explicit NXControllerArtNetDeviceInfoManager(const ArtNetDeviceInfo& info,
                                                 const NXSystemTimeInterface* time = nullptr);
    ~NXControllerArtNetDeviceInfoManager() override = default;

    // Not owned; null until the controller wires them.
    void setRdmManager(RdmControllerManager* manager) { rdmManager_ = manager; }
    void setArtNetRemoteDeviceManager(ArtNetRemoteDeviceManager* manager) { remoteDeviceManager_ = manager; }
    void setResetInProgressFlag(const std::atomic<bool>* flag) { resetInProgressFlag_ = flag; }
    RdmControllerManager* rdmManager() const { return rdmManager_; }
    ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() const { return remoteDeviceManager_; }

    void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 sender, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface* link) override;
    // Passed on to the remote-node table (when set and `reason` is not null).
    void sourceOnlyArtNetDeviceObserved(IPv4 source, const ArtNetConnectionInfo& info, const char* reason) override;

private:
    const NXSystemTimeInterface& time() const;

    const NXSystemTimeInterface* time_;
    RdmControllerManager* rdmManager_ = nullptr;
    ArtNetRemoteDeviceManager* remoteDeviceManager_ = nullptr;
    const std::atomic<bool>* resetInProgressFlag_ = nullptr;
};
