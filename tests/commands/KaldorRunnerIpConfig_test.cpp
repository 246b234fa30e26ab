/*
 * Checks which verdict, callbacks and in-flight marks follow from the answer to an IP write, and
 * which updates are refused before anything is sent. The first test posts one accepted update per
 * table row and then answers /save_info with that row's result. The second sends unusable static
 * addresses, followed by a DHCP switch that must get through.
 */
#include "KaldorRunnerTestSupport.h"

namespace {

using namespace kaldorrunnertest;

TEST_F(KaldorRunnerTest, IpConfigurationVerdictsAndInFlightMark) {
    info.ipConfig = kaldor::IpConfig{"192.168.1.20", "255.255.255.0", "", false};
    struct Case {
        HttpResult result;
        std::optional<bool> takenOver;  // what onIpConfigHttpFailure answers (none: not installed)
        std::optional<CommandCheckStatus> status;  // none: no verdict from the runner
        const char* message;
        int ipChanged;
    };
    // The taken-over row stands last because its command stays open without a verdict, and a
    // further write to the same gateway would have to wait for it to time out.
    const Case cases[] = {
        {HttpResult::Success, std::nullopt, CommandCheckStatus::Success, "Update successful", 1},
        {HttpResult::Unreachable, std::nullopt, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification could not be completed because the device was temporarily unreachable", 1},
        {HttpResult::Timeout, std::nullopt, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification timed out while the device was applying changes", 1},
        {HttpResult::AuthenticationRequired, std::nullopt, CommandCheckStatus::Failure,
         "IP configuration update failed: Authentication required", 0},
        {HttpResult::GatewayError, false, CommandCheckStatus::Failure,
         "IP configuration update failed: Device internal error", 0},
        {HttpResult::GatewayError, true, std::nullopt, "", 0},
    };
    for (const Case& c : cases) {
        int ipChanged = 0;
        int failures = 0;
        KaldorCallbacks callbacks;
        callbacks.onIpChanged = [&](const std::string& id, const std::string& oldIp, const std::string& newIp,
                                    UnifiedDevice* device) {
            ++ipChanged;
            EXPECT_EQ(id, resolved.deviceId);
            EXPECT_EQ(oldIp, "127.0.0.1");
            EXPECT_EQ(newIp, "192.168.1.21");
            EXPECT_EQ(device, resolved.unifiedDevice);
        };
        // Without a value the handler stays an empty function, which tests the runner with no
        // fallback installed.
        if (c.takenOver) {
            callbacks.onIpConfigHttpFailure = [&, answer = *c.takenOver](const std::string&, const IpUpdate&,
                                                                        HttpResult) {
                ++failures;
                return answer;
            };
        }
        runner.setCallbacks(callbacks);
        gatewayAdapter.calls.clear();
        const size_t verdictsBefore = observer.completed.size();
        IpUpdate update;
        update.setIpAddress("192.168.1.21");
        requestIdOf(runner.setIpConfig(resolved, update));
        EXPECT_EQ(gatewayAdapter.calls, std::vector<std::string>{"inflight:127.0.0.1:1"});
        answer("/save_info", c.result);
        // Exactly one release per write, even when another transport takes the command over; a
        // mark left behind would show up as a missing second call.
        ASSERT_EQ(gatewayAdapter.calls.size(), 2u) << c.message;
        EXPECT_EQ(gatewayAdapter.calls.back(), "inflight:127.0.0.1:0") << c.message;
        EXPECT_EQ(ipChanged, c.ipChanged) << c.message;
        // The handler is asked once whether it returns true or false; only its answer decides if
        // the runner still reports the failure.
        EXPECT_EQ(failures, c.takenOver ? 1 : 0);
        if (c.status) {
            ASSERT_EQ(observer.completed.size(), verdictsBefore + 1) << c.message;
            EXPECT_EQ(lastVerdict().status, *c.status);
            EXPECT_EQ(lastVerdict().message, c.message);
            // An unreachable or timed-out write counts as a move too, so the requested address is
            // reported as the actual one although nothing confirmed it.
            if (c.ipChanged) {
                EXPECT_EQ(json(lastVerdict().actual), json("192.168.1.21"));
            }
        } else {
            EXPECT_EQ(observer.completed.size(), verdictsBefore);  // left to the time-out
        }
    }
}

TEST_F(KaldorRunnerTest, UnusableStaticAddressesAreRefused) {
    info.ipConfig = kaldor::IpConfig{"192.168.1.20", "255.255.255.0", "192.168.1.1", false};
    struct Case {
        const char* ip;
        const char* mask;
        const char* gateway;
    };
    // In order: the unspecified address, a multicast address, a mask whose one bits are not
    // contiguous, a gateway outside the subnet, and text that does not parse.
    const Case cases[] = {
        {"0.0.0.0", nullptr, nullptr},
        {"224.0.0.1", nullptr, nullptr},
        {nullptr, "255.0.255.0", nullptr},
        {nullptr, nullptr, "10.0.0.1"},
        {"not an address", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        IpUpdate update;
        // A null entry leaves the member unset, so each row spoils a single value.
        if (c.ip) update.setIpAddress(c.ip);
        if (c.mask) update.setSubnetMask(c.mask);
        if (c.gateway) update.setGateway(c.gateway);
        const auto result = runner.setIpConfig(resolved, update);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter);
    }
    IpUpdate dhcp;  // a switch to DHCP needs no address
    dhcp.setIsDhcp(true);
    // The same address is refused in the table above; here the DHCP flag makes it irrelevant.
    dhcp.setIpAddress("0.0.0.0");
    EXPECT_TRUE(runner.setIpConfig(resolved, dhcp).has_value());
    // The one post belongs to the DHCP switch, which also proves that none of the five refused
    // updates reached the wire.
    EXPECT_EQ(wire.count("/save_info"), 1u);
}

}  // namespace
