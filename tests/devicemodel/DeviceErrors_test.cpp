#include "devicemodel/DeviceErrors.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceErrors, FixedMessagesAndUnknownKinds) {
    EXPECT_EQ(getErrorMessage(DeviceError{DeviceError::DeviceNotFound}), "Device not found");
    EXPECT_EQ(getErrorMessage(DeviceError{DeviceError::UpdateInProgress}),
              "Device communication is paused for a firmware update");
    EXPECT_EQ(getErrorMessage(DeviceError{DeviceError::Kind(8)}), "Unknown device error");
    EXPECT_EQ(getErrorMessage(ArtNetError{ArtNetError::StateUnchanged}), "State did not change after multiple polls");
    EXPECT_EQ(getErrorMessage(ArtNetError{ArtNetError::Kind(3)}), "Unknown Art-Net error");
    EXPECT_EQ(getErrorMessage(RdmError{RdmError::Timeout}), "RDM request timed out");
    EXPECT_EQ(getErrorMessage(RdmError{RdmError::Kind(5)}), "Unknown RDM error");
    EXPECT_EQ(getErrorMessage(LlrpError{LlrpError::SendFailed}), "Failed to send LLRP command");
    EXPECT_EQ(getErrorMessage(LlrpError{LlrpError::Kind(0xFFFFFFFF)}), "Unknown LLRP error");

    const CommandError error = RdmError{RdmError::Rejected};
    EXPECT_EQ(error.index(), 2u);
    EXPECT_EQ(getErrorMessage(error), "Device rejected command");
    static_assert(sizeof(DeviceError) == 4 && sizeof(LlrpError) == 4);
    EXPECT_EQ((PartialSuccess{"req-1", 0}), (PartialSuccess{"req-1", 0}));
}

}  // namespace
