// The gateway manager on the production client against tests/tools/gateway-recorder.py on 127.0.0.1: a
// gateway that serves its interface only under "/web-api" settles that base path on its first index read
// and is read there afterwards; one that does not answer at all keeps the empty base path and is
// disconnected.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "GatewayRecorder.h"
#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "support/Eventually.h"

namespace kaldor {
namespace {

using namespace std::chrono_literals;

const std::string kRecorderFixtures = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures";

class KaldorManagerRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = getHttpClientFactory();
        setHttpClientFactory(&createKaldorHttpClient);
        manager.setRequestTimeout(5000ms);
    }
    void TearDown() override { setHttpClientFactory(previous_); }
    // Ticks until `condition` holds (far from the exchanges' deadlines).
    bool tickUntil(const std::function<bool()>& condition) {
        return korvtest::eventually([&] {
            manager.tick();
            return condition();
        }, 30s);
    }

    KaldorManager manager;

private:
    HttpClientFactory previous_ = nullptr;
};

TEST_F(KaldorManagerRecorderTest, AnInterfaceUnderWebApiSettlesThatBasePath) {
    kaldor_test::TempDir dir;
    kaldor_test::GatewayRecorder recorder(dir.path(), kRecorderFixtures, "/web-api");
    const std::uint16_t port = recorder.waitForPort();
    ASSERT_NE(port, 0) << kaldor_test::readFile(dir.path() + "/recorder.out");
    const auto device = manager.addDevice("127.0.0.1", port, "");
    ASSERT_TRUE(device);
    ASSERT_TRUE(tickUntil([&] { return device->basePathSettled() && !manager.isRequestInFlight("127.0.0.1"); }));
    EXPECT_EQ(device->basePath(), "/web-api");
    KaldorDeviceInfo& info = *manager.findMutableDeviceInfo("127.0.0.1");
    EXPECT_EQ(info.state, 1);

    manager.requestEndpoints("127.0.0.1", {KaldorEndpoint::settings}, EndpointDemandPriority::normal);
    ASSERT_TRUE(tickUntil([&] { return info.settings.has_value(); }));
    EXPECT_EQ(info.settings->deviceName, "FOH Rack A");
    std::vector<std::string> paths;
    for (const std::string& line : recorder.lines()) {
        const auto at = line.find("\"path\": \"");
        if (at != std::string::npos) paths.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    // (A slow machine may see the next index read as well.)
    ASSERT_GE(paths.size(), 3u);
    paths.resize(3);
    EXPECT_EQ(paths, (std::vector<std::string>{"/index.json", "/web-api/index.json", "/web-api/Setting.json"}));
}

TEST_F(KaldorManagerRecorderTest, AGatewayThatDoesNotAnswerKeepsTheEmptyBasePath) {
    // A loopback port with nothing behind it.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const auto device = manager.addDevice("127.0.0.1", ntohs(address.sin_port), "");
    ASSERT_TRUE(tickUntil([&] { return device->basePathSettled() && !manager.isRequestInFlight("127.0.0.1"); }));
    EXPECT_EQ(device->basePath(), "");
    EXPECT_EQ(manager.findMutableDeviceInfo("127.0.0.1")->state, 2);
}

}  // namespace
}  // namespace kaldor
