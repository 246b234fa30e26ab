// The Set and Set exchange routes over the real server, services and store, with the live network faked.
#include "sets/SetRoutes.h"

#include "SetsTestSupport.h"
#include "db/NetworkSetRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/HeapRelease.h"
#include "foundation/NXSystemTimeInterface.h"
#include "http/HttpServerTestSupport.h"
#include "mvr/MvrTestSupport.h"
#include "mvr/SetExchangeService.h"
#include "sets/NetworkSetService.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using nlohmann::json;
using setstest::NodeKind;
using Reply = webtest::RawClient::Response;

// Expected both when the service finds no active Rig and when the runtime stops in the middle of
// an operation.
constexpr const char* kServerSentence =
    "The KorvSet server could not complete the request. Please retry. If the problem continues, restart KorvSet.";

// Runs a real HTTP server over the real services and a store of its own, with the network, the
// session and the Rig state under the test's control. Requests are handled on other threads than
// the test body, so the session sits behind a mutex and rigActive is atomic.
class SetRoutesTest : public ::testing::Test {
protected:
    SetRoutesTest() {
        // Tests address these by position: connected[0] is the node and connected[1] the fixture
        // listed on its port 0.
        network.connected = {
            setstest::device("n", NodeKind::NODE, "", "Node A", {{0, "Art-Net", 1, "f1"}}),
            setstest::fixture("f1", "7a70:1", "Spot 1", 1),
        };
        // The MAC address is what a node's stable id is made from.
        network.connected[0].setMacAddress("00:11:22:33:44:55");
        // A guest counts as a session user: with this flag alone the routes answer, and signOut
        // takes it away.
        session.guest = true;
        fixture.active = true;
        fixture.start([this](ks::http::HttpServer& server) {
            ks::sets::SetRouteOptions options;
            // Returns a copy made under the lock, so a handler never holds a reference into a
            // session the test may replace. A change applies from the next query on.
            options.session = [this] {
                std::lock_guard lock(sessionMutex);
                return session;
            };
            server.setRouteHandlers(ks::http::RouteGroup::NetworkSets,
                                    ks::sets::makeNetworkSetRouteHandlers(server, sets, options));
            // The exchange routes are registered apart from the Set routes but receive the same
            // options, so one session callback guards both.
            server.setSetExchangeRegistrar(ks::sets::makeSetExchangeRegistrar(server, exchange, options));
        });
    }
    // The handlers capture this fixture, so the server has to stop before the members they use are
    // destroyed.
    ~SetRoutesTest() override { fixture.stop(); }

    Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return httptest::request(fixture.port, method, path, {}, body);
    }
    // Parsing runs with exceptions off. A reply that is not JSON becomes a discarded value, and
    // the comparison fails with the test's own text instead of a parse exception.
    static json parsed(const Reply& reply) { return json::parse(reply.body, nullptr, false); }
    // Replies are compared as whole objects, so an unexpected extra key fails a test just like a
    // wrong text.
    static json message(int status, const std::string& text) { return json{{"message", text}, {"status", status}}; }
    // A 400 reply with a second sentence: message is the fixed text of the route, and detail names
    // the reason for the refusal.
    static json refused(const std::string& text, const std::string& detail) {
        return json{{"message", text}, {"status", 400}, {"detail", detail}};
    }
    // Replaces the session with an empty one, without guest flag or user, while the server keeps
    // running.
    void signOut() {
        std::lock_guard lock(sessionMutex);
        session = {};
    }

    // Members are declared in the order they depend on each other: the store opens from the root,
    // the repository uses the store, and the services use the repository and the network. The
    // server fixture comes last and is therefore destroyed first.
    NXManualSystemTime clock{dbtest::kMarch5, 1'000'000};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    NetworkSetRepository repository{*store};
    setstest::FakeNetworkController network;
    std::atomic<bool> rigActive{true};
    std::mutex sessionMutex;
    SessionContext::Snapshot session;
    // The Rig state is read through a callback for each query, so a test can switch rigActive off
    // while the service is in use. The Rig id and the user are fixed, which places each captured
    // Set under rig-1.
    std::shared_ptr<NetworkSetService> sets = std::make_shared<NetworkSetService>(
        repository, network, nullptr, [this] { return rigActive.load(); }, [] { return std::string("rig-1"); },
        [] { return std::string("session:user"); });
    // Shares the repository with the Set service, so a plan imported through the exchange can be
    // read, compared and deleted through the Set routes.
    std::shared_ptr<SetExchangeService> exchange = std::make_shared<SetExchangeService>(
        *store, repository, [] { return std::string("rig-1"); }, [] { return std::string("session:user"); });
    httptest::ServerFixture fixture;
};

TEST_F(SetRoutesTest, EveryRouteWantsASessionUserBeforeAnythingElse) {
    signOut();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/sets"},
        {"POST", "/api/sets/capture"},
        {"GET", "/api/sets/discovery"},
        {"GET", "/api/sets/unknown"},
        {"POST", "/api/sets/unknown"},
        {"DELETE", "/api/sets/unknown"},
        {"POST", "/api/sets/unknown/snapshot"},
        {"GET", "/api/sets/unknown/mvr/match"},
        {"POST", "/api/sets/unknown/mvr/assignments"},
        {"POST", "/api/sets/unknown/mvr/apply/review"},
        {"POST", "/api/sets/unknown/mvr/apply"},
        {"POST", "/api/sets/unknown/reassociate"},
        {"POST", "/api/sets/unknown/compare"},
        {"POST", "/api/sets/unknown/recall"},
        {"GET", "/api/sets/operations/unknown"},
        {"POST", "/api/sets/mvr/preview"},
        {"POST", "/api/sets/mvr/commit"},
        {"DELETE", "/api/sets/mvr/reviews/t"},
        {"POST", "/api/sets/name-adjustments/acknowledge"},
        {"POST", "/api/sets/s/members/m/gdtf/stage"},
        {"POST", "/api/sets/s/plans"},
        {"POST", "/api/sets/s/members/m/gdtf"},
        {"POST", "/api/sets/s/mvr/export"},
        {"GET", "/api/sets/mvr/downloads/t"},
    };
    for (const auto& [method, path] : routes) {
        // The POST bodies are broken JSON and most ids are unknown. An answer of 401 instead of
        // 400 or 404 therefore shows that the session is checked before the body is parsed or a
        // Set is looked up.
        const Reply reply = call(method, path, method == "POST" ? "{not json" : "");
        EXPECT_EQ(reply.status, 401) << method << " " << path;
        EXPECT_EQ(parsed(reply), message(401, "Sign in before working with Sets.")) << method << " " << path;
    }
    // Reads the repository directly, because the routes are closed to a signed-out user.
    EXPECT_EQ(repository.listSets("rig-1").size(), 0u);
    // A session known only by its e-mail passes.
    {
        // The inner scope ends the lock before the next request. Holding it during the call would
        // block for good, since the session callback takes the same mutex on the server's side.
        std::lock_guard lock(sessionMutex);
        session.userEmail = "a@example.com";
    }
    EXPECT_EQ(call("GET", "/api/sets").status, 200);
}

TEST_F(SetRoutesTest, CaptureReadRenameDelete) {
    // The fixed sentence, the service's refusal beside it.
    EXPECT_EQ(parsed(call("POST", "/api/sets/capture")),
              refused("The Set could not be saved. Check its values and try again.", "Set name is required"));
    const Reply captured = call("POST", "/api/sets/capture", R"({"name":"Show A"})");
    ASSERT_EQ(captured.status, 200) << captured.body;
    const json set = parsed(captured);
    const std::string id = set.at("id");
    EXPECT_EQ(set.at("name"), "Show A");
    EXPECT_FALSE(set.at("revision").get<std::string>().empty());
    // Reading the Set gives exactly what the capture returned, including its revision, so a client
    // can go on working with the capture reply.
    EXPECT_EQ(parsed(call("GET", "/api/sets/" + id)), set);
    EXPECT_EQ(parsed(call("GET", "/api/sets")).size(), 1u);
    // The path discovery is matched before the Set id, otherwise this would look for a Set of that
    // name.
    EXPECT_EQ(parsed(call("GET", "/api/sets/discovery")).at("settled"), true);

    json renamed = parsed(call("POST", "/api/sets/" + id, R"({"name":"Show B","abbreviation":"A1"})"));
    EXPECT_EQ(renamed.at("name"), "Show B");
    EXPECT_EQ(renamed.at("abbreviation"), "A1");
    // A null abbreviation leaves it alone; an empty one clears it.
    renamed = parsed(call("POST", "/api/sets/" + id, R"({"name":"Show C","abbreviation":null})"));
    EXPECT_EQ(renamed.value("abbreviation", json()), "A1");
    renamed = parsed(call("POST", "/api/sets/" + id, R"({"name":"Show C","abbreviation":""})"));
    // The default null lets this hold whether the key disappears or stays with an empty text.
    EXPECT_NE(renamed.value("abbreviation", json()), "A1");
    // An abbreviation alone keeps the name.
    renamed = parsed(call("POST", "/api/sets/" + id, R"({"abbreviation":"Z9"})"));
    EXPECT_EQ(renamed.at("name"), "Show C");
    EXPECT_EQ(renamed.at("abbreviation"), "Z9");
    // Takes the snapshot of an existing Set anew, using the same flag as a capture to go ahead
    // while discovery is unsettled.
    EXPECT_EQ(call("POST", "/api/sets/" + id + "/snapshot", R"({"allowUnsettled":true})").status, 200);
    // A refused rename says which value was refused.
    const std::pair<std::string, std::string> renames[] = {
        {R"({"name":""})", "Set name is required"},
        {R"({"name":"Show C","abbreviation":"TOOLONG"})", "Use an abbreviation of up to two characters."},
        {R"({"abbreviation":"TOOLONG"})", "Use an abbreviation of up to two characters."},
        {R"({})", "Set name is required"},
        {R"({"abbreviation":5})", "The abbreviation must be text: use an abbreviation of up to two characters."},
        {R"({"name":"Show D","abbreviation":["A"]})",
         "The abbreviation must be text: use an abbreviation of up to two characters."},
        {R"({"name":"Show D","abbreviation":true})",
         "The abbreviation must be text: use an abbreviation of up to two characters."},
        {R"({"name":5})", "The set name must be text."},
        {R"({"name":null,"abbreviation":"Q"})", "The set name must be text."},
    };
    // Null is treated differently for the two values: a null abbreviation leaves the old one,
    // while a null name is refused even with a valid abbreviation beside it. An empty object fails
    // on the missing name. A wrong type gets a sentence of its own, separate from the one for a
    // text that is too long.
    for (const auto& [body, detail] : renames)
        EXPECT_EQ(parsed(call("POST", "/api/sets/" + id, body)),
                  refused("The Set could not be saved. Check its values and try again.", detail))
            << body;
    // A refused request stores nothing, not even its valid half: Show D came with a bad
    // abbreviation, and the name is still Show C.
    const json kept = parsed(call("GET", "/api/sets/" + id));
    EXPECT_EQ(kept.at("name"), "Show C");
    EXPECT_EQ(kept.at("abbreviation"), "Z9");

    // Exact paths are never set ids.
    EXPECT_EQ(call("DELETE", "/api/sets/capture").status, 405);
    // The path exists for GET, so another method gives 405. Read as a Set id, it would have been a
    // rename of an unknown Set and a 404.
    EXPECT_EQ(call("POST", "/api/sets/discovery").status, 405);
    EXPECT_EQ(parsed(call("DELETE", "/api/sets/unknown")), message(404, "Set not found"));
    EXPECT_EQ(parsed(call("DELETE", "/api/sets/" + id)), (json{{"status", "ok"}, {"message", "Set deleted"}}));
    EXPECT_EQ(parsed(call("GET", "/api/sets")), json::array());
}

TEST_F(SetRoutesTest, FailuresAnswerByTheSetTable) {
    const std::string fixed = "The Set could not be saved. Check its values and try again.";
    // 65 nested arrays, one more than the 64 levels allowed. Of the refused capture bodies below,
    // this one alone gets a detail.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    struct Case {
        std::string method, path, body;
        int status;
        json reply;
    };
    // Valid JSON that is no object is refused like broken JSON. Blanks do not count as an absent
    // body: they get the plain sentence, whereas the capture without a body in the test above got
    // as far as the missing name. A null allowUnsettled is refused too and is not read as false.
    const std::vector<Case> cases = {
        {"POST", "/api/sets/capture", "[]", 400, message(400, fixed)},
        {"POST", "/api/sets/capture", "\"x\"", 400, message(400, fixed)},
        {"POST", "/api/sets/capture", "null", 400, message(400, fixed)},
        {"POST", "/api/sets/capture", "   ", 400, message(400, fixed)},
        {"POST", "/api/sets/capture", "{\"name\":\"A\",}", 400, message(400, fixed)},
        {"POST", "/api/sets/capture", deep, 400, refused(fixed, "The request body nests JSON deeper than 64 levels")},
        {"POST", "/api/sets/capture", R"({"name":"A","allowUnsettled":"yes"})", 400, message(400, fixed)},
        {"POST", "/api/sets/capture", R"({"name":"A","allowUnsettled":null})", 400, message(400, fixed)},
        {"GET", "/api/sets/operations/nope", "", 404, message(404, "Set operation not found")},
        {"GET", "/api/sets/nope/mvr/match", "", 404, message(404, "Set not found")},
        // Compare reads no body.
        {"POST", "/api/sets/nope/compare", "not json", 404, message(404, "Set not found")},
    };
    for (const auto& c : cases) {
        const Reply reply = call(c.method, c.path, c.body);
        // The body is cut to 20 characters to keep a failure message readable for the deeply
        // nested case.
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 20);
        EXPECT_EQ(parsed(reply), c.reply) << c.method << " " << c.path << " " << c.body.substr(0, 20);
    }

    // Reports discovery as unsettled with two devices still open, f1 and n. The reply counts them
    // and carries a code in place of the status field.
    network.progress = DiscoveryProgress{false, {"f1", "n"}, {}};
    EXPECT_EQ(parsed(call("POST", "/api/sets/capture", R"({"name":"A"})")),
              (json{{"message", "Some devices are still being identified."},
                    {"code", "discoveryPending"},
                    {"identifyingDevices", 2}}));
    // With the flag set, the same unsettled network is captured anyway.
    EXPECT_EQ(call("POST", "/api/sets/capture", R"({"name":"A","allowUnsettled":true})").status, 200);

    // Discovery is still unsettled at this point, so the request carries allowUnsettled; the Rig
    // state is then what stops it.
    rigActive = false;
    EXPECT_EQ(parsed(call("POST", "/api/sets/capture", R"({"name":"B","allowUnsettled":true})")),
              message(503, kServerSentence));
    // The gate answers before any route while no runtime runs.
    fixture.active = false;
    // This 503 comes from the server's gate and carries a code, unlike the service's 503 just
    // above, which has a plain message.
    const Reply gated = call("GET", "/api/sets");
    EXPECT_EQ(gated.status, 503);
    EXPECT_EQ(parsed(gated).value("code", ""), "runtime_inactive");
}

TEST_F(SetRoutesTest, CompareAndRecallGoThroughTheirTokens) {
    const std::string id = parsed(call("POST", "/api/sets/capture", R"({"name":"Show"})")).at("id");
    // Without a body there is no comparison token, and the answer is the 409 for an outdated
    // review instead of a 400 for a missing value.
    EXPECT_EQ(parsed(call("POST", "/api/sets/" + id + "/recall")),
              message(409, "This review is no longer valid. Compare the devices again before applying."));
    const json comparison = parsed(call("POST", "/api/sets/" + id + "/compare"));
    ASSERT_TRUE(comparison.contains("comparisonToken")) << comparison.dump();
    EXPECT_EQ(comparison.at("setId"), id);
    // The match route exists for GET alone, so a POST to it is a wrong method and not an unknown
    // path.
    EXPECT_EQ(call("POST", "/api/sets/" + id + "/mvr/match").status, 405);
    EXPECT_EQ(parsed(call("GET", "/api/sets/" + id + "/mvr/match")),
              message(409, "Only imported fixture plans can be matched to devices."));
    // A stale revision is refused even though the list of pairs is empty and would change nothing.
    EXPECT_EQ(parsed(call("POST", "/api/sets/" + id + "/reassociate", R"({"revision":"x","pairs":[]})")),
              message(409, "This set changed elsewhere. Compare again before choosing devices."));
}

// Capture, re-capture, compare, recall and the MVR export picture the whole network: once each has answered,
// the heap it freed is handed back (one release after each; releases come at most every two seconds).
TEST_F(SetRoutesTest, WholeNetworkOperationsHandTheirFreedHeapBack) {
    const auto released = [&](const std::string& path, const std::string& body) {
        // The counter is read ahead of the request; read afterwards, a quick release could already
        // be included and the wait below would run out.
        const std::uint64_t before = ks::heap::releaseCount();
        const Reply reply = call("POST", path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
        // The release follows the reply and may be held back by the spacing between releases, so
        // the test polls for up to 30 seconds instead of checking once.
        EXPECT_TRUE(korvtest::eventually([&] { return ks::heap::releaseCount() > before; }, std::chrono::seconds(30)))
            << path;
        return parsed(reply);
    };
    // One route of each kind: a reply written as text, one as JSON, an exchange route.
    const json set = released("/api/sets/capture", R"({"name":"Show"})");
    const std::string id = set.at("id");
    released("/api/sets/" + id + "/compare", "");
    // The revision from the capture is still valid here, as the comparison in between does not
    // change the Set.
    released("/api/sets/" + id + "/mvr/export", json{{"revision", set.at("revision")}, {"excluded", json::array()}}.dump());
}

// The runtime's facades stop between the look-ups of two devices: recall and apply answer as when no
// runtime runs at all.
TEST_F(SetRoutesTest, ARuntimeStoppedBetweenTwoDevicesAnswers503) {
    // A second fixture is needed because the stop has to fall between two devices.
    network.connected.push_back(setstest::fixture("f2", "7a70:2", "Spot 2", 20));
    const std::string id = parsed(call("POST", "/api/sets/capture", R"({"name":"Show"})")).at("id");
    // Both start addresses move away from the captured values, 1 to 5 and 20 to 25, so that the
    // recall has work on two devices.
    network.connected[1].setDmxAddress(5);
    network.connected[2].setDmxAddress(25);
    // Planned addresses 10 and 30 differ from the live 5 and 25, which makes the two changes the
    // review must report. Labels and RDM manufacturer id agree with the connected fixtures, so
    // each member can find its device.
    const json plan = {{"origin", "mvr"},
                       {"devices", json::object()},
                       {"members",
                        {{"m1",
                          {{"memberId", "m1"},
                           {"plan",
                            {{"label", "Spot 1"},
                             {"definitionKind", "gdtf"},
                             {"definition", {{"rdm", {{"manufacturerId", 0x7A70}, {"deviceModelId", 257}}}}},
                             {"addresses", json::array({{{"break", 1}, {"universe", 1}, {"address", 10}}})}}}}},
                         {"m2",
                          {{"memberId", "m2"},
                           {"plan",
                            {{"label", "Spot 2"},
                             {"definitionKind", "gdtf"},
                             {"definition", {{"rdm", {{"manufacturerId", 0x7A70}, {"deviceModelId", 257}}}}},
                             {"addresses", json::array({{{"break", 1}, {"universe", 1}, {"address", 30}}})}}}}}}}};
    // The plan is stored directly through the repository, which spares the test an MVR import.
    const std::string planId = repository.createSet("rig-1", "Plan", 2, "complete", plan)->at("id");
    const std::string comparisonToken = parsed(call("POST", "/api/sets/" + id + "/compare")).at("comparisonToken");
    const json review = parsed(call("POST", "/api/sets/" + planId + "/mvr/apply/review"));
    // With fewer than two changes the second look-up might not happen, and the test would not
    // reach the stop it is about.
    ASSERT_EQ(review.at("summary").at("changes"), 2) << review.dump();

    std::atomic<int> lookups{0};
    // The first look-up passes and later ones throw as a stopped runtime would. The hook is
    // installed after the comparison and the review, because both have to finish for their tokens
    // to exist.
    network.beforeLookup = [&] {
        if (++lookups > 1) {
            throw KorvSetRuntimeUnavailableError();
        }
    };
    const Reply recalled = call("POST", "/api/sets/" + id + "/recall",
                                json{{"comparisonToken", comparisonToken}, {"applyAvailableChangesAnyway", true}}.dump());
    EXPECT_EQ(parsed(recalled), message(503, kServerSentence));
    // Starts the count again so that the apply also gets through its first device before the stop.
    lookups = 0;
    const Reply applied = call("POST", "/api/sets/" + planId + "/mvr/apply", json{{"token", review.at("token")}}.dump());
    EXPECT_EQ(parsed(applied), message(503, kServerSentence));
}

TEST_F(SetRoutesTest, ExchangeImportsExportsAndDownloadsOnce) {
    const Reply preview = call("POST", "/api/sets/mvr/preview", mvrtest::sample("plain.mvr"));
    ASSERT_EQ(preview.status, 200) << preview.body;
    const std::string token = parsed(preview).at("token");

    const std::string invalid = "Some fixture values are missing or invalid. Check them and try again.";
    // A commit needs both the token and the name as text. Whatever is missing or mistyped, the
    // reply is the same fixed sentence without a detail.
    for (const std::string body : {"", "not json", R"({"token":"x"})", R"({"name":"x"})", R"({"token":1,"name":"x"})"})
        EXPECT_EQ(parsed(call("POST", "/api/sets/mvr/commit", body)), message(400, invalid)) << body;
    const Reply committed =
        call("POST", "/api/sets/mvr/commit", json{{"token", token}, {"name", "Imported"}}.dump());
    ASSERT_EQ(committed.status, 200) << committed.body;
    const json set = parsed(committed);
    const std::string id = set.at("id");

    // The imported plan is matched, not compared.
    EXPECT_EQ(parsed(call("POST", "/api/sets/" + id + "/compare")),
              message(409, "Planned fixtures must be associated with devices before recall is available."));
    // An absent body carries no revision, which this route answers as a changed Set with 409,
    // while the export below answers 400.
    EXPECT_EQ(parsed(call("POST", "/api/sets/" + id + "/mvr/assignments")),
              message(409, "This set changed elsewhere. Match again before assigning devices."));

    EXPECT_EQ(parsed(call("POST", "/api/sets/" + id + "/mvr/export")), message(400, invalid));
    json excluded = json::array();
    // Members whose definition is unresolved are gathered as exclusions for the export. The check
    // for a plan comes first because at() throws on a missing key.
    for (const auto& [memberId, member] : set.at("snapshot").at("members").items())
        if (member.contains("plan") && member.at("plan").at("definitionKind") == "unresolved")
            excluded.push_back(memberId);
    // The export only prepares the file and returns a token; the bytes are fetched by a second
    // request.
    const json prepared = parsed(call("POST", "/api/sets/" + id + "/mvr/export",
                                      json{{"revision", set.at("revision")}, {"excluded", excluded}}.dump()));
    ASSERT_TRUE(prepared.contains("token")) << prepared.dump();
    const Reply file = call("GET", "/api/sets/mvr/downloads/" + prepared.at("token").get<std::string>());
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(file.headers.at("content-disposition"), "attachment; filename=KorvSet.mvr");
    // An MVR file is a ZIP archive, and PK are the first two bytes of one.
    EXPECT_EQ(file.body.substr(0, 2), "PK");
    // The first download used up the token, so the same link now answers 409.
    const Reply again = call("GET", "/api/sets/mvr/downloads/" + prepared.at("token").get<std::string>());
    EXPECT_EQ(again.status, 409);
    EXPECT_TRUE(parsed(again).contains("message"));

    // Cancelling ends the review, so a second cancel of the same token is refused with 409.
    const std::string second = parsed(call("POST", "/api/sets/mvr/preview", mvrtest::sample("plain.mvr"))).at("token");
    EXPECT_EQ(parsed(call("DELETE", "/api/sets/mvr/reviews/" + second)), (json{{"cancelled", true}}));
    EXPECT_EQ(call("DELETE", "/api/sets/mvr/reviews/" + second).status, 409);
    EXPECT_EQ(parsed(call("POST", "/api/sets/name-adjustments/acknowledge", "ignored")), (json{{"acknowledged", true}}));
    // The readers' own messages reach the client.
    const Reply empty = call("POST", "/api/sets/mvr/preview");
    EXPECT_EQ(empty.status, 400);
    // The text must differ from the general sentence, which shows that the reader's own reason
    // came through.
    EXPECT_NE(parsed(empty).at("message"), invalid);
    // Body limits come before the session and the handler: 8 MiB by default, 16 MiB for plans.
    EXPECT_EQ(call("POST", "/api/sets/mvr/commit", std::string(8 * 1024 * 1024 + 1, ' ')).status, 413);
    // 9 MiB lies above the default limit but below the one for plans. The body is therefore read
    // in and refused for its content, blanks that are no JSON, with 400 instead of 413.
    EXPECT_EQ(call("POST", "/api/sets/" + id + "/plans", std::string(9 * 1024 * 1024, ' ')).status, 400);
}

// Each hostile file of the readers is refused over HTTP with the reader's message, and the server goes on.
TEST_F(SetRoutesTest, HostileUploadsAreRefusedWithTheReadersMessages) {
    // Each line holds a file name, a tab and the message expected for that file.
    std::ifstream expected(mvrtest::dataPath("hostile/expected.txt"));
    int files = 0;
    for (std::string line; std::getline(expected, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string name = line.substr(0, tab);
        const Reply reply = call("POST", "/api/sets/mvr/preview", mvrtest::sample("hostile/" + name));
        EXPECT_EQ(parsed(reply), message(400, line.substr(tab + 1))) << name;
        ++files;
    }
    // A list that could not be opened would leave the loop without a single pass; the count keeps
    // that from looking like success.
    EXPECT_GT(files, 0);
    // One byte over the upload limit: 413 from the framework, before the handler or the session check.
    signOut();
    // Sends the headers alone, announcing one byte more than 100 MiB. The refusal has to come from
    // the announced length, as no body follows. The user is signed out by now, so 413 instead of
    // 401 shows that the limit is applied first.
    webtest::RawClient client(fixture.port);
    client.send("POST /api/sets/mvr/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(100 * 1024 * 1024 + 1) + "\r\n\r\n");
    const auto tooLarge = client.readResponse();
    ASSERT_TRUE(tooLarge.has_value());
    EXPECT_EQ(tooLarge->status, 413);
    // The limit itself is taken.
    EXPECT_EQ(call("POST", "/api/sets/mvr/preview", std::string(100 * 1024 * 1024, 'x')).status, 401);
    EXPECT_EQ(call("GET", "/api/sets").status, 401);
}

} // namespace
