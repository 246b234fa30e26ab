// One device shared by threads, as the manager, the command runner and request threads share it: setters
// and requests from one thread while another drains completions. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/KaldorDevice.h"
#include "support/Eventually.h"

using namespace kaldor;
using namespace kaldor_test;

TEST(KaldorDeviceThreads, SettersAndRequestsFromOneThreadWhileAnotherDrains) {
    // The factory is global to the process, so the one found here is put back at the end.
    const HttpClientFactory previous = getHttpClientFactory();
    setHttpClientFactory(&createKaldorHttpClient);
    {
        TestHttpServer server(respond(200, R"({"IdentifyStatus":2})"));
        KaldorDevice device("127.0.0.1", server.port(), "");
        std::atomic<int> alive{0};
        std::atomic<int> answered{0};
        constexpr int kRequests = 40;
        // The callback is replaced and the id, address and timeout are set on each pass while
        // earlier requests may still be running, which is the overlap under test.
        std::thread requester([&] {
            for (int i = 0; i < kRequests; ++i) {
                device.setHttpSuccessCallback([&alive] { ++alive; });
                device.setRequestId("pass-" + std::to_string(i));
                device.setIpAddress("127.0.0.1");
                device.setTimeout(5000 + static_cast<std::uint32_t>(i));
                device.getIdentify([&](HttpResult r, const IdentifyState& s) {
                    EXPECT_EQ(r, HttpResult::Success);
                    EXPECT_EQ(s.status, 2);
                    ++answered;
                });
            }
        });
        // The answers are delivered by processPendingCallbacks() on this thread, so the loop must
        // keep calling it until 40 have come or 30 s are over.
        const bool done = korvtest::eventually([&] {
            device.processPendingCallbacks();
            return answered.load() == kRequests;
        }, std::chrono::milliseconds(30000));
        // Joined before the last checks, so no setter can still run when timeout() is read.
        requester.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(alive.load(), kRequests);
        // The last pass has i = 39, hence 5000 + 39 = 5039.
        EXPECT_EQ(device.timeout(), 5000u + kRequests - 1);
    }
    setHttpClientFactory(previous);
}
