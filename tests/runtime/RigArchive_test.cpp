/*
 * Seeds a SQLite store with two rigs, exports one as gzipped JSON and checks the bytes, the text
 * and the digests. Both rigs get rows of the same shape, so a row of the second one in the export
 * means a missing filter. Most checks start from the fixture's archive helper, which also leaves
 * the file on disk for gzip, sha256sum, python3 and sqlite3, so those tools must be on the path.
 * Direct SQL runs under the store lock, while the gzip export is called without the caller holding
 * it. The last test covers the pending reset row that is read and acknowledged per user.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <zlib.h>

#include "SessionTestSupport.h"
#include "db/RigRepository.h"
#include "db/StoreTestSupport.h"
#include "runtime/RigArchive.h"

using nlohmann::json;

namespace {

// Each name is queried by rigId in the count check, so an entry added here needs that column. The
// eleven names match the table count the content test expects.
constexpr const char* kTables[] = {"devices",        "groups",           "server_state", "device_activity_log",
                                   "sensor_history", "universe_history", "network_sets", "network_set_assets",
                                   "alert_rules",    "alert_incidents",  "alert_transitions"};

// Returns what the command prints on standard output. A nonzero status is appended as text, so an
// equality check fails even when the output itself was right. The number is the raw pclose status,
// and for a pipeline the shell reports its last command only.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) out += "\n[exit " + std::to_string(status) + "]";
    return out;
}

std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    // 31 is 15 + 16: the largest window, plus the flag that makes zlib expect a gzip header and
    // trailer instead of its own.
    inflateInit2(&stream, 31);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char block[65536];
    int result;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        // Appended before the result is tested, because the call that returns Z_STREAM_END can
        // still deliver the last bytes. Any result but Z_OK ends the loop, so cut-off input gives
        // the text decoded up to that point.
        out.append(block, sizeof block - stream.avail_out);
    } while (result == Z_OK);
    inflateEnd(&stream);
    return out;
}

class RigArchiveTest : public ::testing::Test {
protected:
    rttest::SessionScope session;
    dbtest::StoreRoot root;
    // Members are built in this order and destroyed in reverse: the store is opened from root and
    // the repository is built on the store, so neither may move up.
    std::unique_ptr<Rideduvez> store = root.open();
    RigRepository rigs{*store};
    std::string rigA;
    std::string rigB;
    std::string archivePath = (root.root() / "archive.json.gz").string();

    void SetUp() override {
        rigA = (*rigs.create("Stage A", "selected", {1, 2}))["id"].get<std::string>();
        rigB = (*rigs.create("Stage B", "all", {}))["id"].get<std::string>();
        const StoreLock lock = store->lock();
        SQLite::Database& db = store->database();
        for (const std::string& rig : {rigA, rigB}) {
            // The first device is live, with non-ASCII text and a fractional number; the second is
            // marked deleted and has a NULL name. The export has to keep both rows but count one.
            db.exec("INSERT INTO devices (id, rigId, deviceName, dmxPersonalityIndex, deleted) VALUES ('" + rig +
                    "-d1', '" + rig + "', 'Spot ünï', 2.5, 0)");
            db.exec("INSERT INTO devices (id, rigId, deviceName, deleted) VALUES ('" + rig + "-d2', '" + rig +
                    "', NULL, 1)");
            // 0.1 has no exact binary form, so it shows whether a double survives the trip through
            // text.
            db.exec("INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) VALUES ('" + rig +
                    "', 'd1', 1, 1000, 21.5, 215), ('" + rig + "', 'd1', 1, 2000, 0.1, NULL)");
            // The first blob holds a zero byte, which would cut it short if it were handled as a C
            // string. The second is empty, which is not the same as NULL.
            db.exec("INSERT INTO network_set_assets (rigId, set_id, name, bytes) VALUES ('" + rig +
                    "', 's1', 'plot.png', X'00FF10'), ('" + rig + "', 's1', 'empty', X'')");
            // This key has the rig's own prefix and still must not reach the archive, unlike the
            // alerts key below it.
            db.exec("INSERT INTO settings (key, value, extra) VALUES ('rig:" + rig + ":webhookNamespace', 'secret-ns', NULL)");
            db.exec("INSERT INTO settings (key, value) VALUES ('rig:" + rig + ":alerts', '{\"on\":true}')");
        }
        // A key without a rig prefix, to show that store-wide settings stay out.
        db.exec("INSERT INTO settings (key, value) VALUES ('korvset_settings', '{}')");
        db.exec("INSERT INTO rig_cloud_sync (rig_id, user_id, pending_reset_event_id, pending_reset_rig_name, "
                "pending_reset_at) VALUES ('" + rigA + "', 'user-1', 'ev-1', 'Stage A', '2026-01-02T03:04:05Z')");
    }

    std::string writeArchive() {
        const std::string bytes = ks::cloud::gzipRigArchive(*store, rigA);
        dbtest::writeBytes(archivePath, bytes);
        return bytes;
    }

    // Asks a separate sqlite3 process, so it sees only what is committed to the file. The SQL
    // stands inside shell double quotes, so a double quote in it must arrive with a backslash. The
    // result keeps its newline.
    std::string sqliteCount(const std::string& sql) {
        return run("sqlite3 '" + root.databaseFile().string() + "' \"" + sql + "\"");
    }
};

}  // namespace

TEST_F(RigArchiveTest, ThePeersAgreeOnTheArchive) {
    const std::string bytes = writeArchive();
    EXPECT_EQ(run("gzip -t '" + archivePath + "' && echo ok"), "ok\n");
    // sha256sum prints the digest, then the file name; the first 64 characters are the 32 bytes in
    // hex. This digest covers the compressed bytes, not the content digest stored in the JSON.
    EXPECT_EQ(run("sha256sum '" + archivePath + "' | cut -c1-64"), ks::cloud::archiveSha256(bytes) + "\n");

    // python3 recomputes the digest over the canonical text and counts the rows.
    const std::string script = R"PY(
import gzip, hashlib, json, sys
archive = json.loads(gzip.open(sys.argv[1]).read().decode('utf-8'))
stored = archive.pop('contentSha256')
text = json.dumps(archive, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
print('digest', 'ok' if hashlib.sha256(text.encode('utf-8')).hexdigest() == stored else 'mismatch')
print(json.dumps({name: len(rows) for name, rows in archive['tables'].items()}, sort_keys=True))
)PY";
    const std::string scriptPath = (root.root() / "check.py").string();
    dbtest::writeBytes(scriptPath, script);
    const std::string out = run("python3 '" + scriptPath + "' '" + archivePath + "'");
    // rfind with position 0 is a prefix test. It has to hold before going on, since the next line
    // takes everything after the first newline as the JSON object of counts.
    ASSERT_EQ(out.rfind("digest ok\n", 0), 0u) << out;
    const json counts = json::parse(out.substr(out.find('\n') + 1));
    for (const char* table : kTables) {
        SCOPED_TRACE(table);
        const std::string expected =
            sqliteCount(std::string("SELECT COUNT(*) FROM \\\"") + table + "\\\" WHERE rigId='" + rigA + "'");
        EXPECT_EQ(std::to_string(counts[table].get<int>()) + "\n", expected);
    }
}

TEST_F(RigArchiveTest, TheContentIsTheRigsOnly) {
    const std::string text = gunzip(writeArchive());
    const json archive = json::parse(text);
    EXPECT_EQ(archive["format"], "nolvar-rig");
    EXPECT_EQ(archive["formatVersion"], 1);
    EXPECT_GT(archive["databaseSchemaVersion"].get<int>(), 0);
    // Only the device with deleted = 0 is counted, although the table below carries both rows.
    EXPECT_EQ(archive["deviceCount"], 1);
    EXPECT_EQ(archive["rig"]["id"], rigA);
    EXPECT_EQ(archive["rig"]["selectedUniverses"], json({1, 2}));
    EXPECT_EQ(archive["rig"]["lastOpenedAt"], "");
    EXPECT_EQ(archive["tables"].size(), 11u);
    const json& devices = archive["tables"]["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["deviceName"], "Spot ünï");
    EXPECT_EQ(devices[0]["dmxPersonalityIndex"], 2.5);
    EXPECT_TRUE(devices[1]["deviceName"].is_null());
    EXPECT_EQ(devices[1]["deleted"], 1);
    const json& assets = archive["tables"]["network_set_assets"];
    ASSERT_EQ(assets.size(), 2u);
    // The bytes 00 FF 10 split into the six-bit values 0, 15, 60 and 16, which base64 writes as A,
    // P, 8 and Q.
    EXPECT_EQ(assets[0]["bytes"], json({{"$binary", "AP8Q"}}));
    EXPECT_EQ(assets[1]["bytes"], json({{"$binary", ""}}));
    EXPECT_EQ(archive["tables"]["sensor_history"][1]["value"], 0.1);
    EXPECT_TRUE(archive["tables"]["groups"].empty());
    // The searches run over the whole text, so a leak is found in whatever field it lands.
    EXPECT_EQ(text.find(rigB), std::string::npos);
    EXPECT_EQ(text.find("secret-ns"), std::string::npos);
    EXPECT_EQ(text.find("webhookNamespace"), std::string::npos);
    EXPECT_EQ(text.find("korvset_settings"), std::string::npos);
    for (const auto& setting : archive["settings"]) {
        EXPECT_EQ(setting["key"].get<std::string>().rfind("rig:" + rigA + ":", 0), 0u);
    }
    // Object keys are written in sorted order, which puts the digest in front of
    // databaseSchemaVersion and the rest.
    EXPECT_EQ(text.rfind("{\"contentSha256\":\"", 0), 0u);
}

TEST_F(RigArchiveTest, TheStreamedTextIsOneDumpOfTheTree) {
    const std::string text = gunzip(writeArchive());
    const json streamed = json::parse(text);
    // Parsing and dumping again must give the same bytes. That fails if the streamed writer
    // departs from the library's key order, spacing, escaping or number format, and the digest
    // depends on all of these.
    EXPECT_EQ(streamed.dump(), text);
    json tree;
    {
        const StoreLock lock = store->lock();
        tree = ks::cloud::exportRigArchive(store->database(), rigA);
    }
    // Same content apart from the export time (and so the digest).
    json a = streamed;
    json b = tree;
    for (json* j : {&a, &b}) {
        j->erase("exportedAt");
        j->erase("contentSha256");
    }
    EXPECT_EQ(a, b);
    json withoutDigest = tree;
    withoutDigest.erase("contentSha256");
    // The digest is taken over the compact dump without its own field, so the field has to be
    // erased before recomputing.
    EXPECT_EQ(tree["contentSha256"], ks::cloud::archiveSha256(withoutDigest.dump()));
}

TEST_F(RigArchiveTest, InvalidTextIsWrittenAsReplacementCharacters) {
    {
        const StoreLock lock = store->lock();
        // FF can't occur in UTF-8 and 41 is the letter A, so the column holds one invalid byte
        // followed by valid text.
        store->database().exec("UPDATE devices SET deviceName = CAST(X'FF41' AS TEXT) WHERE id = '" + rigA + "-d1'");
    }
    const std::string text = gunzip(writeArchive());
    const json archive = json::parse(text);
    // The literal is split because A is a hex digit: written as one piece, the last escape would
    // read BDA instead of BD.
    EXPECT_EQ(archive["tables"]["devices"][0]["deviceName"], "\xEF\xBF\xBD" "A");
    json withoutDigest = archive;
    withoutDigest.erase("contentSha256");
    // The digest matches the text after replacement, so a reader can verify it without knowing the
    // stored bytes.
    EXPECT_EQ(archive["contentSha256"], ks::cloud::archiveSha256(withoutDigest.dump()));
}

TEST_F(RigArchiveTest, Errors) {
    EXPECT_THROW(ks::cloud::gzipRigArchive(*store, ""), std::invalid_argument);
    try {
        ks::cloud::gzipRigArchive(*store, "no-such-rig");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Rig not found");
    }
    // Taken only now: the gzip calls above run without it, while the calls below work on the
    // database directly.
    const StoreLock lock = store->lock();
    EXPECT_THROW(ks::cloud::exportRigArchive(store->database(), ""), std::invalid_argument);
    EXPECT_THROW(ks::cloud::exportRigArchive(store->database(), "no-such-rig"), std::runtime_error);
}

TEST_F(RigArchiveTest, ASettingsWriteCompletesWhileAnExportRuns) {
    {
        const StoreLock lock = store->lock();
        SQLite::Database& db = store->database();
        // One transaction for all the rows; otherwise each insert would commit by itself and the
        // setup would take far longer.
        db.exec("BEGIN");
        SQLite::Statement insert(db, "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) VALUES (?, 'd', 1, ?, 1.5)");
        for (int i = 0; i < 200000; ++i) {
            insert.bind(1, rigA);
            insert.bind(2, i);
            insert.exec();
            insert.reset();
        }
        db.exec("COMMIT");
    }
    // Read by this thread while the exporter clears it. The plain string next to it needs no such
    // care, as it is read only after the join.
    std::atomic<bool> exporting{true};
    std::string bytes;
    std::thread exporter([&] {
        bytes = ks::cloud::gzipRigArchive(*store, rigA);
        exporting = false;
    });
    int writesDuringExport = 0;
    for (int i = 0; i < 2000 && exporting; ++i) {
        {
            const StoreLock lock = store->lock();
            store->database().exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('rig:" + rigA +
                                   ":counter', '" + std::to_string(i) + "')");
        }
        // Checked again after the write, so a write that finished only once the export was over is
        // not counted.
        if (exporting) ++writesDuringExport;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    exporter.join();
    EXPECT_GT(writesDuringExport, 0);
    // The export saw one snapshot: every history row, whatever the writes did meanwhile.
    const json archive = json::parse(gunzip(bytes));
    // The 200000 rows inserted here plus the two from SetUp.
    EXPECT_EQ(archive["tables"]["sensor_history"].size(), 200002u);
}

TEST_F(RigArchiveTest, PendingResetAndAcknowledge) {
    const auto pending = ks::cloud::pendingReset(*store, rigA, "user-1");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->eventId, "ev-1");
    EXPECT_EQ(pending->rigName, "Stage A");
    EXPECT_EQ(pending->createdAt, "2026-01-02T03:04:05Z");
    EXPECT_FALSE(ks::cloud::pendingReset(*store, rigA, "user-2"));
    // A wrong event id must leave the row in place, which the successful call after it proves.
    // Acknowledging the same event twice returns false the second time.
    EXPECT_FALSE(ks::cloud::acknowledgeReset(*store, rigA, "user-1", "ev-other"));
    EXPECT_TRUE(ks::cloud::acknowledgeReset(*store, rigA, "user-1", "ev-1"));
    EXPECT_FALSE(ks::cloud::acknowledgeReset(*store, rigA, "user-1", "ev-1"));
    EXPECT_FALSE(ks::cloud::pendingReset(*store, rigA, "user-1"));
}
