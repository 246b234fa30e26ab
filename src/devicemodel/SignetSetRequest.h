#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace signet {

// Whether the sender of a SET confirms that it may change the node's unauthenticated level protocol;
// the device controller never does.
enum class UnauthenticatedLevelProtocolConfirmation : uint8_t {
    NotConfirmed = 0,
    Confirmed = 1,
};

}  // namespace signet

// One TLV of a Sig-Net SET: its type id and value bytes (multi-byte numbers most significant first).
struct NXSignetSetTlv {
    uint16_t typeId = 0;
    std::vector<uint8_t> value;
};

// A Sig-Net SET for the manager side (INetworkManagers::sendSignetSet): the node's TUID, the endpoint
// (0 is the node root) and the TLVs in the order they are sent.
struct NXSignetSetRequest {
    std::array<uint8_t, 6> tuid{};
    uint16_t endpoint = 0;
    std::vector<NXSignetSetTlv> tlvs;
    signet::UnauthenticatedLevelProtocolConfirmation confirmation =
        signet::UnauthenticatedLevelProtocolConfirmation::NotConfirmed;
};

// The end of a Sig-Net SET as the manager reports it: whether the node confirmed it, the manager's text,
// and the TLVs the node's reply holds for the written type ids (its values after the SET; none when not
// confirmed, and a written TLV its reply leaves out is not among them).
using NXSignetSetCompletion =
    std::function<void(bool confirmed, std::string_view message, std::span<const NXSignetSetTlv> reported)>;
