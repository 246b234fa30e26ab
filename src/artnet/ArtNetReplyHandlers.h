#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "artnet/ArtNetHandler.h"
#include "artnet/ArtNetPackets.h"

class ArtNetRemoteDeviceManager;

// The controller-side handlers of the replies nodes send to the server: ArtPollReply and ArtIpProgReply
// go to the remote device manager. Both run on the thread that delivers received datagrams; all locking
// happens inside the remote device manager.

// ArtPollReply (0x2100): counted as an Art-Net detection, then handed to the remote device manager. The
// dispatcher has already padded a short reply to 239 bytes.
class ArtPollReplyHandler : public ArtNetHandler {
public:
    // `remote` is not owned and must outlive the handler.
    explicit ArtPollReplyHandler(ArtNetRemoteDeviceManager& remote)
        : ArtNetHandler(artnet::OpPollReply), remote_(remote) {}

    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtPollReply"); }

private:
    ArtNetRemoteDeviceManager& remote_;
};

// ArtIpProgReply (0xF900): accepted from 27 bytes (up to Status); a shorter reply is read into a zeroed
// 34-byte record, and one that ends before the default gateway field (older nodes) reports 0.0.0.0 as
// its gateway. Nothing is read past the datagram.
class ArtIpProgReplyHandler : public ArtNetHandler {
public:
    static constexpr uint16_t kMinSize = 27;      // up to Status (byte 26)
    static constexpr size_t kGatewayOffset = 28;  // ProgDg, 4 bytes

    explicit ArtIpProgReplyHandler(ArtNetRemoteDeviceManager& remote)
        : ArtNetHandler(artnet::OpIpProgReply, kMinSize), remote_(remote) {}

    // Shorter than 27 bytes: a warning ("Truncated ArtIpProgReply …") and refused.
    bool acceptsPacketLength(std::span<const uint8_t> packet, const ArtNetConnectionInfo& info) const override;
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtIpProgReply"); }

    // The record a datagram of at least 27 bytes stands for (see above).
    static ArtIpProgReplyMembers recordFrom(std::span<const uint8_t> packet);

private:
    ArtNetRemoteDeviceManager& remote_;
};
