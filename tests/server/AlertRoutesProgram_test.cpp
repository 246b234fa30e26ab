// The alert routes of the real server as a new user would use them: in a test-bed namespace, a guest opens
// a rig that holds one sim-device, sets up a signed webhook destination in the peer namespace and a rule
// on the device going offline, and follows the incident from the receiver, the overview and the history;
// a user signed in with a local account authorizes e-mail with the test e-mail service, sends a test, has
// a failed delivery retried and revokes the authorization.
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "simulator/DefaultConfigDocument.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"
#include "support/RegistrationProof.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One value serves both ends: the receiver gets it on its command line and the saved destination
// gets it as its secret, so "signatureVerified" can only hold while the two agree. The closing
// search also looks for it in everything the server wrote.
constexpr const char* kAlertHookSecret = "e2e-HOOK-SECRET-77aa";
// The path of the destination's URL counts as private too. The closing search looks for the whole
// path and for a piece of it written out there as a literal, so a change here must be made there
// as well.
constexpr const char* kAlertHookPath = "/hook/PRIVATE-PATH-91c2";

// The JSON lines the webhook receiver logged so far.
std::vector<json> receiverLines(const fs::path& log) {
    // The whole file is read again on each call, which lets callers poll it while the receiver is
    // still writing. Parsing runs without exceptions: a half-written last line becomes a discarded
    // value, fails the object check and is picked up by a later poll.
    std::vector<json> lines;
    std::istringstream in(test::readText(log));
    for (std::string line; std::getline(in, line);)
        if (const json entry = json::parse(line, nullptr, false); entry.is_object())
            lines.push_back(entry);
    return lines;
}

// The received notifications of one event ("opened", "resolved", "test").
std::vector<json> received(const fs::path& log, const std::string& event) {
    // Each log line wraps one request, and its "body" is itself JSON in a string, so it takes a
    // second parse. The outer line is returned, not the body, because callers also read the
    // receiver's own fields such as "signatureVerified".
    std::vector<json> found;
    for (const json& line : receiverLines(log)) {
        // A line without a body gives an empty string, which parses to a discarded value and is
        // passed over.
        const json body = json::parse(line.value("body", ""), nullptr, false);
        if (body.is_object() && body.value("event", "") == event)
            found.push_back(line);
    }
    return found;
}

// The stages build on each other: the device stops (opened), returns (resolved), then stops again
// under maintenance. Locals are destroyed in reverse order, so the process objects go before the
// namespaces they run in, and the temporary directory goes last.
TEST(AlertRoutesProgram, AGuestFollowsAnOfflineDeviceFromTheReceiverToTheHistory) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    // python3 runs the receiver, node runs ws_live.js and strings reads the private files in the
    // last stage. Checking them here keeps the test from stopping halfway, minutes into its waits.
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "strings", "python3", "node"});
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws"))
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
    // The simulator comes from this build, not from the machine's setup, so its absence fails the
    // test instead of going through KORV_NEEDS_PEER.
    const std::string simDevice = KORV_BINARY_DIR "/tests/tools/sim-device";
    ASSERT_TRUE(fs::exists(simDevice)) << "sim-device is not built";

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    // The file name ends in the session id passed to the server ("alerts"); the two must change
    // together or the wait for the listening message never succeeds.
    const fs::path logFile = root / "logs" / "korvset-server-alerts.log";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& peerSide = bed.addNamespace("peer");
    // The peer namespace is passed second, so the B half of the link belongs to it: the receiver
    // binds addressB and the device uses interfaceB.
    const korvtest::VethLink veth = bed.connect(serverSide, peerSide, 46);
    // This replaces the mode as a whole: the owner keeps full access, group and others may list
    // and enter the directory but not write to it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);

    // The receiver in the peer namespace, over plain http.
    const fs::path receiverLog = tmp.path() / "receiver.jsonl";
    korvtest::Process receiver = peerSide.spawn(
        {"python3", KORV_SOURCE_DIR "/tests/tools/webhook-receiver", "--log", receiverLog.string(), "--ready",
         (tmp.path() / "receiver.ready").string(), "--bind", veth.addressB, "--port", "8080", "--secret",
         kAlertHookSecret},
        "", {}, (tmp.path() / "receiver.out").string());
    // The ready file stands in for a fixed sleep. Without this wait the first notification could
    // meet a port that nobody listens on yet.
    ASSERT_TRUE(korvtest::eventually([&] { return fs::exists(tmp.path() / "receiver.ready"); }, 20s))
        << test::readText(tmp.path() / "receiver.out");

    // The device: offline within seconds once it stops.
    json deviceConfig = json::parse(responder::defaultConfigDocument());
    deviceConfig["web"]["enabled"] = false;
    deviceConfig["network"]["interface"]["name"] = veth.interfaceB;
    deviceConfig["integration"]["ip_request_file_path"] = (tmp.path() / "ip").string();
    // The name is the link between the simulator and the live list: it is how the device is
    // recognised there before its id is known.
    const std::string deviceName = deviceConfig["device"]["names"]["long"];
    std::ofstream(tmp.path() / "device.json") << deviceConfig.dump(2);
    // Every start reads the same device.json, so the device that comes back has the configuration
    // of the one that left. That matters because the rule names one particular device id.
    const auto startDevice = [&] {
        return peerSide.spawn({simDevice, "--config", (tmp.path() / "device.json").string()}, "", {},
                              (tmp.path() / "device.out").string());
    };
    korvtest::Process device = startDevice();

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started with it. The 3000 ms for Art-Net is the 3 s in the timing
    // estimate further down.
    std::ofstream(tmp.path() / "korvset.json")
        << R"({"protocols": {"artnet": {"timeout_ms": 3000}, "rdm": {"timeout_ms": 6000}}})";
    const std::uint16_t port = 3080;
    korvtest::Process server = serverSide.spawn(
        {test::kServer, "--sessionId", "alerts", "--no-console-log", "--listen-port", std::to_string(port), "--config",
         (tmp.path() / "korvset.json").string()},
        "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(logFile, "HTTP server listening", 30s)) << test::readText(tmp.path() / "server.out");
    // Requests are issued from inside the server's namespace; the same port number outside it
    // would reach a different network stack.
    const auto request = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return test::namespaceRequest(serverSide, port, method, path, body);
    };

    // The order counts: first a session user, then a rig, then the runtime opened on that rig's
    // id. The alert requests below all run against this open rig.
    ASSERT_EQ(request("POST", "/api/server/session/user", R"({"guest":true})").status, 200);
    const test::HttpReply rig = request("POST", "/api/rigs", R"({"name":"Alert stage","scopeMode":"all","selectedUniverses":[]})");
    ASSERT_EQ(rig.status, 201) << rig.text;
    const std::string rigId = rig.body.value("id", "");
    const test::HttpReply opened = request("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.text;

    // The device as the live network lists it.
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    const korvtest::CommandResult live = serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "45000", deviceName}));
    ASSERT_EQ(live.exitCode, 0) << live.output;
    std::string deviceId;
    // Only the first line of the script's output is the reply. Without a newline, find gives npos
    // and substr takes the whole text. The first entry that mentions the device name anywhere
    // supplies the id, with "id" as the fallback when "stableId" is absent.
    const json liveReply = json::parse(live.output.substr(0, live.output.find('\n')), nullptr, false);
    if (liveReply.is_object())
        for (const json& entry : liveReply["payload"]["data"].value("devices", json::array()))
            if (entry.dump().find(deviceName) != std::string::npos && deviceId.empty())
                deviceId = entry.value("stableId", entry.value("id", ""));  // rules name devices by stable id
    // An empty id would still make a well-formed rule, but one that never matches the device, and
    // the test would then only fail after the long wait for "opened".
    ASSERT_FALSE(deviceId.empty()) << live.output.substr(0, 3000);

    // A signed destination and a per-device rule that selects it.
    const std::string hookUrl = "http://" + veth.addressB + ":8080" + kAlertHookPath;
    // Revision 0 goes with a destination that has not been saved before. The URL is plain http,
    // hence allowInsecure. The id at the end of the path, hook-1, is what the rule refers to.
    const test::HttpReply saved = request("PUT", "/api/server/alerts/webhooks/hook-1?rigId=" + rigId,
                                          json{{"revision", 0}, {"name", "Ops"}, {"url", hookUrl}, {"auth", "hmac"},
                                               {"secret", kAlertHookSecret}, {"allowInsecure", true},
                                               {"format", "generic"}}
                                              .dump());
    // The raw text is compared, not one field, so a reply that echoed the URL or the secret would
    // fail here.
    ASSERT_EQ(saved.text, R"({"saved":true})");
    // Brace depth decides the JSON shape: {deviceId} is an array of one id, and the webhooks value
    // is an array holding one object, {"id":"hook-1"}. With a delay of 0 the rule opens as soon as
    // the offline signal turns true.
    const json rule = {{"version", 1},
                       {"name", "Device offline"},
                       {"perDevice", true},
                       {"triggerDelayMs", 0},
                       {"expression", {{"op", "compare"}, {"signal", "device.offline"}, {"comparison", "eq"}, {"value", true}}},
                       {"scope", {{"devices", {deviceId}}}},
                       {"webhooks", {{{"id", "hook-1"}}}}};
    ASSERT_EQ(request("PUT", "/api/server/alerts/rules/offline", json{{"revision", 0}, {"rule", rule}}.dump()).body["saved"],
              true);

    // Stopping the device opens an incident; the receiver gets a signed "opened".
    device.terminate();
    // The text streamed into an assertion is built only when it fails, so this costly collection,
    // which runs the live script once more, does not slow a passing run. Searching for "lert"
    // catches both "Alert" and "alert".
    const auto alertState = [&] {
        std::string alertLines;
        for (const json& line : test::readJsonLines(logFile))
            if (line.dump().find("lert") != std::string::npos)
                alertLines += line.dump() + "\n";
        const korvtest::CommandResult now =
            serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "10000", deviceName}));
        return request("GET", "/api/server/alerts").text + "\n" + alertLines + test::readText(receiverLog) +
               "\nLIVE " + now.output.substr(0, 6000);
    };
    // The node's Art-Net side times out in 3 s, its RDM side with its LLRP target (20 s without a probe
    // reply; probes go out every 15 s): about 35 s at most.
    ASSERT_TRUE(korvtest::eventually([&] { return !received(receiverLog, "opened").empty(); }, 150s, 500ms))
        << alertState();
    // The receiver sets this flag, so it shows that the signature fits the body as it arrived, not
    // merely that the server sent one.
    EXPECT_EQ(received(receiverLog, "opened")[0]["signatureVerified"], true);
    json overview = request("GET", "/api/server/alerts").body;
    // One device and one rule must give exactly one incident, even though the device's Art-Net and
    // RDM sides time out at different moments.
    ASSERT_EQ(overview["incidents"].size(), 1u) << overview.dump();
    const std::string incidentId = overview["incidents"][0].value("id", "");
    // The receiver logs the request before the server has necessarily recorded the outcome, so
    // "sent" needs a wait of its own. The lambda writes to the outer overview, which leaves the
    // latest reply for the failure message and the check that follows.
    EXPECT_TRUE(korvtest::eventually([&] {
        overview = request("GET", "/api/server/alerts").body;
        for (const json& delivery : overview.value("webhookDeliveries", json::array()))
            if (delivery.value("status", "") == "sent")
                return true;
        return false;
    }, 30s)) << overview.dump();
    EXPECT_GE(overview.value("latestSequence", 0), 1);
    EXPECT_EQ(request("POST", "/api/server/alerts/incidents/" + incidentId + "/acknowledge").text,
              R"({"acknowledged":true})");
    // The history is newest first: entry 0 is the acknowledgement just made, although the opening
    // came before it.
    EXPECT_EQ(request("GET", "/api/server/alerts/history").body[0].value("kind", ""), "acknowledged");

    // Back online: resolved.
    device = startDevice();
    ASSERT_TRUE(korvtest::eventually([&] { return !received(receiverLog, "resolved").empty(); }, 90s, 200ms))
        << test::readText(receiverLog);

    // During maintenance a new opening queues nothing.
    ASSERT_EQ(request("PUT", "/api/server/alerts/maintenance", R"({"minutes":10})").status, 200);
    const std::string outbox = root.string() + "/data/rideduvez.db";
    const auto queued = [&] {
        return test::databaseQuery(outbox, "SELECT count(*) FROM alert_outbox");
    };
    // The baseline is taken before the device stops. Comparing with it, not with a fixed number,
    // keeps the check independent of rows left by the earlier notifications.
    const std::string queuedBefore = queued();
    device.terminate();
    EXPECT_TRUE(korvtest::eventually([&] { return !request("GET", "/api/server/alerts").body["incidents"].empty(); },
                                     300s, 500ms));
    EXPECT_EQ(queued(), queuedBefore);
    // The single "opened" is the one from the first stop; the second stop added none.
    EXPECT_EQ(received(receiverLog, "opened").size(), 1u);

    // The test notification, and its spacing.
    const test::HttpReply tested = request("POST", "/api/server/alerts/webhooks/hook-1/test");
    EXPECT_EQ(tested.body.value("accepted", false), true) << tested.text;
    // This must follow the first test directly; a slow step in between could use up the spacing
    // and get the request accepted.
    EXPECT_EQ(request("POST", "/api/server/alerts/webhooks/hook-1/test").text,
              R"({"accepted":false,"message":"Wait a few seconds before sending another test."})");

    // The server is stopped before its files are read, so the search covers what it writes while
    // shutting down. Exit code 0 also shows that SIGINT ends it in an orderly way.
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_EQ(server.waitFor(20000), 0) << test::readText(tmp.path() / "server.out");

    // No secret anywhere: the log, the outbox and the private files.
    const std::string logText = test::readText(logFile) + test::readText(tmp.path() / "server.out");
    const std::string outboxText = test::databaseQuery(outbox, ".dump");
    const korvtest::CommandResult privateText =
        korvtest::runCommand({"sh", "-c", "strings -a " + (root / "data" / "alert-private").string() + "/*"});
    for (const std::string& secret : {std::string(kAlertHookSecret), std::string(kAlertHookPath), std::string("PRIVATE-PATH")}) {
        EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
        EXPECT_EQ(outboxText.find(secret), std::string::npos) << secret;
        EXPECT_EQ(privateText.output.find(secret), std::string::npos) << secret;
    }
    // Without this, an empty listing would let the searches above pass with nothing to look
    // through.
    EXPECT_FALSE(privateText.output.empty());
}

constexpr const char* kAlertMailToken = "ksalert.MAILTOKEN0123456789abcdefghijklmnopqrstuvwx";
constexpr const char* kAlertMailPassword = "local-PASSWORD-5d1e";
// Used twice, in the service URL given to the server and in the port the test service binds; both
// run in one namespace, so it must also differ from the server's own port.
constexpr std::uint16_t kAlertMailPort = 8091;

TEST(AlertRoutesProgram, ALocalAccountAuthorizesEmailTestsItAndRevokesIt) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "strings", "python3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    // Eight characters of prefix and 43 after it make 51. The search at the end cuts off those
    // eight with substr(8), so a changed prefix length must be carried over there.
    ASSERT_EQ(std::string(kAlertMailToken).size(), 51u);

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path logFile = root / "logs" / "korvset-server-mail.log";
    korvtest::NetTestbed bed;
    // One namespace without a link is enough, since the server and the e-mail service talk over
    // loopback.
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");

    // The server trusts the key that signs the local account's registration proof; the e-mail web service
    // listens on the namespace's loopback.
    korvtest::RegistrationProofSigner signer("mail-key", static_cast<std::int64_t>(std::time(nullptr)));
    signer.subject = "local-user-1";
    signer.email = "lighting@example.net";
    std::ofstream(tmp.path() / "korvset.json")
        << json{{"server", {{"auth", {{"offline_registration_keys", json::array({signer.configEntry()})}}}}}}.dump();
    const std::uint16_t port = 3080;
    // The service URL is fixed at start although nothing listens there yet: the service can only
    // be started later, because it needs the install id that the running server reports.
    korvtest::Process server = serverSide.spawn(
        {test::kServer, "--sessionId", "mail", "--no-console-log", "--listen-port", std::to_string(port), "--config",
         (tmp.path() / "korvset.json").string()},
        "",
        {"KORVSET_WRITABLE_ROOT=" + root.string(),
         "KORVSET_WEBSERVICE_URL=http://127.0.0.1:" + std::to_string(kAlertMailPort)},
        (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(logFile, "HTTP server listening", 30s)) << test::readText(tmp.path() / "server.out");
    const auto request = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return test::namespaceRequest(serverSide, port, method, path, body);
    };
    // A guest may not authorize e-mail.
    ASSERT_EQ(request("POST", "/api/server/session/user", R"({"guest":true})").status, 200);
    const test::HttpReply rig = request("POST", "/api/rigs", R"({"name":"Mail stage","scopeMode":"all","selectedUniverses":[]})");
    ASSERT_EQ(rig.status, 201) << rig.text;
    const std::string rigId = rig.body.value("id", "");
    // Gives an empty string on success and the reply text otherwise, so comparing with "" prints
    // the server's reason when it fails. It is called again after the change of user.
    const auto openRig = [&] {
        const test::HttpReply opened = request("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rigId}}.dump());
        return opened.status == 200 ? std::string() : opened.text;
    };
    const std::string authorization = "/api/server/alerts/email-authorization";
    const std::string credential = json{{"credential", kAlertMailToken}}.dump();

    ASSERT_EQ(openRig(), "");
    // The same path and credential are accepted further down, once the local account is signed in.
    const test::HttpReply guest = request("PUT", authorization, credential);
    EXPECT_EQ(guest.status, 400) << guest.text;
    ASSERT_EQ(request("POST", "/api/server/session/user", "{}").status, 200);

    // The local account: registered from a signed proof, then signed in with its password.
    const test::HttpReply registered =
        request("POST", "/api/server/auth/offline-account",
                json{{"registrationProof", signer.proof("mail-proof-1")}, {"password", kAlertMailPassword}}.dump());
    ASSERT_EQ(registered.status, 200) << registered.text;
    const test::HttpReply signedIn = request("POST", "/api/server/auth/offline-login",
                                             json{{"email", signer.email}, {"password", kAlertMailPassword}}.dump());
    ASSERT_EQ(signedIn.status, 200) << signedIn.text;
    // The subject of the proof has become the account's id. The service's identity and the stored
    // rule owner are both compared against this same value.
    ASSERT_EQ(request("GET", "/api/server/session/user").body.value("id", ""), signer.subject);
    ASSERT_EQ(openRig(), "");

    // The e-mail service knows the token as this installation's and this account's.
    const std::string installId = request("GET", "/api/server/alerts").body.value("installId", "");
    ASSERT_FALSE(installId.empty());
    const fs::path mailLog = tmp.path() / "email.jsonl";
    const fs::path control = tmp.path() / "email.control";
    // The file is written under another name and then renamed within the same directory, which
    // replaces the old one in a single step. The service therefore never reads half a script.
    const auto script = [&](const json& modes) {
        std::ofstream(tmp.path() / "email.control.tmp") << modes.dump();
        fs::rename(tmp.path() / "email.control.tmp", control);
    };
    // The identity carries an e-mail address different from the account's own, so the reply to the
    // authorization shows which of the two the server took.
    korvtest::Process mail = serverSide.spawn(
        {"python3", KORV_SOURCE_DIR "/tests/tools/email-service", "--bind", "127.0.0.1", "--port",
         std::to_string(kAlertMailPort), "--log", mailLog.string(), "--ready", (tmp.path() / "email.ready").string(),
         "--control", control.string(), "--token", kAlertMailToken, "--send", "queued", "--identity",
         json{{"installId", installId}, {"subject", signer.subject}, {"email", "ops@example.net"}}.dump()},
        "", {}, (tmp.path() / "email.out").string());
    ASSERT_TRUE(korvtest::eventually([&] { return fs::exists(tmp.path() / "email.ready"); }, 20s))
        << test::readText(tmp.path() / "email.out");

    const test::HttpReply stored = request("PUT", authorization, credential);
    ASSERT_EQ(stored.status, 200) << stored.text;
    // The whole object is compared, so any extra field would fail. The address is the one the
    // service reported, not the one the account was registered with.
    EXPECT_EQ(stored.body, json({{"enabled", true}, {"email", "ops@example.net"}, {"revocationPending", false}}));
    EXPECT_EQ(stored.text.find("ksalert"), std::string::npos);
    const test::HttpReply tested = request("POST", "/api/server/alerts/email-test");
    EXPECT_EQ(tested.body.value("accepted", false), true) << tested.text << test::readText(mailLog);

    // A rule with e-mail on is stored with its owner; the rule holds at once (no external controller), and
    // the delivery the service refuses fails and is retried.
    script({{"send", "400"}});
    // The owner sent here is deliberately a foreign one. The server must put the signed-in account
    // in its place, which the database query below confirms.
    const json rule = {{"version", 1},
                       {"name", "No controller"},
                       {"triggerDelayMs", 0},
                       {"expression", {{"op", "compare"}, {"signal", "controller.present"}, {"comparison", "eq"}, {"value", false}}},
                       {"scope", {{"all", true}}},
                       {"email", {{"enabled", true}, {"owner", "someone-else"}}}};
    const test::HttpReply saved = request("PUT", "/api/server/alerts/rules/mail?rigId=" + rigId,
                                          json{{"revision", 0}, {"rule", rule}}.dump());
    ASSERT_EQ(saved.body.value("saved", false), true) << saved.text;
    const std::string database = (root / "data" / "rideduvez.db").string();
    EXPECT_EQ(test::databaseQuery(database, "SELECT json_extract(document,'$.email.owner') FROM alert_rules WHERE id='mail'"),
              signer.subject);
    std::string failed;
    json overview;
    // The id is kept in the outer variable because the retries need it; overview holds the last
    // reply for the failure message.
    EXPECT_TRUE(korvtest::eventually([&] {
        overview = request("GET", "/api/server/alerts").body;
        for (const json& delivery : overview.value("deliveries", json::array()))
            if (delivery.value("status", "") == "failed")
                failed = delivery.value("id", "");
        return !failed.empty();
    }, 60s, 500ms)) << overview.dump() << test::readText(mailLog);
    // The service has to accept mail again before the retry, or the delivery would simply be
    // refused once more.
    script({{"send", "queued"}});
    EXPECT_EQ(request("POST", "/api/server/alerts/deliveries/" + failed + "/retry").text, R"({"retried":true})");
    // A second retry straight after the first is turned down, so one failure cannot be put back in
    // the queue twice.
    EXPECT_EQ(request("POST", "/api/server/alerts/deliveries/" + failed + "/retry").text, R"({"retried":false})");

    // Revoked while the service fails: pending; once it answers, the authorization is gone.
    script({{"all", "500"}});
    // The authorization is switched off at once even though the service fails; the address stays
    // in the reply while the revocation is pending.
    EXPECT_EQ(request("DELETE", authorization).body,
              json({{"enabled", false}, {"email", "ops@example.net"}, {"revocationPending", true}}));
    script({{"all", ""}});
    // Repeating the same DELETE completes the pending revocation: the flag drops and the address
    // disappears. The overview request after it checks that this state was stored and not just
    // returned.
    EXPECT_EQ(request("DELETE", authorization).body, json({{"enabled", false}, {"revocationPending", false}}));
    EXPECT_EQ(request("GET", "/api/server/alerts").body["emailAuthorization"],
              json({{"enabled", false}, {"revocationPending", false}}));

    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    ASSERT_EQ(server.waitFor(20000), 0) << test::readText(tmp.path() / "server.out");

    // The token and the password stay out of the log, the outbox and the private files (the token sealed).
    const std::string logText = test::readText(logFile) + test::readText(tmp.path() / "server.out");
    const std::string outboxText = test::databaseQuery(database, ".dump");
    const korvtest::CommandResult privateText =
        korvtest::runCommand({"sh", "-c", "strings -a " + (root / "data" / "alert-private").string() + "/*"});
    EXPECT_FALSE(privateText.output.empty());
    // The token is also searched for without its prefix, which catches a copy that was stored or
    // logged in two parts.
    for (const std::string& secret : {std::string(kAlertMailToken), std::string(kAlertMailToken).substr(8),
                                      std::string(kAlertMailPassword)}) {
        EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
        EXPECT_EQ(outboxText.find(secret), std::string::npos) << secret;
        EXPECT_EQ(privateText.output.find(secret), std::string::npos) << secret;
    }
}

} // namespace

// Each private folder of the data directory a symbolic link: the server starts and answers, the feature
// that needs the folder refuses and says why, and nothing is written through the link.
TEST(AlertRoutesProgram, ALinkedPrivateFolderRefusesItsFeatureAndTheServerServes) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    // Builds the full message for one folder, so the test also checks that the refusal names the
    // folder that is really linked.
    const auto alertRefusal = [](const std::string& folder) {
        return "Webhook and e-mail alerts are unavailable: the folder \"" + folder +
               "\" beside the database is a symbolic link. Replace it with a folder and restart KorvSet.";
    };
    const json webhook = {{"revision", 0}, {"name", "Ops"}, {"url", "https://hooks.example.net/in"}, {"auth", "none"}};
    const json passphrase = {{"server", {{"protocols", {{"signet", {{"k0Passphrase", "Linked-Passphrase-9"}}}}}}}};
    // The body is a std::string because dump() returns a temporary; a plain pointer to it would
    // dangle. The other texts are literals and can stay pointers.
    struct LinkCase {
        const char* folder;
        const char* method;
        const char* path;
        std::string body;
        int status;
        std::string message;
    };
    // Each case pairs a folder with a request that cannot do without it. Saving a webhook needs
    // both alert folders, so the same request serves two cases and only the folder in the message
    // differs.
    const std::vector<LinkCase> cases = {
        {"signet-credentials", "POST", "/api/server/settings", passphrase.dump(), 400,
         "KorvSet could not securely save the Sig-Net keys. Please try again."},
        {"alert-private", "PUT", "/api/server/alerts/webhooks/h1", webhook.dump(), 409, alertRefusal("alert-private")},
        {"alert-keys", "PUT", "/api/server/alerts/webhooks/h1", webhook.dump(), 409, alertRefusal("alert-keys")},
    };
    // Every case gets its own directory, namespaces and server, so no link carries over and the
    // port can be used again. A failed ASSERT leaves the whole test, and the remaining cases then
    // do not run.
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.folder);
        test::TempDir tmp;
        const fs::path root = tmp.path() / "root";
        const fs::path target = tmp.path() / "target";
        fs::create_directories(root / "data");
        fs::create_directories(target);
        // The link has to be in place before the server starts. Its target is a real, empty
        // directory, so the link can be followed, and anything written through it would show up
        // there.
        fs::create_directory_symlink(target, root / "data" / c.folder);
        korvtest::NetTestbed bed;
        korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
        korvtest::NetNamespace& otherSide = bed.addNamespace("peer");
        // Nothing runs in the peer namespace here; it only gives the server's side an interface
        // besides loopback.
        bed.connect(serverSide, otherSide, 46);
        const std::uint16_t port = 3080;
        korvtest::Process server = serverSide.spawn(
            {test::kServer, "--sessionId", "linked", "--no-console-log", "--listen-port", std::to_string(port)}, "",
            {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
        // Reaching the listening message is itself part of the check: the linked folder must not
        // keep the server from starting.
        ASSERT_TRUE(test::waitForLogMessage(root / "logs" / "korvset-server-linked.log", "HTTP server listening", 30s))
            << test::readText(tmp.path() / "server.out");
        const auto request = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
            return test::namespaceRequest(serverSide, port, method, path, body);
        };
        ASSERT_EQ(request("POST", "/api/server/session/user", R"({"guest":true})").status, 200);
        const test::HttpReply rig =
            request("POST", "/api/rigs", R"({"name":"Linked stage","scopeMode":"all","selectedUniverses":[]})");
        ASSERT_EQ(rig.status, 201) << rig.text;
        const test::HttpReply opened =
            request("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rig.body.value("id", "")}}.dump());
        ASSERT_EQ(opened.status, 200) << opened.text;

        const test::HttpReply refused = request(c.method, c.path, c.body);
        EXPECT_EQ(refused.status, c.status) << refused.text;
        EXPECT_EQ(refused.body.value("message", ""), c.message) << refused.text;
        // Asked after the refusal, to show that only the one feature is affected and the alert
        // overview still answers.
        const test::HttpReply overview = request("GET", "/api/server/alerts");
        EXPECT_EQ(overview.status, 200) << overview.text;
        ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
        EXPECT_EQ(server.waitFor(15000), 0) << test::readText(tmp.path() / "server.out");
        // Checked after the server has exited, so a write through the link during shutdown would
        // be noticed as well.
        EXPECT_TRUE(fs::is_empty(target));
    }
}
