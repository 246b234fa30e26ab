/*
 * Tests of the webhook sender, from its pure helpers up to real HTTP, HTTPS and DNS traffic
 * between two network namespaces. The first three tests need no peer: they compare signatures with
 * the openssl program, check how a request target is rewritten, and make sends that must be
 * refused before any connection. The others share a fixture that starts receiver and DNS tools,
 * sends from one namespace to the other, and then reads the tools' logs to see what really
 * arrived. A send is therefore judged twice, by the result it returns and by the requests logged
 * on the far side. The logs grow during a test, so the order of the sends matters wherever counts
 * or indexes are checked.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeliveryTestSupport.h"
#include "alerts/WebhookMessage.h"
#include "alerts/WebhookSend.h"
#include "net/testbed/NetTestbed.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"
#include "support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ks::alerts::WebhookDestination;
using ks::alerts::WebhookResult;
using ks::alerts::sendWebhook;
using Clock = std::chrono::steady_clock;

// Milliseconds. The tail of 999 shows that the seconds are cut off and not rounded: 1714566601999
// / 1000 gives 1714566601, while rounding would give 1714566602 and fail the header check.
constexpr std::int64_t kSendNow = 1714566601999;  // carries the timestamp 1714566601

// The payload shared by the sends. The rule name holds a multi-byte UTF-8 character, so a
// signature or body that gets re-encoded on the way would no longer match. None of its strings
// holds a single quote, which the shell command in the signature check relies on.
json sendPayload(const std::string& deliveryId = "ev-1_hook") {
    return {{"version", 1},
            {"deliveryId", deliveryId},
            {"event", "opened"},
            {"rig", {{"id", "rig-1"}, {"name", "Main"}}},
            {"incident", {{"severity", "critical"}, {"ruleName", "Hot \xe2\x80\x94 @here"}, {"affectedTargets", {"a"}}}}};
}

// Builds a destination that is complete for its format, so a test changes only the field it is
// about. The insecure consent follows the URL; tests of a missing consent switch it off
// afterwards.
WebhookDestination sendDestination(const std::string& url, const std::string& format = "generic",
                                   const std::string& auth = "none", const std::string& secret = "") {
    WebhookDestination destination;
    destination.id = "hook";
    destination.name = "Ops";
    destination.url = url;
    destination.auth = auth;
    destination.secret = secret;
    destination.enabled = true;
    destination.allowInsecure = url.starts_with("http:");
    destination.format = format;
    // These three formats carry one more field each; for the others the fields keep their
    // defaults.
    if (format == "ntfy")
        destination.topic = "alerts";
    if (format == "pushover")
        destination.recipient = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";
    if (format == "zabbix")
        destination.zabbixItemId = "12345";
    return destination;
}

// A TCP listener on 127.0.0.1 that must never see a connection.
class LoopbackTrap {
public:
    LoopbackTrap() {
        // Non-blocking, so that the accept in connected() returns at once when nobody has come,
        // instead of hanging the test.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname
        // then reads back which port it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackTrap() { ::close(fd_); }
    int port() const { return port_; }
    // The kernel completes connections into the listen queue without an accept, so one made at any
    // time since the constructor is still found here. Each call takes one connection off the
    // queue, so ask once, after the last send.
    bool connected() const {
        const int accepted = ::accept(fd_, nullptr, nullptr);
        if (accepted >= 0)
            ::close(accepted);
        return accepted >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The signed text is timestamp, dot, body. The size is 7 characters for "sha256=" plus 64 hex
// digits, 71 in all.
TEST(WebhookSigning, MatchesOpensslAndItsForm) {
    const std::string body = R"({"a":"caf\u00e9","b":1})";
    const std::string signature = ks::alerts::webhookSignature("s3cr3t", "1714566601", body);
    ASSERT_EQ(signature.size(), 71u);
    // printf '%s' adds no newline and leaves the backslash in the body alone, so openssl hashes
    // exactly the signed bytes. With -r the digest comes first on the line, where cut picks it up.
    const std::string digest = korvtest::shellOutput(
        "printf '%s' '1714566601." + body + "' | openssl dgst -sha256 -hmac s3cr3t -r | cut -d' ' -f1");
    EXPECT_EQ(signature, "sha256=" + digest.substr(0, 64));
    // One second later gives another signature, so the timestamp is covered and not only the body.
    EXPECT_NE(ks::alerts::webhookSignature("s3cr3t", "1714566602", body), signature);
    EXPECT_EQ(ks::alerts::webhookSignature("", "0", "").substr(0, 7), "sha256=");
}

// The wait parameter is set to true wherever it occurs, in place, and is appended with ? or & when
// absent. The name must match whole: "await=1" stays and gets "&wait=true" behind it.
TEST(WebhookSigning, DiscordWaitsForTheMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"/api/webhooks/1/t", "/api/webhooks/1/t?wait=true"},
        {"/api/webhooks/1/t?thread_id=5", "/api/webhooks/1/t?thread_id=5&wait=true"},
        {"/h?wait=false", "/h?wait=true"},
        {"/h?wait=false&x=1&wait=0", "/h?wait=true&x=1&wait=true"},
        {"/h?await=1", "/h?await=1&wait=true"},
        {"/h?x=1&wait=", "/h?x=1&wait=true"},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(ks::alerts::discordTarget(target), expected) << target;
}

TEST(WebhookSending, RefusalsReachNothing) {
    LoopbackTrap trap;
    const std::string port = ":" + std::to_string(trap.port());
    // Several spellings of loopback: 127.1 is the short form, 2130706433 is 127 * 2^24 + 1, 0177
    // and 0x7f are 127 in octal and hex, and ::ffff:7f00:1 is the IPv4-mapped form. The rest are
    // the unspecified and link-local addresses and an IPv6 one from the private range. A check of
    // the text alone would miss some of them.
    for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "0177.0.0.1", "0x7f.1", "[::ffff:7f00:1]",
                                   "[::1]", "0.0.0.0", "169.254.169.254", "[fd00:ec2::254]"}) {
        const WebhookResult result = sendWebhook(sendDestination("http://" + host + port + "/in"), sendPayload(), kSendNow);
        EXPECT_EQ(result.status, 0) << host;
        // Status 0 alone could also be a failed connect; blocked tells that the send was refused
        // by rule.
        EXPECT_TRUE(result.blocked) << host;
    }
    // The address itself is not what is refused here: the fixture sends to another 10.x address
    // with consent and succeeds. Only the missing consent for plain HTTP blocks this one.
    WebhookDestination plain = sendDestination("http://10.1.2.3/in");
    plain.allowInsecure = false;
    const WebhookResult consent = sendWebhook(plain, sendPayload(), kSendNow);
    EXPECT_EQ(consent.status, 0);
    EXPECT_TRUE(consent.blocked);
    EXPECT_FALSE(trap.connected());

    // A destination or payload that cannot be sent at all throws, unlike a refusal or a network
    // failure, which comes back as a result.
    EXPECT_THROW(sendWebhook(sendDestination("https://bad host/"), sendPayload(), kSendNow), std::invalid_argument);
    EXPECT_THROW(sendWebhook(sendDestination("https://10.1.2.3/", "xml"), sendPayload(), kSendNow),
                 std::invalid_argument);
    // The JSON library's own exceptions reach the caller: out_of_range for the missing id,
    // type_error for a number where a string is needed.
    json noId = sendPayload();
    noId.erase("deliveryId");
    EXPECT_THROW(sendWebhook(sendDestination("https://10.1.2.3/"), noId, kSendNow), json::out_of_range);
    json numericId = sendPayload();
    numericId["deliveryId"] = 5;
    EXPECT_THROW(sendWebhook(sendDestination("https://10.1.2.3/"), numericId, kSendNow), json::type_error);
}

// The receiver's side in its own namespace at 10.201.71.2 (plain HTTP on 8080, the test CA's certificate on
// 8443, a self-signed one on 8444, DNS on 53 and a silent DNS on 5353); sends run in the other namespace,
// where a copy of the receiver on 127.0.0.1:8080 must get nothing.
class WebhookReceiverTest : public ::testing::Test {
protected:
    static constexpr const char* kReceiverIp = "10.201.71.2";
    static constexpr const char* kHmacSecret = "hmac-SECRET-1f2e";
    // The sender's own address (first in any order of the answers): nothing listens on its port 8080, so
    // the connect is refused.
    static constexpr const char* kRefusingIp = "10.201.71.1";
    // On the link, but whatever is sent there is lost: a connect to it times out.
    static constexpr const char* kDroppingIp = "10.201.71.3";

    // The skip checks come first, before anything is created. The rest goes from certificates to
    // namespaces to the link, since the tools bind to addresses that exist only once the link is
    // up.
    void SetUp() override {
        if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
            KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"python3", "openssl"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        dir_ = korvtest::makeSharedTempDir("korv-webhook");
        ASSERT_FALSE(dir_.empty());
        // The certificate names the receiver's IP and hooks.test. wrong.test resolves to the same
        // address but is left out, which is what the name check is tested with.
        test::makeTestCertificates(dir_, std::string("IP:") + kReceiverIp + ",DNS:hooks.test");
        bed_ = std::make_unique<korvtest::NetTestbed>();
        sender_ = &bed_->addNamespace("snd");
        receiver_ = &bed_->addNamespace("rcv");
        const korvtest::VethLink link = bed_->connect(*sender_, *receiver_, 71);
        // Frames to the dropping address go to a MAC nobody has: its connects are never answered.
        const korvtest::CommandResult neighbour = sender_->ip(
            {"neigh", "add", kDroppingIp, "lladdr", "02:00:00:00:71:03", "dev", link.interfaceA, "nud", "permanent"});
        ASSERT_EQ(neighbour.exitCode, 0) << neighbour.output;
        // Only this receiver is given the HMAC secret, so signatures are checked in the "http"
        // log.
        start(*receiver_, "http", {"--bind", kReceiverIp, "--port", "8080", "--secret", kHmacSecret});
        start(*receiver_, "https", {"--bind", kReceiverIp, "--port", "8443", "--cert", dir_ / "server.pem",
                                    "--key", dir_ / "server.key"});
        start(*receiver_, "self-signed", {"--bind", kReceiverIp, "--port", "8444", "--cert", dir_ / "other.pem",
                                          "--key", dir_ / "other.key"});
        // Loopback belongs to a namespace, so this copy must run on the sender's side to catch a
        // send that wrongly goes to 127.0.0.1.
        start(*sender_, "loopback", {"--bind", "127.0.0.1", "--port", "8080"});
        // The order within an answer list is part of the test: twoway.test and dropping.test put
        // the failing address first, and mixed.test joins a permitted address with loopback.
        // unknown.test is left out on purpose.
        startDns("dns", {"--port", "53", "--answer", std::string("hooks.test=") + kReceiverIp, "--answer",
                         std::string("wrong.test=") + kReceiverIp, "--answer",
                         std::string("mixed.test=") + kReceiverIp + ",127.0.0.1", "--answer",
                         std::string("twoway.test=") + kRefusingIp + "," + kReceiverIp, "--answer",
                         std::string("dropping.test=") + kDroppingIp + "," + kReceiverIp});
        startDns("silent-dns", {"--port", "5353", "--silent"});
        // The resolver override and the CA variable hold for the whole process, not just this
        // fixture, so TearDown must undo both or later tests would inherit them.
        ks::alerts::setWebhookResolverServersForTesting(std::string(kReceiverIp) + ":53");
        ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    }

    // GoogleTest calls this even when SetUp skipped or failed midway, so bed_ may still be null
    // and processes_ empty. The processes go before the namespaces they run in, and the directory
    // with their logs goes last.
    void TearDown() override {
        ks::alerts::setWebhookResolverServersForTesting("");
        ::unsetenv("SSL_CERT_FILE");
        processes_.clear();
        bed_.reset();
        korvtest::finishTempDir(dir_, HasFailure(), "WebhookReceiverTest");
    }

    void start(const korvtest::NetNamespace& where, const std::string& name, std::vector<std::string> args) {
        // The handle is kept until TearDown clears the vector, so the tool outlasts this call. The
        // name given here is also the one to pass to logged().
        processes_.push_back(alerttest::launchTool(where, dir_, name, "webhook-receiver", args));
    }
    void startDns(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {"--bind", kReceiverIp});
        processes_.push_back(alerttest::launchTool(*receiver_, dir_, name, "dns-stub", args));
    }

    std::vector<json> logged(const std::string& name) const { return alerttest::toolLog(dir_, name); }

    // The send has to run inside the sender's namespace, or it would leave by the host's own
    // network. The lambda writes to a local by reference, so this relies on run returning only
    // after the lambda has ended.
    WebhookResult send(const WebhookDestination& destination, const json& payload = sendPayload()) {
        WebhookResult result;
        sender_->run([&] { result = sendWebhook(destination, payload, kSendNow); });
        return result;
    }

    fs::path dir_;
    std::unique_ptr<korvtest::NetTestbed> bed_;
    korvtest::NetNamespace* sender_ = nullptr;
    korvtest::NetNamespace* receiver_ = nullptr;
    std::vector<korvtest::Process> processes_;
};

TEST_F(WebhookReceiverTest, EveryFormatArrivesWithItsHeadersAndSignature) {
    const std::string base = std::string("http://") + kReceiverIp + ":8080";
    const std::vector<std::string> formats{"generic", "slack", "mattermost", "discord", "ntfy",
                                           "google-chat", "teams", "pushover", "zabbix"};
    for (const std::string& format : formats) {
        // The auth follows the format: zabbix takes a bearer token, pushover carries its secret in
        // the body and so has no auth, and the others are signed.
        const std::string auth = format == "zabbix" ? "bearer" : format == "pushover" ? "none" : "hmac";
        const std::string secret = format == "pushover" ? "azOMEYwIR7bIfO3TECIUxSUdeFssGl"
                                   : format == "zabbix" ? "zbx-TOKEN-77"
                                                        : kHmacSecret;
        // For zabbix the content of the reply decides the status, so it needs the path with a
        // fitting reply; a plain /in/ would not do.
        const std::string path = format == "zabbix" ? "/reply/zabbix-ok/" : "/in/";
        const WebhookDestination destination = sendDestination(base + path + format, format, auth, secret);
        EXPECT_EQ(send(destination, sendPayload("ev-" + format)).status, 200) << format;
    }
    const std::vector<json> requests = logged("http");
    // Fatal on purpose: the loop below indexes requests by format. The sends ran one after the
    // other, so request i belongs to format i.
    ASSERT_EQ(requests.size(), formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const json& request = requests[i];
        const std::string& format = formats[i];
        SCOPED_TRACE(format);
        const json& headers = request["headers"];
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(headers["Content-Type"], "application/json");
        EXPECT_EQ(headers["X-KorvSet-Delivery-Id"], "ev-" + format);
        EXPECT_EQ(headers["X-KorvSet-Timestamp"], "1714566601");
        EXPECT_EQ(headers["Host"], std::string(kReceiverIp) + ":8080");
        EXPECT_FALSE(headers.contains("Accept-Encoding"));
        // The expected body is built again with another URL and, except for pushover, without the
        // secret. A match thus also shows that the secret does not leak into those bodies. Both
        // sides are compared as parsed JSON, so spacing and key order do not count.
        WebhookDestination destination = sendDestination("https://x/", format);
        destination.secret = format == "pushover" ? "azOMEYwIR7bIfO3TECIUxSUdeFssGl" : "";
        EXPECT_EQ(json::parse(request["body"].get<std::string>()),
                  ks::alerts::formatWebhookPayload(destination, sendPayload("ev-" + format)));
        if (format == "zabbix") {
            EXPECT_EQ(headers["Authorization"], "Bearer zbx-TOKEN-77");
            EXPECT_FALSE(headers.contains("X-KorvSet-Signature"));
        } else if (format == "pushover") {
            EXPECT_FALSE(headers.contains("Authorization"));
            EXPECT_FALSE(headers.contains("X-KorvSet-Signature"));
        } else {
            EXPECT_EQ(request["signatureVerified"], true);
            EXPECT_FALSE(headers.contains("Authorization"));
        }
        EXPECT_EQ(request["target"], format == "discord"  ? "/in/discord?wait=true"
                                     : format == "zabbix" ? "/reply/zabbix-ok/zabbix"
                                                          : "/in/" + format);
    }
    // The signature checks out with the openssl program too, over the body exactly as received.
    const json& first = requests[0];
    const std::string digest = korvtest::shellOutput(
        "printf '%s' '1714566601." + first["body"].get<std::string>() + "' | openssl dgst -sha256 -hmac " +
        kHmacSecret + " -r | cut -d' ' -f1");
    EXPECT_EQ(first["headers"]["X-KorvSet-Signature"], "sha256=" + digest.substr(0, 64));
}

// The receiver's reply is chosen by the last part of the path. The final count is 9 generic plus 6
// zabbix sends, 15 requests; following the 301 or repeating a 500 inside a send would raise it.
TEST_F(WebhookReceiverTest, RepliesDecideTheResult) {
    const std::string base = std::string("http://") + kReceiverIp + ":8080/reply/";
    // An HTTP status is passed on as it is, the redirect included. A connection closed without a
    // reply and an oversized reply give no usable status and end as 0.
    const std::pair<std::string, std::int32_t> generic[] = {
        {"204", 204}, {"301", 301}, {"401", 401}, {"404", 404}, {"408", 408}, {"429", 429},
        {"500", 500}, {"close", 0},   {"big", 0},
    };
    for (const auto& [mode, status] : generic)
        EXPECT_EQ(send(sendDestination(base + mode)).status, status) << mode;
    // Here the reply's content counts too: anything but the fitting one becomes 422, while an HTTP
    // failure such as 500 keeps its own status.
    const std::pair<std::string, std::int32_t> zabbix[] = {
        {"zabbix-ok", 200}, {"zabbix-other", 422}, {"zabbix-error", 422}, {"zabbix-two", 422},
        {"zabbix-text", 422}, {"500", 500},
    };
    for (const auto& [mode, status] : zabbix)
        EXPECT_EQ(send(sendDestination(base + mode, "zabbix", "bearer", "token")).status, status) << mode;
    // A redirect is the result: exactly one request per send reached the receiver.
    EXPECT_EQ(logged("http").size(), std::size(generic) + std::size(zabbix));
}

TEST_F(WebhookReceiverTest, StalledAndTricklingRepliesEndAtTheLimits) {
    const std::string base = std::string("http://") + kReceiverIp + ":8080/reply/";
    // Starting at -1 keeps a result that was never written apart from the expected 0.
    WebhookResult stalled{-1, false};
    WebhookResult dripped{-1, false};
    const auto start = Clock::now();
    // Both sends run at once, so together they take one limit, about 10 s; in sequence they would
    // need about 20 s and break the 15 s bound. The dripping reply keeps delivering data, so only
    // a limit on the whole request ends it, not one on idle time.
    std::thread drip([&] { dripped = send(sendDestination(base + "drip")); });
    stalled = send(sendDestination(base + "stall"));
    // The join must come before dripped is read, as the other thread writes it.
    drip.join();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(stalled.status, 0);
    EXPECT_EQ(dripped.status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(10 + 5));  // the 10 s limit, far from a hang

    // A stop (the service shutting down) reaches a send in flight: its check is asked while the receiver
    // holds the request, and once it says stop the send ends without a reply (retried later).
    std::atomic<bool> stop{false};
    std::atomic<int> stopChecks{0};
    WebhookResult cancelled{-1, false};
    // Calls sendWebhook directly because send() takes no stop check. The path has its own ending
    // so that this request can be told from the stalled one in the same log.
    std::thread cancelledSend([&] {
        sender_->run([&] {
            cancelled = sendWebhook(sendDestination(base + "stall/cancel"), sendPayload(), kSendNow, [&] {
                stopChecks.fetch_add(1);
                return stop.load();
            });
        });
    });
    // Not fatal, here and below: leaving the test early would destroy a thread that is still
    // joinable, which terminates the process.
    EXPECT_TRUE(korvtest::eventually(
        [&] {
            for (const json& request : logged("http"))
                if (request["target"] == "/reply/stall/cancel")
                    return true;
            return false;
        },
        korvtest::kLongDeadline, std::chrono::milliseconds(20)));
    // Checks made before the request arrived prove nothing about the wait for the reply. Taking
    // the count now and waiting for a higher one, say from 3 to 4, shows that the check is still
    // asked during the stall.
    const int atArrival = stopChecks.load();
    EXPECT_TRUE(korvtest::eventually([&] { return stopChecks.load() > atArrival; }, korvtest::kLongDeadline));
    stop = true;
    cancelledSend.join();
    EXPECT_EQ(cancelled.status, 0);
}

TEST_F(WebhookReceiverTest, CertificatesAndNames) {
    // The first send is matched by the certificate's IP entry, the second by its DNS entry.
    const std::string https = std::string("https://") + kReceiverIp;
    EXPECT_EQ(send(sendDestination(https + ":8443/in")).status, 200);
    EXPECT_EQ(send(sendDestination("https://hooks.test:8443/in")).status, 200);
    EXPECT_EQ(send(sendDestination(https + ":8444/in")).status, 0);              // self-signed
    EXPECT_EQ(send(sendDestination("https://wrong.test:8443/in")).status, 0);    // another name
    const std::vector<json> requests = logged("https");
    // Only the two accepted sends show up: a rejected certificate ends the handshake before any
    // request is written. The index below needs this size.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["headers"]["Host"], "hooks.test:8443");
    EXPECT_TRUE(logged("self-signed").empty());
}

// The steps build on each other: the DNS log must still be empty after the first two sends, so no
// send by name that is allowed to resolve may move ahead of them.
TEST_F(WebhookReceiverTest, ResolutionIsJudgedBeforeAnyConnection) {
    // A literal address and a refused plain address make no query.
    EXPECT_EQ(send(sendDestination(std::string("http://") + kReceiverIp + ":8080/in")).status, 200);
    WebhookDestination noConsent = sendDestination("http://hooks.test:8080/in");
    noConsent.allowInsecure = false;
    EXPECT_TRUE(send(noConsent).blocked);
    EXPECT_TRUE(logged("dns").empty());

    // One refused answer blocks the send: nobody sees anything.
    const WebhookResult mixed = send(sendDestination("http://mixed.test:8080/in"));
    EXPECT_EQ(mixed.status, 0);
    EXPECT_TRUE(mixed.blocked);
    // The query did take place, so the block came from judging the answers and not from the name.
    EXPECT_FALSE(logged("dns").empty());
    // These use port 8080, where the loopback copy listens, so a send let through would be logged
    // there.
    for (const std::string host : {"localhost", "127.1", "2130706433", "0177.0.0.1", "[::ffff:7f00:1]"})
        EXPECT_EQ(send(sendDestination("http://" + host + ":8080/in")).status, 0) << host;
    EXPECT_EQ(send(sendDestination("http://unknown.test:8080/in")).status, 0);
    // The one request is the literal-address send at the top; nothing after it reached the
    // receiver.
    EXPECT_EQ(logged("http").size(), 1u);
    EXPECT_TRUE(logged("loopback").empty());

    // A silent server: no address after the 3 s limit.
    ks::alerts::setWebhookResolverServersForTesting(std::string(kReceiverIp) + ":5353");
    const auto start = Clock::now();
    const WebhookResult silent = send(sendDestination("http://hooks.test:8080/in"));
    EXPECT_EQ(silent.status, 0);
    // A lookup without an answer is a failure, not a refusal, and blocked keeps the two apart. The
    // log below shows that the query did reach the silent server.
    EXPECT_FALSE(silent.blocked);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3 + 5));
    EXPECT_FALSE(logged("silent-dns").empty());
}

TEST_F(WebhookReceiverTest, AFailedConnectGoesOnToTheNextAddress) {
    // The connect to the name's first answer is refused: the send reaches the receiver at its second, once.
    EXPECT_EQ(send(sendDestination("http://twoway.test:8080/in/next")).status, 200);
    // One request, so the second attempt did not send twice. The Host header keeps the name from
    // the URL, not the address that was finally used.
    const std::vector<json> requests = logged("http");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/in/next");
    EXPECT_EQ(requests[0]["headers"]["Host"], "twoway.test:8080");
}

// A first answer that drops the connect silently: after the 3 s connect limit the send goes on to the
// second, within the one request limit.
TEST_F(WebhookReceiverTest, AConnectTimeOutGoesOnToTheNextAddress) {
    // The clock covers the lookup, the lost connect and the request to the second address, since
    // all of them share the one limit.
    const auto start = Clock::now();
    EXPECT_EQ(send(sendDestination("http://dropping.test:8080/in/after-drop")).status, 200);
    // The status says it moved on; the bound only tells the one request limit (10 s) from a hang.
    EXPECT_LT(Clock::now() - start, korvtest::endsByDeadline(std::chrono::seconds(10)));
    const std::vector<json> requests = logged("http");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/in/after-drop");
}

} // namespace
