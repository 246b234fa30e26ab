// The demo's gateway HTTP client: requests reach the simulated gateway of the venue in process, under the
// gateway client contract (completions and progress only from processPendingCallbacks, form posts
// URL-encoded, only Success with a body), and multipart uploads go through spool files that never stay.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo/DemoKaldorHttpClient.h"
#include "demo/DemoRuntime.h"
#include "kaldor/IHttpClient.h"
#include "simulator/ResponderApp.h"
#include "support/Eventually.h"

using kaldor::HttpResult;
using ks::demo::DemoRuntime;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Exercises the demo's HTTP client against a simulated gateway running in the same process. The
// fixture starts a runtime, installs the router over it and creates a client; requests then pass
// from the client through the router to the device's page handler. Results wait in the client
// until processPendingCallbacks is called, so each test makes its request, runs that call and only
// then checks the reply. The router is shared by all clients in the process and refers to the
// runtime, so it must be cleared before the runtime goes away.
constexpr const char* kRouterGateway = "10.42.0.11";

// One gateway without Art-Net ports, since these tests touch only its pages. The enabled Kaldor
// protocol is what gives it pages to answer with.
json routerGatewayScene() {
    json gateway = {
        {"id", "router-gateway"},
        {"ip", kRouterGateway},
        {"mac", "0a:4b:56:00:00:11"},
        {"responderConfig",
         {{"device",
           {{"rdm", {{"uid", {{"manufacturer", 0x7FF0}, {"device_id", 0x1100}, {"mode", "absolute"}}}}},
            {"artnet", {{"ports", json::array()}}},
            {"kaldor",
             {{"device_id", 1},
              {"device_name", "Router Node"},
              {"device_type", "Kaldor Gateway 4"},
              {"firmware_version", "3.2.0"},
              {"web_version", "1.8.4"}}}}},
          {"protocols", {{"kaldor", {{"enabled", true}}}}}}}};
    return json{{"version", 2},
                {"id", "router"},
                {"network",
                 {{"serverIp", "10.42.0.1"},
                  {"mask", "255.255.255.0"},
                  {"conditions", {{"latencyMs", 0}, {"jitterMs", 0}, {"lossRatio", 0}}}}},
                {"devices", json::array({gateway})},
                {"dmxGenerators", json::array()}};
}

struct RouterReply {
    // No test expects InvalidResponse, so a completion that never ran cannot pass for a real
    // result.
    HttpResult result = HttpResult::InvalidResponse;
    std::string body;
    bool delivered = false;
};

// The returned callback keeps a reference to `reply`, so the reply has to stay in scope until
// processPendingCallbacks has delivered it.
kaldor::IHttpClient::TextCompletion into(RouterReply& reply) {
    return [&reply](HttpResult result, const std::string& body) {
        reply.result = result;
        reply.body = body;
        reply.delivered = true;
    };
}

// One venue with a single Kaldor gateway, the router installed over a temporary root.
class DemoRouter : public ::testing::Test {
protected:
    // The fleet runs before the router is installed, so the first request a test makes already
    // finds a device.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korv-router-XXXXXX").string();
        root = mkdtemp(pattern.data());
        runtime = std::make_unique<DemoRuntime>(routerGatewayScene(), root);
        runtime->startFleet();
        ks::demo::installDemoKaldorRouter(*runtime, root);
        client = ks::demo::createDemoKaldorHttpClient();
    }
    // Runs in the reverse order of SetUp. The router is cleared while the runtime it was given
    // still exists, and the directory goes last, when nothing uses it any more. Clearing is
    // harmless if a test has already done it.
    void TearDown() override {
        client.reset();
        ks::demo::clearDemoKaldorRouter();
        runtime.reset();
        fs::remove_all(root);
    }
    // Makes one request and one delivery pass. That pass also delivers whatever was queued on the
    // same client earlier.
    RouterReply getNow(const std::string& url) {
        RouterReply reply;
        client->get(url, into(reply), "");
        client->processPendingCallbacks();
        return reply;
    }
    fs::path spoolDirectory() const { return root / "uploads" / "kaldor" / "demo-router"; }
    // A spool directory that was never created counts as empty.
    bool spoolEmpty() const { return !fs::exists(spoolDirectory()) || fs::is_empty(spoolDirectory()); }

    fs::path root;
    std::unique_ptr<DemoRuntime> runtime;
    std::unique_ptr<kaldor::IHttpClient> client;
};

TEST_F(DemoRouter, UrlsReachTheGatewayOfTheirHost) {
    struct Case {
        std::string url;
        HttpResult result;
        bool hasBody;
    };
    // The scheme and port may be left out. A host name is not resolved, and an address without a
    // device, or a path that is no page, ends as Unreachable with no body.
    const std::vector<Case> cases = {
        {"http://10.42.0.11:80/IP.json", HttpResult::Success, true},
        {"10.42.0.11/Status.json", HttpResult::Success, true},
        {"http://10.42.0.11/Setting.json?x=1", HttpResult::Unreachable, false},  // the page takes no query
        {"http://10.42.0.11", HttpResult::Unreachable, false},                 // "/" is no page
        {"http://10.42.0.12/IP.json", HttpResult::Unreachable, false},          // no device there
        {"http://gateway.local/IP.json", HttpResult::Unreachable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const RouterReply reply = getNow(c.url);
        ASSERT_TRUE(reply.delivered);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(!reply.body.empty(), c.hasBody);
    }
    const RouterReply ip = getNow("http://10.42.0.11/IP.json");
    EXPECT_NE(ip.body.find("10.42.0.11"), std::string::npos) << ip.body;
    // A refused request (an upload that is no multipart form): the status, no body.
    RouterReply refused;
    // post() sends a URL-encoded form, which the upload page does not accept.
    client->post("http://10.42.0.11/upload.cgi", {{"a", "1"}}, into(refused), "");
    client->processPendingCallbacks();
    EXPECT_EQ(refused.result, HttpResult::GatewayError);
    EXPECT_TRUE(refused.body.empty());
}

// A request only queues its completion, and a delivery pass takes what was queued before it began.
// This is why "third", requested inside the second completion, waits for the next pass.
TEST_F(DemoRouter, CompletionsOnlyFromProcessPendingCallbacksInOrder) {
    std::vector<std::string> order;
    client->get("http://10.42.0.11/IP.json", [&](HttpResult, const std::string&) { order.push_back("first"); }, "");
    client->get("http://10.42.0.99/IP.json", [&](HttpResult result, const std::string&) {
        order.push_back("second");
        EXPECT_EQ(result, HttpResult::Unreachable);
        // Made from inside a completion: delivered by the next call, not this one.
        client->get("http://10.42.0.11/IP.json", [&](HttpResult, const std::string&) { order.push_back("third"); }, "");
    }, "");
    client->get("http://10.42.0.11/IP.json", {}, "");  // an empty completion is allowed
    // All three exchanges have been requested by now, yet no callback has run inside get().
    EXPECT_TRUE(order.empty());
    client->processPendingCallbacks();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    client->processPendingCallbacks();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));

    // Every exchange has finished when it is requested: a cancel keeps its answer, delivered as usual.
    RouterReply before, after;
    client->get("http://10.42.0.11/IP.json", into(before), "");
    // The first reply is still queued at this point. cancelAll neither drops it nor turns it into
    // an error, and it does not block later requests.
    client->cancelAll();
    client->get("http://10.42.0.11/IP.json", into(after), "");
    client->processPendingCallbacks();
    EXPECT_TRUE(before.delivered);
    EXPECT_EQ(before.result, HttpResult::Success);
    EXPECT_TRUE(after.delivered);

    // A timeout of 0 completes Timeout without asking the device; the same client routes again after.
    client->setTimeout(0);
    const RouterReply timedOut = getNow("http://10.42.0.11/IP.json");
    EXPECT_EQ(timedOut.result, HttpResult::Timeout);
    EXPECT_TRUE(timedOut.body.empty());
    client->setTimeout(5000);
    EXPECT_EQ(getNow("http://10.42.0.11/IP.json").result, HttpResult::Success);
}

TEST_F(DemoRouter, FormPostsAreEncodedSoThatNamesComeBackUnchanged) {
    // The names contain characters with a meaning of their own in a form body (&, +, %, = and the
    // space) and one outside ASCII. A missing encoding step would split or alter them.
    for (const std::string name : {"Stage & Fly + Left", "50% = half", "Ümlaut Node"}) {
        SCOPED_TRACE(name);
        RouterReply saved;
        client->post("http://10.42.0.11/save_setting", {{"DeviceName", name}}, into(saved), "");
        client->processPendingCallbacks();
        ASSERT_EQ(saved.result, HttpResult::Success);
        const json settings = json::parse(getNow("http://10.42.0.11/Setting.json").body, nullptr, false);
        ASSERT_FALSE(settings.is_discarded());
        // Both sides are serialised by the same library, so escaping cannot cause a difference.
        // The quotes in the searched text make it match a whole string value and not merely the
        // start of a longer one.
        EXPECT_NE(settings.dump().find(json(name).dump()), std::string::npos) << settings.dump();
    }
}

TEST_F(DemoRouter, UploadsReachTheHandlerThroughSpoolFilesThatDoNotStay) {
    // The literal is split after \x7f because the E would otherwise be read as another hex digit.
    // The content includes line breaks, dashes and non-ASCII bytes, so a parser that takes them
    // for a boundary delivers a different size.
    const std::string firmware = "\x7f" "ELF demo image\r\n--not-a-boundary\r\n" + std::string(5000, '\xA5');
    const fs::path image = root / "image.bin";
    // The temporary stream closes at the end of this statement, so the image is complete before
    // the upload reads it.
    std::ofstream(image, std::ios::binary) << firmware;
    // One part is read from a file and the other comes from memory, which covers both sources in a
    // single form.
    std::vector<kaldor::IHttpClient::MultipartPart> parts(2);
    parts[0].name = "webUpgradeFile";
    parts[0].filename = "fw.bin";
    parts[0].contentType = "application/octet-stream";
    parts[0].filePath = image.string();
    parts[1].name = "uploadfile";
    const std::string button = "Start Upgrade";
    parts[1].data.assign(button.begin(), button.end());
    std::vector<std::string> events;
    client->uploadMultipart(
        "http://10.42.0.11/upload.cgi", parts,
        [&](uint64_t done, uint64_t total) { events.push_back("progress " + std::to_string(done == total && total > 0)); },
        [&](HttpResult, const std::string&) { events.push_back("done"); },
        "");
    EXPECT_TRUE(events.empty());
    // The exchange has already finished inside uploadMultipart, so its spool files are gone
    // although no callback has run yet.
    EXPECT_TRUE(spoolEmpty());
    client->processPendingCallbacks();
    // (The device's own outcome depends on its update scripts; what matters here is what it received.)
    EXPECT_EQ(events, (std::vector<std::string>{"progress 1", "done"}));
    runtime->withResponderForHost(kRouterGateway, [&](ResponderApp* device) {
        ASSERT_NE(device, nullptr);
        const auto status = device->kaldorUploadStatus();
        // Only the file's own bytes count here, not the boundaries and headers of the form around
        // them.
        EXPECT_EQ(status.sizeBytes, firmware.size()) << status.message;
        EXPECT_EQ(status.sourceIp, ks::demo::kDemoRouterRequester);
        EXPECT_EQ(status.fileName, "fw.bin");
    });

    // A file part that cannot be read: GatewayError, and no cut image reaches the device.
    parts[0].filePath = (root / "missing.bin").string();
    // The new name makes a second upload recognisable: if any of it had reached the device, the
    // status below would no longer say "fw.bin".
    parts[0].filename = "cut.bin";
    RouterReply unreadable;
    client->uploadMultipart("http://10.42.0.11/upload.cgi", parts, {}, into(unreadable), "");
    client->processPendingCallbacks();
    EXPECT_EQ(unreadable.result, HttpResult::GatewayError);
    runtime->withResponderForHost(kRouterGateway, [&](ResponderApp* device) {
        EXPECT_EQ(device->kaldorUploadStatus().fileName, "fw.bin");
    });

    // A spool directory that cannot be made (a file in its place): GatewayError through the queue.
    fs::create_directories(root / "uploads" / "kaldor");
    std::ofstream(spoolDirectory()) << "in the way";
    RouterReply unspooled;
    client->uploadFile("http://10.42.0.11/upload.cgi", "webUpgradeFile", "fw.bin", {1, 2, 3}, {}, into(unspooled), "");
    // A failure before anything is sent still goes through the queue and is not reported from
    // inside uploadFile.
    EXPECT_FALSE(unspooled.delivered);
    client->processPendingCallbacks();
    EXPECT_EQ(unspooled.result, HttpResult::GatewayError);
    // is_empty on a regular file looks at its size, so spoolEmpty would be false while the
    // blocking file remained.
    fs::remove(spoolDirectory());
    EXPECT_TRUE(spoolEmpty());
}

TEST_F(DemoRouter, InstalledOnceAndClearedRequestsGoNowhere) {
    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                ks::demo::installDemoKaldorRouter(*runtime, root / "other");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Demo KALDOR router already installed");
                throw;
            }
        },
        std::runtime_error);
    // The refused second install leaves the first router in place and working.
    EXPECT_EQ(getNow("http://10.42.0.11/IP.json").result, HttpResult::Success);
    ks::demo::clearDemoKaldorRouter();
    // A second clear does nothing, which TearDown relies on after tests that clear the router
    // themselves.
    ks::demo::clearDemoKaldorRouter();
    // The client dates from before the clear, so it has to look up the router for each request.
    // The same client works again after the reinstall below.
    EXPECT_EQ(getNow("http://10.42.0.11/IP.json").result, HttpResult::Unreachable);
    ks::demo::installDemoKaldorRouter(*runtime, root);
    EXPECT_EQ(getNow("http://10.42.0.11/IP.json").result, HttpResult::Success);
}

// Under the sanitizers: requests from several threads while a reset stops and restarts the fleet.
TEST_F(DemoRouter, RequestsDuringAResetNeverReachAFreedDevice) {
    // Shared by the calling threads and set by the test thread, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            // Each thread uses a client of its own, so its callback queue is not shared and only
            // the router and the runtime are contended.
            auto own = ks::demo::createDemoKaldorHttpClient();
            while (!stop.load()) {
                own->get("http://10.42.0.11/Status.json", {}, "");
                // Empty progress and completion callbacks are passed because results vary while
                // the fleet is down; the test checks only the state after the resets.
                own->uploadFile("http://10.42.0.11/upload.cgi", "webUpgradeFile", "fw.bin", {1, 2, 3}, {}, {}, "");
                own->processPendingCallbacks();
            }
        });
    }
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(runtime->beginReset());
        // Each reset has to finish before the next begins, while the callers keep sending
        // throughout.
        ASSERT_TRUE(korvtest::eventually([&] { return runtime->state() == DemoRuntime::State::running; }, std::chrono::seconds(60)));
    }
    stop = true;
    // The threads hold references to `stop` and other locals, so they must all have ended before
    // the test returns.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(getNow("http://10.42.0.11/IP.json").result, HttpResult::Success);
    // Uploads were under way while the fleet went down and came back, and none of them may leave a
    // spool file behind.
    EXPECT_TRUE(spoolEmpty());
}

}  // namespace
