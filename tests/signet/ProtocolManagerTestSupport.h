#pragma once
// What the protocol manager tests share: the addresses they see and the base fixture.
#include "signet/manager/ProtocolManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ManagerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "support/Eventually.h"
#include "net/NXSocketManager.h"
#include "signet/Dispatcher.h"
#include "signet/Payloads.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Uri.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;

const IPv4 PM_NODE_ADDRESS = IPv4::fromOctets(10, 0, 0, 2);
const IPv4 PM_POLL_GROUP = IPv4::fromOctets(239, 254, 255, 252);
const IPv4 PM_MANAGER_GROUP = IPv4::fromOctets(239, 254, 255, 251);

// A protocol manager over the server's dispatcher on a recording socket, on a manual clock.
class ProtocolManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm.setManagerConfig(manager_config());
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        pm.setKeySets(std::move(sets));
    }
    void tickFor(std::chrono::milliseconds duration) {
        const auto end = time.getMonotonicTimeInMicroseconds() + duration.count() * 1000;
        while (time.getMonotonicTimeInMicroseconds() < end) {
            time.advance(10ms);
            pm.tick();
        }
    }
    // Sent datagrams to `group` with this CoAP message id.
    std::vector<ParsedPacket> sentWithId(IPv4 group, std::uint16_t messageId) {
        std::vector<ParsedPacket> out;
        for (const auto& s : socket.sentTo(group)) {
            const auto parsed = parse_packet(s.data);
            if (parsed && parsed->messageId == messageId) out.push_back(*parsed);
        }
        return out;
    }

    NXManualSystemTime time{0, 1'000'000};
    FakeSocket socket;
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};
    NodePacketMaker node;
};
}  // namespace
}  // namespace signet::test
