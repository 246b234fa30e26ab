// The rig routes: session checks, the service's refusals as replies, the archive and the cloud-reset notice.
#include "RigTestSupport.h"
#include "db/DatabaseResetRepository.h"
#include "runtime/RigArchive.h"

#include "support/Eventually.h"

#include <fstream>

namespace {

using namespace rigtest;

// Tests compare this with the whole parsed body, so the code and the message must both match.
const json kForbidden = error("forbidden", "A session user is required");

// The calls are made with no session set up at all, so the rig they aim at has to come from
// createRig and not from the POST route under test.
TEST_F(RigServerTest, WithoutASessionUserEveryRigRouteIsForbiddenAndNothingChanges) {
    const std::string id = createRig("Main");
    const std::string before = rigRows();
    // Two of the bodies, "not json" and "{", would get a 400 from a session user. A 403 for them
    // shows that these routes ask for the session before they parse the body; the acknowledgement
    // route further down works the other way round.
    const struct {
        std::string method, path, body;
    } cases[] = {
        {"GET", "/api/rigs", ""},
        {"POST", "/api/rigs", "not json"},
        {"POST", "/api/rigs", R"({"name":"X","scopeMode":"all","selectedUniverses":[]})"},
        {"GET", "/api/rigs/" + id, ""},
        {"PUT", "/api/rigs/" + id, "{"},
        {"DELETE", "/api/rigs/" + id, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const auto reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(body(reply), kForbidden);
    }
    // The status alone would not show a route that answers 403 but has already written, so the
    // stored rows are compared as well.
    EXPECT_EQ(rigRows(), before);
}

TEST_F(RigServerTest, AGuestCreatesReadsChangesAndDeletesARig) {
    session().setGuest(true);
    auto reply = call("GET", "/api/rigs");
    ASSERT_EQ(reply.status, 200);
    // Compared as raw text: with no rigs the list is an empty array, not null and not an object
    // around one.
    EXPECT_EQ(reply.body, "[]");
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");

    // The input is untidy on purpose. " Stage " must be stored trimmed, and [5,3,5] must come back
    // sorted with the duplicate dropped, as [3,5].
    reply = call("POST", "/api/rigs", R"({"name":" Stage ","scopeMode":"selected","selectedUniverses":[5,3,5]})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const json created = body(reply);
    EXPECT_EQ(created["name"], "Stage");
    EXPECT_EQ(created["scopeMode"], "selected");
    EXPECT_EQ(created["selectedUniverses"], json::array({3, 5}));
    // Creating a rig does not count as opening it. The field is present and holds an empty string,
    // so clients need not handle a missing key.
    EXPECT_EQ(created["lastOpenedAt"], "");
    const std::string id = created["id"].get<std::string>();
    EXPECT_EQ(count("SELECT count(*) FROM rigs WHERE id = '" + id + "' AND name = 'Stage'"), 1);
    // Per-rig settings are found by the key prefix "rig:<id>:". The check asks for at least one
    // row, so adding another setting does not break it.
    EXPECT_GE(count("SELECT count(*) FROM settings WHERE key LIKE 'rig:" + id + ":%'"), 1);  // its date and time

    reply = call("GET", "/api/rigs");
    ASSERT_EQ(reply.status, 200);
    // The object returned by the POST serves as the expected value for both the list and the
    // single read, so all three replies must render a rig identically.
    EXPECT_EQ(body(reply), json::array({created}));
    reply = call("GET", "/api/rigs/" + id);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(body(reply), created);

    // The unknown field "x" is ignored here, whereas the runtime start route refuses extra fields.
    // Moving to scope "all" requires the selection to be emptied in the same request.
    reply = call("PUT", "/api/rigs/" + id, R"({"name":"Arena","scopeMode":"all","selectedUniverses":[],"x":1})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json changed = body(reply);
    EXPECT_EQ(changed["name"], "Arena");
    EXPECT_EQ(changed["scopeMode"], "all");
    EXPECT_EQ(changed["selectedUniverses"], json::array());
    // An edit replaces the name, scope and selection but must keep the creation time.
    EXPECT_EQ(changed["createdAt"], created["createdAt"]);

    reply = call("DELETE", "/api/rigs/" + id);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    reply = call("GET", "/api/rigs/" + id);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(body(reply), error("rig_not_found", "Rig not found"));
}

// The arguments of setUser are id, email and name. Either of the last two is enough for the rig
// routes even with an empty id; the archive route is stricter and needs the id.
TEST_F(RigServerTest, AUserKnownOnlyByNameOrEmailPassesTheSessionTest) {
    session().setUser("", "", "Tech");
    EXPECT_EQ(call("GET", "/api/rigs").status, 200);
    session().setUser("", "tech@example.com", "");
    EXPECT_EQ(call("POST", "/api/rigs", R"({"name":"A","scopeMode":"all","selectedUniverses":[]})").status, 201);
}

// Runs one table of refused requests against two stored rigs. "Main" and "Other" must both exist,
// because the conflict cases need a name that is already taken, once for a create and once for a
// rename.
TEST_F(RigServerTest, BadInputIsRefusedAndLeavesTheRigsAsTheyWere) {
    session().setUser("u1", "", "");
    const std::string id = createRig("Main");
    createRig("Other");
    // 65 opening and 65 closing brackets are valid JSON just one level over the limit of 64, so
    // the refusal can only be about depth and not about syntax.
    std::string deep(65, '[');
    deep += std::string(65, ']');
    const std::string required = "name, scopeMode, and selectedUniverses are required";
    const std::string range = "Universe ID must be between 0 and 63999";
    // Pastes the universe list in as raw text, so a case can hold strings, fractions or numbers
    // too big for a C++ int. The name "New" belongs to no stored rig, which keeps name conflicts
    // out of these cases.
    const auto selected = [](const std::string& universes) {
        return R"({"name":"New","scopeMode":"selected","selectedUniverses":)" + universes + "}";
    };
    // Some rows pin down the order of checks or guard against narrowing. 4294967297 is 2^32 + 1
    // and would pass as universe 1 if cut to 32 bits. A PUT of [1.5] to an unknown rig expects
    // 404, so the rig is looked up before its universes are checked. " Other " conflicts with
    // "Other" because the name is trimmed before it is compared.
    const struct {
        std::string method, path, body;
        int status;
        std::string code, message;  // message empty: the parser's text (not checked)
    } cases[] = {
        {"POST", "/api/rigs", "", 400, "invalid_request", ""},
        {"POST", "/api/rigs", "{\"name\":\"A\",}", 400, "invalid_request", ""},
        {"POST", "/api/rigs", "{} // comment", 400, "invalid_request", ""},
        {"POST", "/api/rigs", "{\"name\":\"\xff\"}", 400, "invalid_request", ""},
        {"POST", "/api/rigs", deep, 400, "invalid_request", "The request body nests JSON deeper than 64 levels"},
        {"POST", "/api/rigs", R"({"name":"New","scopeMode":"all"})", 400, "invalid_rig", required},
        {"POST", "/api/rigs", "[]", 400, "invalid_rig", required},
        {"POST", "/api/rigs", R"({"name":5,"scopeMode":"all","selectedUniverses":[]})", 400, "invalid_rig", required},
        {"POST", "/api/rigs", selected("[64000]"), 400, "invalid_universe", range},
        {"POST", "/api/rigs", selected("[-1]"), 400, "invalid_universe", range},
        {"POST", "/api/rigs", selected("[4294967297]"), 400, "invalid_universe", range},
        {"POST", "/api/rigs", selected("[18446744073709551615]"), 400, "invalid_universe", range},
        {"POST", "/api/rigs", selected("[1.5]"), 400, "invalid_universe", "Universe IDs must be integers"},
        {"POST", "/api/rigs", selected("[\"7\"]"), 400, "invalid_universe", "Universe IDs must be integers"},
        {"POST", "/api/rigs", selected("[]"), 400, "invalid_rig", "Select at least one universe"},
        {"POST", "/api/rigs", R"({"name":"New","scopeMode":"All","selectedUniverses":[]})", 400, "invalid_rig",
         "scopeMode must be all or selected"},
        {"POST", "/api/rigs", R"({"name":"New","scopeMode":"all","selectedUniverses":[1]})", 400, "invalid_rig",
         "All-universe Rigs must have an empty selection"},
        {"POST", "/api/rigs", R"({"name":" \t ","scopeMode":"all","selectedUniverses":[]})", 400, "invalid_rig",
         "Rig name must not be empty"},
        // Stored names: no control characters, at most the set-name limit of 255 bytes of UTF-8.
        {"POST", "/api/rigs", R"({"name":"A\u0000B","scopeMode":"all","selectedUniverses":[]})", 400, "invalid_rig",
         "Rig name must not contain control characters"},
        {"POST", "/api/rigs", R"({"name":"A\u007fB","scopeMode":"all","selectedUniverses":[]})", 400, "invalid_rig",
         "Rig name must not contain control characters"},
        {"POST", "/api/rigs", R"({"name":")" + std::string(256, 'r') + R"(","scopeMode":"all","selectedUniverses":[]})",
         400, "invalid_rig", "Rig name must be at most 255 bytes"},
        // 255 characters, 256 bytes: the limit is in bytes.
        {"POST", "/api/rigs", R"({"name":")" + std::string(254, 'r') + R"(\u00e9","scopeMode":"all","selectedUniverses":[]})",
         400, "invalid_rig", "Rig name must be at most 255 bytes"},
        {"PUT", "/api/rigs/" + id, R"({"name":"Tab\there","scopeMode":"all","selectedUniverses":[]})", 400, "invalid_rig",
         "Rig name must not contain control characters"},
        {"POST", "/api/rigs", R"({"name":"Main","scopeMode":"all","selectedUniverses":[]})", 409, "rig_name_conflict",
         "A Rig with this name already exists"},
        {"PUT", "/api/rigs/" + id, R"({"name":" Other ","scopeMode":"all","selectedUniverses":[]})", 409,
         "rig_name_conflict", "A Rig with this name already exists"},
        {"PUT", "/api/rigs/" + id, "", 400, "invalid_request", ""},
        {"PUT", "/api/rigs/" + id, selected("[64000]"), 400, "invalid_universe", range},
        {"PUT", "/api/rigs/unknown", R"({"name":"X","scopeMode":"all","selectedUniverses":[]})", 404, "rig_not_found",
         "Rig not found"},
        {"PUT", "/api/rigs/unknown", selected("[1.5]"), 404, "rig_not_found", "Rig not found"},
        {"DELETE", "/api/rigs/unknown", "", 404, "rig_not_found", "Rig not found"},
    };
    // Taken after both rigs exist and before the first case, so it is the one reference for the
    // whole table and for the method, path and origin checks after it.
    const std::string before = rigRows();
    for (const auto& c : cases) {
        // Cuts the trace to 80 characters, since some bodies carry names of more than 250 bytes.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
        const auto reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        const json answer = body(reply);
        // Fatal on purpose: the checks below look up members by key, which needs an object.
        ASSERT_TRUE(answer.is_object()) << reply.body;
        // An error reply has exactly two members, code and message. Adding a third would break
        // this contract.
        EXPECT_EQ(answer.size(), 2u);
        EXPECT_EQ(answer["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(answer["message"], c.message);
        } else {
            // The parser's wording is left open, but the reply must still say something.
            EXPECT_FALSE(answer["message"].get<std::string>().empty());
        }
    }
    // One comparison covers every case above, so a row that was wrongly accepted shows up here
    // even if its reply looked right.
    EXPECT_EQ(rigRows(), before);

    // Neither a method nor a path of its own, nor another origin.
    EXPECT_EQ(call("PATCH", "/api/rigs/" + id, "{}").status, 405);
    EXPECT_EQ(call("GET", "/api/rigs/a/b").status, 404);
    // The id is that of a stored rig, so a router that ignored the trailing slash would delete it.
    // With the slash the path matches no route.
    EXPECT_EQ(call("DELETE", "/api/rigs/" + id + "/").status, 404);
    // The session is valid and the rig exists, so the foreign Origin header is the only reason
    // left for a 403.
    EXPECT_EQ(call("DELETE", "/api/rigs/" + id, "", {{"Origin", "http://attacker.example"}}).status, 403);
    EXPECT_EQ(call("POST", "/api/rigs", R"({"name":"Evil","scopeMode":"all","selectedUniverses":[]})",
                   {{"Origin", "http://attacker.example"}})
                  .status,
              403);
    // Repeated because the calls since the last comparison include deletes and a create that would
    // have changed the rows had they been let through.
    EXPECT_EQ(rigRows(), before);
    // The edge values are accepted.
    auto reply = call("POST", "/api/rigs", selected("[63999,0]"));
    ASSERT_EQ(reply.status, 201) << reply.body;
    // Both ends of the range 0 to 63999 are valid, and the reply is in ascending order although
    // the request was not.
    EXPECT_EQ(body(reply)["selectedUniverses"], json::array({0, 63999}));
}

// Here the test sets the idle flag and the active rig by hand. Creating and editing depend on the
// runtime being idle, while deleting depends only on whether that very rig is open.
TEST_F(RigServerTest, ARunningRuntimeRefusesChangesAndTheOpenRigsDelete) {
    session().setGuest(true);
    const std::string a = createRig("A");
    const std::string b = createRig("B");
    idle = false;
    setActiveRig(a);
    const std::string before = rigRows();
    auto reply = call("POST", "/api/rigs", R"({"name":"C","scopeMode":"all","selectedUniverses":[]})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body(reply), error("runtime_busy", "Stop the runtime before creating a Rig"));
    // Whatever the body holds beyond being JSON.
    EXPECT_EQ(call("POST", "/api/rigs", "{}").status, 409);
    // B is not the open rig, yet it cannot be edited: a running runtime blocks edits to all rigs.
    reply = call("PUT", "/api/rigs/" + b, R"({"name":"B2","scopeMode":"all","selectedUniverses":[]})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body(reply), error("runtime_busy", "Stop the runtime before editing a Rig"));
    reply = call("DELETE", "/api/rigs/" + a);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body(reply), error("runtime_busy", "The active Rig cannot be deleted"));
    EXPECT_EQ(rigRows(), before);
    // Reading stays allowed while the runtime is busy, and both rigs are still listed.
    EXPECT_EQ(body(call("GET", "/api/rigs")).size(), 2u);

    // Unlike an edit, deleting a rig that is not open works while the runtime runs.
    EXPECT_EQ(call("DELETE", "/api/rigs/" + b).status, 200);
    idle = true;
    setActiveRig("");
    EXPECT_EQ(call("DELETE", "/api/rigs/" + a).status, 200);
    EXPECT_EQ(body(call("GET", "/api/rigs")), json::array());
}

TEST_F(RigServerTest, ARigOpenInTheSessionAloneIsNotDeleted) {
    // A start records its rig in the session before the runtime names it; the demo runtime records its rig
    // only there.
    session().setGuest(true);
    const std::string a = createRig("A");
    // Only the session names the rig here; the idle flag and the active rig are left alone. The
    // refusal must therefore come from the session's rig id.
    session().setRigId(a);
    auto reply = call("DELETE", "/api/rigs/" + a);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body(reply), error("runtime_busy", "The active Rig cannot be deleted"));
    EXPECT_EQ(count("SELECT count(*) FROM rigs"), 1);
    // Clearing the session's rig is the only change between the refused delete and the accepted
    // one.
    session().setRigId("");
    EXPECT_EQ(call("DELETE", "/api/rigs/" + a).status, 200);
}

// ---- archive ------------------------------------------------------------------------------------------

class RigArchiveRouteTest : public RigServerTest {
protected:
    // Ids of the two rigs made in SetUp: a is open in the session, b is stored but not open.
    std::string a, b;
    // The base SetUp has to run first, because createRig and exec need its store. At the end the
    // session has a user id and a as its open rig, the two things the archive route asks for;
    // tests of refusals take one of them away.
    void SetUp() override {
        RigServerTest::SetUp();
        a = createRig("A", "selected", json::array({1, 2}));
        b = createRig("B");
        // Each rig gets one device, so an export that forgot to filter by rig would hold two
        // devices instead of one.
        exec("INSERT INTO devices (id, rigId, deviceName, deleted) VALUES ('d1', '" + a + "', 'Spot', 0), ('d2', '" +
             b + "', 'Wash', 0)");
        exec("INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) VALUES ('" + a +
             "', 'd1', 1, 1000, 21.5, 215)");
        exec("INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) VALUES ('" + a +
             "', 'artnet', 1, 1, 1000, 255)");
        session().setUser("u1", "", "");
        session().setRigId(a);
    }
    // Binary mode keeps the gzip bytes unchanged. The stream is a temporary, so it is flushed and
    // closed at the end of its statement, before a shell tool opens the returned path.
    std::string saved(const std::string& bytes) {
        const std::string path = (root.root() / "archive.gz").string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(RigArchiveRouteTest, TheOpenRigsArchiveMatchesItsDigestAndTheToolsAgree) {
    const auto reply = call("GET", "/api/rigs/" + a + "/archive");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/vnd.nolvar.rig+gzip");
    EXPECT_FALSE(reply.headers.contains("content-disposition"));
    // A browser hides most response headers from scripts of another origin unless they are listed
    // here, so the client could not read the digest without this entry.
    EXPECT_NE(reply.header("access-control-expose-headers").find("X-Korv-Archive-Sha256"), std::string::npos);
    // Fatal, because the next two lines index the first two bytes.
    ASSERT_GE(reply.body.size(), 2u);
    // These two bytes begin every gzip stream. The cast matters because plain char may be signed,
    // and 0x8B would then compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(reply.body[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(reply.body[1]), 0x8B);
    const std::string path = saved(reply.body);
    const std::string digest = reply.header("x-korv-archive-sha256");
    // The header's digest covers the compressed bytes as sent, not the JSON inside. It is
    // recomputed with sha256sum so that the server's own hashing is not tested against itself.
    EXPECT_EQ(digest, shell("sha256sum '" + path + "' | cut -d' ' -f1"));
    EXPECT_EQ(shell("gzip -t '" + path + "' && echo ok"), "ok");
    // The content digest covers the canonical text of everything else.
    const std::string check = shell(
        "zcat '" + path +
        "' | python3 -c \"import sys, json, hashlib\n"
        "d = json.load(sys.stdin)\n"
        "s = d.pop('contentSha256')\n"
        "t = json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode()\n"
        "print(d['rig']['id'], len(d['tables']), len(d['tables']['devices']), s == hashlib.sha256(t).hexdigest())\"");
    // The script prints the rig id, the number of tables, the number of devices and whether the
    // inner digest matches. It removes contentSha256 first, since a digest cannot cover itself,
    // then hashes the rest with sorted keys, no spaces and unescaped UTF-8. One device means d1
    // only; d2 belongs to b.
    EXPECT_EQ(check, a + " 11 1 True");
}

// Removes one condition at a time. All the refusals share one reply, so a caller cannot tell from
// it whether the user or the rig was the problem.
TEST_F(RigArchiveRouteTest, OnlyASignedInUserGetsTheArchiveOfTheOpenRig) {
    const json refused = error("forbidden", "Sign in and open this Rig to back it up.");
    const auto expectRefused = [&](const std::string& rig) {
        const auto reply = call("GET", "/api/rigs/" + rig + "/archive");
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(body(reply), refused);
    };
    expectRefused(b);              // not the open rig
    expectRefused(a.substr(0, 8)); // a prefix of it
    session().setGuest(true);
    expectRefused(a);
    // An email and a name without an id satisfy the rig routes but not this one.
    session().setUser("", "u1@example.com", "U");
    expectRefused(a);
    // Signs in properly again, so that the cleared rig is the only cause left for the last
    // refusal.
    session().setUser("u1", "", "");
    session().setRigId("");
    expectRefused(a);
}

TEST_F(RigArchiveRouteTest, StoreFailuresGetEachRoutesOwnReply) {
    // Swapping the function is enough to make the running server fail to get its store. The return
    // type has to be spelled out, because a body that only throws would be deduced as void.
    storeAccess = []() -> Rideduvez& { throw std::runtime_error("store cannot open"); };
    auto reply = call("GET", "/api/rigs/" + a + "/archive");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(body(reply), error("rig_export_failed", "The Rig backup could not be prepared. Please try again."));
    reply = call("GET", "/api/rigs/" + a + "/cloud-sync");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(body(reply)["code"], "server_error");
    // The body is well formed, so this 400 comes from the store failure: the route gives it the
    // same reply as a malformed acknowledgement.
    reply = call("POST", "/api/rigs/" + a + "/cloud-reset-ack", R"({"eventId":"e"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body(reply), error("invalid_request", "The cloud reset acknowledgement was invalid."));
    // A rig that vanished while open.
    storeAccess = [this]() -> Rideduvez& { return *store; };
    // Deletes the row directly, since the DELETE route refuses an open rig. The session still
    // names the rig, so the request passes the sign-in check and fails in the export, which gives
    // 500 and not 403 or 404.
    exec("DELETE FROM rigs WHERE id = '" + a + "'");
    EXPECT_EQ(call("GET", "/api/rigs/" + a + "/archive").status, 500);
}

// The export runs on a worker: other requests are answered meanwhile.
TEST_F(RigArchiveRouteTest, RequestsAreAnsweredWhileAnExportRuns) {
    // Two signals between the threads: entered tells the test that the export has reached the
    // store, and release lets the export go on.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> first{true};
    storeAccess = [&]() -> Rideduvez& {
        // Only the first caller blocks. Later requests that ask for the store, such as cloud-sync
        // below, get it at once, and entered is not set a second time, which would throw.
        if (first.exchange(false)) {
            entered.set_value();
            releaseFuture.wait();
        }
        return *store;
    };
    auto archive = std::async(std::launch::async, [&] { return call("GET", "/api/rigs/" + a + "/archive"); });
    // From here on the export is known to be inside storeAccess, so the requests that follow
    // really overlap with it.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto list = call("GET", "/api/rigs");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(call("GET", "/api/rigs/" + a + "/cloud-sync").status, 200);
    // A wait of zero only asks whether the reply is there. It has to come before the release, as
    // it proves the other requests were answered first.
    EXPECT_EQ(archive.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    // Besides checking the status, this waits for the request to end while the locals captured by
    // reference still exist.
    EXPECT_EQ(archive.get().status, 200);
}

// The saved-rig and cloud-sync routes wait for the store on a worker: while one waits for the store lock,
// the I/O thread answers other requests, and the route answers once the lock is free.
TEST_F(RigArchiveRouteTest, StoreRoutesWaitForTheStoreLockOffTheIoThread) {
    // Counts the session lookups made by requests. It is atomic because the callback runs on a
    // server thread while the test thread reads it.
    std::atomic<int> asked{0};
    onSession = [&] { ++asked; };
    // Order matters: b is read and edited before the last row deletes it. The delete uses b
    // because a is open and would be refused. The acknowledgement expects 404, as no reset is
    // pending.
    const struct {
        std::string method, path, body;
        int status;
    } cases[] = {
        {"GET", "/api/rigs", "", 200},
        {"POST", "/api/rigs", R"({"name":"C","scopeMode":"all","selectedUniverses":[]})", 201},
        {"GET", "/api/rigs/" + b, "", 200},
        {"PUT", "/api/rigs/" + b, R"({"name":"B2","scopeMode":"all","selectedUniverses":[]})", 200},
        {"GET", "/api/rigs/" + a + "/cloud-sync", "", 200},
        {"POST", "/api/rigs/" + a + "/cloud-reset-ack", R"({"eventId":"none"})", 404},
        {"DELETE", "/api/rigs/" + b, "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const int before = asked;
        // Declared outside the block that holds the lock. The destructor of a future from
        // std::async waits for its task, so inside the block it would wait for a request that is
        // itself waiting for the lock.
        std::future<Response> reply;
        {
            const StoreLock held = store->lock();
            reply = std::async(std::launch::async, [&] { return call(c.method, c.path, c.body); });
            // Waits until the request has reached its session lookup. Without this, the timeout
            // below could merely mean that the request had not arrived yet.
            ASSERT_TRUE(korvtest::eventually([&] { return asked > before; }, std::chrono::seconds(10)));
            // If the route waited for the store on the I/O thread, this request would hang, since
            // the test itself holds the lock.
            EXPECT_EQ(httptest::request(server.port, "GET", "/client/x").status, 200) << "the static client, from the I/O thread";
            EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "answered while the store was held";
        }
        // The lock was released at the end of the block, so the request can now finish with its
        // normal status.
        EXPECT_EQ(reply.get().status, c.status);
    }
}

// ---- cloud reset --------------------------------------------------------------------------------------

TEST_F(RigArchiveRouteTest, ARigResetLeavesANoticeThatTheUserAcknowledgesOnce) {
    const std::string sync = "/api/rigs/" + a + "/cloud-sync";
    const std::string ack = "/api/rigs/" + a + "/cloud-reset-ack";
    auto reply = call("GET", sync);
    ASSERT_EQ(reply.status, 200);
    // With nothing pending, the member is present and null.
    EXPECT_EQ(reply.body, R"({"pendingReset":null})");

    // Works on the same store as the routes, so the notice it leaves is visible to them straight
    // away.
    DatabaseResetRepository resets(*store);
    ASSERT_TRUE(resets.resetRig(a));
    reply = call("GET", sync);
    ASSERT_EQ(reply.status, 200);
    const json pending = body(reply)["pendingReset"];
    // Fatal, because the members are read by key below and null has none.
    ASSERT_TRUE(pending.is_object()) << reply.body;
    EXPECT_EQ(pending["rigName"], "A");
    EXPECT_FALSE(pending["createdAt"].get<std::string>().empty());
    const std::string eventId = pending["eventId"].get<std::string>();
    EXPECT_EQ(pending.size(), 3u);
    // Another rig, or the same rig for another user, has none.
    EXPECT_EQ(call("GET", "/api/rigs/" + b + "/cloud-sync").body, R"({"pendingReset":null})");

    // A wrong event id acknowledges nothing and leaves the notice in place, which is why the right
    // id still works next.
    reply = call("POST", ack, R"({"eventId":"other"})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"acknowledged":false})");
    reply = call("POST", ack, json{{"eventId", eventId}}.dump());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"acknowledged":true})");
    // The first acknowledgement used the notice up. A client that repeats a successful request
    // gets 404 and false, and should not read that as a reset still pending.
    reply = call("POST", ack, json{{"eventId", eventId}}.dump());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"acknowledged":false})");
    EXPECT_EQ(call("GET", sync).body, R"({"pendingReset":null})");
}

// Malformed JSON, nesting that is too deep and an eventId that is not a string get 400 whoever
// asks. The session is checked only after that.
TEST_F(RigArchiveRouteTest, AcknowledgementsAreParsedBeforeTheSessionIsAsked) {
    const std::string ack = "/api/rigs/" + a + "/cloud-reset-ack";
    const json invalid = error("invalid_request", "The cloud reset acknowledgement was invalid.");
    const json forbidden = error("forbidden", "Sign in to sync this Rig.");
    // SetUp has signed in u1, yet a body without an eventId gets the 403 reply: "{}", "[]" and a
    // bare string all count as having none. An eventId of null is present with the wrong type, so
    // it gets 400.
    const struct {
        std::string body;
        int status;
        json answer;
    } signedIn[] = {
        {"", 400, invalid},
        {"{\"eventId\":", 400, invalid},
        {"[" + std::string(64, '[') + std::string(65, ']'), 400, invalid},
        {R"({"eventId":42})", 400, invalid},
        {R"({"eventId":null})", 400, invalid},
        {"{}", 403, forbidden},
        {"[]", 403, forbidden},
        {R"("eventId")", 403, forbidden},
    };
    for (const auto& c : signedIn) {
        SCOPED_TRACE(c.body);
        const auto reply = call("POST", ack, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(body(reply), c.answer);
    }
    // Nobody signed in: a malformed body is still 400, a good one 403; a guest is no signed-in user.
    SessionContext::resetForTesting();
    // The body is not JSON, so the answer stays 400 even with an empty session.
    EXPECT_EQ(body(call("POST", ack, "nope")), invalid);
    EXPECT_EQ(call("POST", ack, R"({"eventId":"e"})").status, 403);
    auto reply = call("GET", "/api/rigs/" + a + "/cloud-sync");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(body(reply), forbidden);
    // A guest may use the rig routes, but neither reading nor acknowledging a reset notice.
    session().setGuest(true);
    EXPECT_EQ(call("GET", "/api/rigs/" + a + "/cloud-sync").status, 403);
    EXPECT_EQ(call("POST", ack, R"({"eventId":"e"})").status, 403);
}

// A null service yields an empty handler list. Registering that list is allowed, and the path then
// answers 404 like an unknown one.
TEST(RigRouteHandlers, NoRigServiceNoRoutes) {
    httptest::ServerFixture server;
    server.start([](ks::http::HttpServer& http) {
        const auto handlers = ks::http::makeRigRouteHandlers(http, nullptr);
        EXPECT_TRUE(handlers.empty());
        http.setRouteHandlers(ks::http::RouteGroup::Rigs, handlers);
    });
    EXPECT_EQ(httptest::request(server.port, "GET", "/api/rigs").status, 404);
}

} // namespace
