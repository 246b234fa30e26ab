// Fuzzes the simulated device's RDM-over-Art-Net path: each input is handed to rdmCommandReceived as the
// RDM bytes of one ArtRdm (truncated, oversized, foreign and response messages included), on a hosted
// device with fixtures, failure rules, queued responses and wire timing switched on. The first input
// byte picks the destination (root, a fixture, broadcast or as given) so that most inputs reach a
// responder. Nothing may crash, hang or be answered outside the RDM rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetTypes.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "support/SimulatorHost.h"

namespace {

// The hosted device, with queued responses, wire timing and no integration scripts or FTC directory.
struct Device {
    korvtest::SimulatorHost host{"fuzz0"};
    std::unique_ptr<ResponderApp> app = host.makeDevice([](nlohmann::json& document) {
        document["protocols"]["rdm"]["queued_messages"] = nlohmann::json::array(
            {{{"pid", "DEVICE_LABEL"}, {"delay_ms", 20}}, {{"pid", "DMX_START_ADDRESS"}, {"delay_ms", 1}}});
        document["simulation"]["wire"]["enabled"] = true;
        document["simulation"]["wire"]["collision_policy"] = "queue_new";
        document["integration"]["ip_request_file_path"] = "";
        document["integration"]["shutdown_script_path"] = "";
        document["integration"]["factory_reset_script_path"] = "";
        document["protocols"]["rdm"]["ftc"]["directory"] = "/nonexistent-fuzz-dir";
    });

    Device() {
        if (!app || !app->artNetInfoManager()) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Device device;
    if (size == 0) return 0;
    ResponderApp& app = *device.app;
    // Rules are re-armed from the input so that every mode is met.
    const uint8_t selector = data[0];
    if (selector & 0x80) {
        ResponderFailureInjector::Rule rule;
        rule.target = ResponderFailureInjector::rdmTarget(selector & 0x01 ? 0x0082 : 0x00F0);
        rule.mode = ResponderFailureInjector::Mode((selector >> 1) % 7);
        app.failureInjector().inject(rule);
    }
    std::vector<uint8_t> rdm(data + 1, data + size);
    if (rdm.size() >= 14) {
        RdmUid target;
        switch (selector & 0x06) {
            case 0x00: target = app.rootDevice().getLocalDevice().uid; break;
            case 0x02: target = app.fixtures().empty() ? RdmUid{} : app.fixtures()[selector % app.fixtures().size()]->deviceInfo.getLocalDevice().uid; break;
            case 0x04: target = RdmUid{0xFFFF, 0xFFFFFFFF}; break;
            default: target = RdmUid::fromWire(std::span<const uint8_t, 6>(rdm.data() + 2, 6)); break;
        }
        const auto wire = target.toWire();
        std::memcpy(rdm.data() + 2, wire.data(), 6);
        // Mostly with a correct checksum, so that the responders look past the framing.
        const size_t length = rdm[1];
        if (!(selector & 0x08) && length >= 24 && rdm.size() >= length + 1) {
            unsigned sum = 0xCC;
            for (size_t i = 0; i + 1 < length; ++i) sum += rdm[i];
            rdm[length - 1] = uint8_t(sum >> 8);
            rdm[length] = uint8_t(sum);
        }
    }
    app.artNetInfoManager()->rdmCommandReceived(rdm, IPv4::fromOctets(10, 0, 0, 5),
                                                artnet::makeUniverseAddress(0, selector & 0x03), nullptr);
    device.host.time.advance(std::chrono::microseconds(700));
    app.tickOnce();
    return 0;
}
