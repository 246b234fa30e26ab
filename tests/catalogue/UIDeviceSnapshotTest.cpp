/*
 * Pins two properties of the snapshot type: a default-constructed one carries no data, and moving
 * gateway data into one clears the source object.
 */
#include <gtest/gtest.h>

#include "catalogue/UIDeviceSnapshot.h"

TEST(UIDeviceSnapshot, DefaultIsEmpty) {
    const UIDeviceSnapshot s;
    EXPECT_TRUE(s.stableId.empty());
    EXPECT_TRUE(s.protocols.empty());
    // Any one flag being set fails this line, and the failure does not tell which.
    EXPECT_FALSE(s.limitedRdm || s.problematic || s.sharesParentIp);
    EXPECT_FALSE(s.kaldor);
    EXPECT_FALSE(s.rdm.rdmUid);
    EXPECT_FALSE(s.signet.productDetails);
    EXPECT_EQ(s.ipv4.value, 0u);
    EXPECT_EQ(s.networkLink, nullptr);
}

TEST(UIDeviceSnapshot, MovingGatewayDataEmptiesTheSource) {
    KaldorDeviceData data;
    data.firmwareVersion = "2.1";
    data.httpPort = 80;
    org::openapitools::server::model::KaldorDeviceSettings settings;
    settings.setDeviceName("Gate");
    data.info.setSettings(settings);
    UIDeviceSnapshot snapshot;
    snapshot.kaldor = std::move(data);
    // A moved-from std::optional still holds a value, so a memberwise move of such fields would
    // not pass these three checks.
    EXPECT_FALSE(data.firmwareVersion);
    EXPECT_FALSE(data.info.settingsIsSet());
    EXPECT_FALSE(data.httpPort);
    // Must be fatal, because the lines below dereference kaldor.
    ASSERT_TRUE(snapshot.kaldor);
    EXPECT_EQ(snapshot.kaldor->firmwareVersion, "2.1");
    EXPECT_EQ(snapshot.kaldor->info.getSettings().getDeviceName(), "Gate");
}
