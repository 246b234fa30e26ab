// The device service over the runtime host's lazy facades: without a running rig the reads and writes
// pass the facade's error on and the alert readings answer empty; the RDM-response observer never
// reaches a destroyed service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../runtime/RuntimeTestSupport.h"
#include "../runtime/SessionTestSupport.h"
#include "api/DeviceApiNX.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkManagers.h"

using json = nlohmann::json;

namespace {

const std::string kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

class DeviceApiRuntimeTest : public ::testing::Test {
protected:
    void TearDown() override { host.stop("test"); }

    rttest::SessionScope session;
    rttest::FakeFactory factory;
    KorvSetRuntimeHost host{factory.factory()};
    LazyNetworkManagers managers{host};
    LazyDeviceController device{host};
};

TEST_F(DeviceApiRuntimeTest, WithoutARunningRig) {
    DeviceApiNX api{device, nullptr, &managers, nullptr};
    api.setRuntimeScope([this] { return host.acquireScope(); });
    EXPECT_EQ(api.alertReadings("", kId, {"device.warning", "sensor.value:0"}), json::array());
    org::openapitools::server::model::UpdateDmxStartAddressRequest request;
    request.setDmxStartAddress(1);
    EXPECT_THROW(api.deviceDeviceIdDmxStartAddressPost(kId, request), KorvSetRuntimeUnavailableError);
    EXPECT_THROW(api.deviceDeviceIdRdmFtcFilesGet(kId), KorvSetRuntimeUnavailableError);
    EXPECT_THROW(api.deviceDeviceIdDetailsGet(kId), KorvSetRuntimeUnavailableError);
    EXPECT_EQ(api.deviceDeviceIdRdmFtcCancelPost(kId), json({{"cancelRequested", false}}));
}

TEST_F(DeviceApiRuntimeTest, ObserverOutlivesNoService) {
    {
        DeviceApiNX api{device, nullptr, &managers, nullptr};
    }
    // The facade kept the registration and hands it to the runtime that starts now.
    host.ensureStarted();
    managers.applyCallbacksIfReady();
    const auto record = factory.last();
    ASSERT_TRUE(record);
    const auto callbacks = record->managers->rdmCallbacksCopy();
    ASSERT_FALSE(callbacks.empty());
    std::array<uint8_t, rdm::kMaxMessageSize> message{};
    message[2] = 24;
    message[20] = 0x21;
    message[21] = 0x12;  // an FTC PID: the destroyed service would queue it
    message[22] = 0x04;
    RdmResponseDetails details;
    details.packet = RdmPacketMembers::over(message.data());
    for (auto& callback : callbacks) callback(details);  // reaches no destroyed service
}

} // namespace
