#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class UIDevice;
namespace org::openapitools::server::model {
class Port;
}

// Which protocol's entry of a port number a client port stands for: a unified device with Art-Net and
// Sig-Net records may hold Art-Net port 1 and Sig-Net endpoint 1 side by side (sACN output is an
// Art-Net port's).
enum class PortOwner : std::uint8_t { ArtNet, Signet };

// One client port: the device's own port number and the protocol whose entry it is.
struct DevicePortKey {
    std::int32_t number = 0;
    PortOwner owner = PortOwner::ArtNet;
    auto operator<=>(const DevicePortKey&) const = default;
};

// The owner of one extracted (raw) port, read from its protocol text.
PortOwner portOwnerOf(const org::openapitools::server::model::Port& raw);

// The keys of a device's client ports in list order: its extracted ports' distinct (number, owner) pairs,
// ascending by number, an Art-Net port before the Sig-Net endpoint of its number. The position in this
// list is a port's `index` in the client's `ports` (the port resolver builds the list the same way).
std::vector<DevicePortKey> devicePortKeys(const UIDevice& device);

// The key of the client port at `position`, or nothing when the device lists no such port.
std::optional<DevicePortKey> devicePortKeyAt(const UIDevice& device, std::size_t position);
