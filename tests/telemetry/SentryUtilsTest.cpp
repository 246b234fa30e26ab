/*
 * Runs the crash reporter against a local endpoint process and judges it by the requests that the
 * endpoint logged. The fixture gives it a private writable root and collects its timers instead of
 * running them, so a test fires the 70, 180 and 960 second passes by hand. Granting consent sends
 * the session envelope, scans for crash records and schedules those passes; the fixture then waits
 * for the workers. Files and metadata that the scan should see must therefore be in place before
 * the grant. The tables at the top need neither endpoint nor fixture.
 */
#include "telemetry/SentryUtils.h"

#include <fstream>

#include "CrashEndpoint.h"

using namespace test;
using nlohmann::json;

namespace {

// The items of an envelope request: header line, then (item header, payload) pairs.
std::vector<std::pair<json, json>> envelopeItems(const json& request) {
    std::vector<std::pair<json, json>> items;
    // The body is text inside the logged JSON request; at() throws when a request has none, which
    // fails the test.
    std::istringstream in(request.at("body").get<std::string>());
    std::string line;
    std::getline(in, line); // envelope header
    std::string header, payload;
    // Takes two lines at a time, which works because each JSON payload is on one line. A last
    // header without a payload ends the loop and is dropped.
    while (std::getline(in, header) && std::getline(in, payload))
        items.emplace_back(json::parse(header), json::parse(payload));
    return items;
}

// Keeps the order of the log, so tests can index the result: puts[2] is the third upload.
std::vector<json> withMethod(const std::vector<json>& requests, const std::string& method) {
    std::vector<json> out;
    for (const auto& r : requests)
        if (r["method"] == method)
            out.push_back(r);
    return out;
}

// Creates missing directories and replaces earlier content. To let a log grow, a test writes the
// old text again with the new line after it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

// Both values are compared as exact text: "True", "1" as the grant and "01" as the version are all
// refused, and so is a missing field.
TEST(SentryConsent, StoredRecordTable) {
    const std::pair<std::map<std::string, std::string>, bool> cases[] = {
        {{{"consent_granted", "true"}, {"consent_version", "1"}}, true},
        {{{"consent_granted", "true"}, {"consent_version", "2"}}, false},
        {{{"consent_granted", "true"}}, false},
        {{{"consent_granted", "True"}, {"consent_version", "1"}}, false},
        {{{"consent_granted", "1"}, {"consent_version", "1"}}, false},
        {{{"consent_granted", "false"}, {"consent_version", "1"}}, false},
        {{{"consent_version", "1"}}, false},
        {{{"consent_granted", "true"}, {"consent_version", "01"}}, false},
    };
    for (const auto& [metadata, expected] : cases)
        EXPECT_EQ(SentryUtils::consentSatisfied(metadata), expected) << json(metadata).dump();

    const auto record = SentryUtils::consentRecord(true, 1700000000);
    EXPECT_EQ(record.at("consent_granted"), "true");
    EXPECT_EQ(record.at("consent_version"), "1");
    EXPECT_EQ(record.at("consent_timestamp"), "2023-11-14T22:13:20Z");
    // A record the program writes itself must pass its own check, or stored consent would be lost
    // at the next start.
    EXPECT_TRUE(SentryUtils::consentSatisfied(record));
    EXPECT_FALSE(SentryUtils::consentSatisfied(SentryUtils::consentRecord(false, 0)));
}

// A null value stands for an unset variable and gives the same result as an empty one. "dev" and
// "prod" are expanded, and "staging" passes through as it is.
TEST(SentryEnvironment, Table) {
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "production"}, {"", "production"}, {"dev", "development"}, {"prod", "production"}, {"staging", "staging"}};
    for (const auto& [value, expected] : cases) {
        if (value)
            ::setenv("KORVSET_SERVICE_ENV", value, 1);
        else
            ::unsetenv("KORVSET_SERVICE_ENV");
        EXPECT_EQ(SentryUtils::resolveSentryEnvironment(), expected) << (value ? value : "(unset)");
    }
    ::unsetenv("KORVSET_SERVICE_ENV");
}

// The type follows from the "_port" number in the name, and the rest of the name does not matter.
// The number must be complete: "_port645" is not taken for 6454 and falls back to "Capture".
TEST(SentryUploads, PcapTypeTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"cap-s1_port6454.pcap", "Art-Net"}, {"cap-s1_port5568.pcap", "sACN"}, {"cap-s1_port5569.pcap", "LLRP"},
        {"cap-s1_port5683.pcap", "Sig-Net"}, {"cap-s1_port9999.pcap", "Capture"}, {"_port6454", "Art-Net"},
        {"_port645", "Capture"}};
    for (const auto& [name, type] : cases)
        EXPECT_EQ(SentryUtils::pcapType(name), type) << name;
}

class SentryReporter : public ReporterFixture {};

TEST_F(SentryReporter, CollectsTheSessionsLogAndNonEmptyCaptures) {
    writeFile(logs() / "korvset-server-test-session.log", "line\n");
    writeFile(logs() / "korvset-test-session_port6454.pcap", "x");
    writeFile(logs() / "korvset-test-session_port5683.pcap", "y");
    writeFile(logs() / "korvset-test-session_port5568.pcap", "");    // empty
    writeFile(logs() / "korvset-test-session_port9999.pcap", "");    // empty until the hook writes it out
    writeFile(logs() / "korvset-other-session_port6454.pcap", "z"); // another session
    writeFile(logs() / "sub" / "korvset-test-session_port5569.pcap", "w"); // not in the directory itself
    // The hook runs before the files are listed (the server writes out what its captures hold).
    static fs::path heldCapture;
    heldCapture = logs() / "korvset-test-session_port9999.pcap";
    // The unary plus turns the lambda into a plain function pointer. Such a lambda cannot capture,
    // which is why the path is held in a static variable.
    SentryUtils::setBeforeCollectingFiles(+[] { std::ofstream(heldCapture, std::ios::app) << "held"; });
    const auto files = SentryUtils::collectLogFiles("test-session");
    // The hook is static and the fixture does not reset it, so it is removed here before it can
    // write into a later test's files.
    SentryUtils::setBeforeCollectingFiles(nullptr);
    // A map makes the comparison independent of the listing order; that the server log comes first
    // is checked separately below.
    std::map<std::string, std::string> types;
    for (const auto& f : files)
        types[f.fileName] = f.type + "|" + f.contentType;
    EXPECT_EQ(types, (std::map<std::string, std::string>{
                         {"korvset-server-test-session.log", "Server|text/plain"},
                         {"korvset-test-session_port6454.pcap", "Art-Net|application/octet-stream"},
                         {"korvset-test-session_port5683.pcap", "Sig-Net|application/octet-stream"},
                         {"korvset-test-session_port9999.pcap", "Capture|application/octet-stream"}}));
    EXPECT_EQ(files.front().type, "Server");
}

TEST_F(SentryReporter, ThreePassesSendChangedFilesOnlyAndRetryFailures) {
    writeFile(logs() / "korvset-server-test-session.log", "first\n");
    writeFile(logs() / "korvset-test-session_port6454.pcap", "capture");
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    // The grant only schedules the passes. Nothing from the logs directory is sent until a timer
    // is fired.
    ASSERT_EQ(timers_.size(), 3u);
    EXPECT_EQ(timers_[0].first.count(), 70);
    EXPECT_EQ(timers_[1].first.count(), 180);
    EXPECT_EQ(timers_[2].first.count(), 960);

    // A session envelope at initialisation, with the key in X-Sentry-Auth.
    auto requests = endpoint.waitForRequests(1);
    // The scan for crash records finds none here, so the session envelope is the only request so
    // far.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/2/envelope/");
    EXPECT_NE(requests[0]["headers"]["X-Sentry-Auth"].get<std::string>().find("sentry_key=" + kTestKey), std::string::npos);
    const auto items = envelopeItems(requests[0]);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first["type"], "session");
    EXPECT_EQ(items[0].second["init"], true);
    EXPECT_EQ(items[0].second["status"], "ok");
    EXPECT_EQ(items[0].second["attrs"]["release"], "korvset@1.0.0");

    // The first pass sends both files, the log before the capture, as collectLogFiles lists them.
    fire(70);
    auto puts = withMethod(endpoint.requests(), "PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_NE(puts[0]["query"].get<std::string>().find("kind=server-log"), std::string::npos);
    EXPECT_NE(puts[1]["query"].get<std::string>().find("kind=pcap"), std::string::npos);

    // The log grew and the service fails: the log is tried (and fails), the capture is unchanged.
    writeFile(logs() / "korvset-server-test-session.log", "first\nsecond\n");
    endpoint.setMode("error");
    fire(180);
    puts = withMethod(endpoint.requests(), "PUT");
    // Two uploads from the first pass and one attempt for the log. A fourth would mean that the
    // unchanged capture was sent again.
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[2]["path"], "/api/2/artifact/test-session/korvset-server-test-session.log");

    endpoint.setMode("ok");
    // The failed attempt left no checksum, so the log goes out again although it has not changed
    // since; the capture is still skipped, which makes four.
    fire(960);
    puts = withMethod(endpoint.requests(), "PUT");
    ASSERT_EQ(puts.size(), 4u);
    EXPECT_EQ(puts[3]["body"], "first\nsecond\n");

    // Nothing changed since: both count as failures.
    const auto result = SentryUtils::uploadSessionArtifacts("install-1", "test-session");
    // An upload skipped as unchanged returns no address, and the summary cannot tell that from an
    // error: two files, none uploaded, two failures.
    EXPECT_EQ(result.totalFiles, 2);
    EXPECT_EQ(result.uploadedFiles, 0);
    EXPECT_EQ(result.failures, 2);

    // Close ends the session with "exited".
    SentryUtils::closeSentry();
    requests = endpoint.requests();
    const auto last = envelopeItems(requests.back());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].second["status"], "exited");
    EXPECT_EQ(last[0].second["init"], false);
}

TEST_F(SentryReporter, WithdrawalStopsLaterPassesAndSendsNothingMore) {
    writeFile(logs() / "korvset-server-test-session.log", "first\n");
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    fire(70);
    // The session envelope and the log of the first pass make two.
    const std::size_t before = endpoint.waitForRequests(2).size();
    ASSERT_EQ(before, 2u);
    // The log must differ from what was sent, or a pass that wrongly ran would skip it as
    // unchanged and the test would not notice.
    writeFile(logs() / "korvset-server-test-session.log", "first\nmore\n");
    SentryUtils::applyConsent(false);
    EXPECT_FALSE(SentryUtils::sentryInitialized);
    EXPECT_FALSE(SentryUtils::uploadsScheduled);
    // The collected tasks still exist after the withdrawal and are really called here; they have
    // to find out for themselves that they are void.
    fire(180);
    fire(960);
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "s", "feedback.txt", "data", "text/plain", "other"));
    SentryUtils::closeSentry();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(endpoint.requests().size(), before); // no passes, no feedback, no closing session

    // A new grant schedules three new passes; the old timers stay dead.
    timers_.clear();
    // The timer list was emptied first, so three counts the new passes alone. This grant also
    // shows that a withdrawal is not final.
    grant(loopbackDsn(endpoint.port()));
    EXPECT_EQ(timers_.size(), 3u);
}

TEST_F(SentryReporter, ScanUploadsNewRecordsOnceWithALinkedFatalEvent) {
    writeFile(sentryDir() / "old.dmp", "old record");
    writeFile(sentryDir() / "nested" / "new.dmp", "new record");
    writeFile(sentryDir() / "notes.txt", "not a record");
    // old.dmp is listed as already sent, so new.dmp is the one record left to upload. The blank
    // line checks that empty entries are ignored.
    writeFile(sentryDir() / "uploaded_minidumps.txt", "old.dmp\n\n");
    // Set before the grant, because the scan started there builds the event. Of the three entries,
    // only llrp_cid may appear in it; the root key and the password hash must be left out.
    SentryUtils::pendingMetadata = {{"llrp_cid", "cid-1"}, {"signet_root_key", "secret!"}, {"admin_password_hash", "h"}};
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    // Three requests are expected: the session envelope, the record's PUT and the fatal event.
    const auto requests = endpoint.waitForRequests(3);
    const auto puts = withMethod(requests, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["path"], "/api/2/artifact/test-session/new.dmp");
    EXPECT_EQ(puts[0]["query"], "sentry_key=" + kTestKey + "&install_id=install-1&kind=minidump");
    EXPECT_EQ(puts[0]["body"], "new record");

    // The session envelope is a POST too, so the items are filtered by type.
    std::vector<json> events;
    for (const auto& r : withMethod(requests, "POST"))
        for (const auto& [header, payload] : envelopeItems(r))
            if (header["type"] == "event")
                events.push_back(payload);
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["logger"], "native-crash");
    EXPECT_EQ(event["message"]["formatted"], "Native server crash (new)");
    // The fingerprint contains the file name, so crashes with different records are not grouped
    // together.
    EXPECT_EQ(event["fingerprint"], json::array({"minidump-new.dmp"}));
    EXPECT_EQ(event["tags"]["os"], "linux");
    EXPECT_EQ(event["tags"]["minidump"], "true");
    EXPECT_EQ(event["tags"]["install_id"], "install-1");
    EXPECT_EQ(event["tags"]["session_id"], "test-session");
    // The event links to the address that the upload returned, so the upload has to come before
    // the event.
    EXPECT_EQ(event["contexts"]["artifacts"]["minidump"], "https://artifacts.invalid/api/2/artifact/test-session/new.dmp");
    EXPECT_EQ(event["contexts"]["system_metadata"], json({{"llrp_cid", "cid-1"}}));
    EXPECT_EQ(event["user"], json({{"id", "install-1"}}));
    // The list is written anew, sorted and without the blank line, and keeps the old entry;
    // dropping it would send old.dmp again at the next scan.
    EXPECT_EQ(test::readText(sentryDir() / "uploaded_minidumps.txt"), "new.dmp\nold.dmp\n");

    // Consent applied again: another scan, nothing new to send.
    SentryUtils::applyConsent(true);
    SentryUtils::waitForWorkers();
    EXPECT_EQ(withMethod(endpoint.requests(), "PUT").size(), 1u);
}

TEST_F(SentryReporter, ReportUserFollowsSignInAndSecretsNeverLeave) {
    writeFile(sentryDir() / "a.dmp", "record a");
    CrashEndpoint endpoint(root_.path());
    // Set before the grant so that the event from the startup scan already carries it. With an
    // e-mail address present, the install id is not added as the user's id.
    SentryUtils::setUser("", "tech@example.org", "");
    grant(loopbackDsn(endpoint.port()));
    std::vector<json> events;
    for (const auto& r : endpoint.waitForRequests(3))
        if (r["method"] == "POST")
            for (const auto& [header, payload] : envelopeItems(r))
                if (header["type"] == "event")
                    events.push_back(payload);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["user"], json({{"email", "tech@example.org"}}));

    SentryUtils::setUser("", "", "");
    EXPECT_TRUE(SentryUtils::captureMessage("probe", "info", "test", {}, {}, {}));
    const auto last = envelopeItems(endpoint.requests().back());
    // After sign-out the user key is missing altogether, not present with empty fields.
    EXPECT_FALSE(last[0].second.contains("user"));
}

TEST_F(SentryReporter, RefusedAddressesSendNothing) {
    // The endpoint still runs here, so that a request sent to its port by mistake would be logged.
    CrashEndpoint endpoint(root_.path());
    // Plain HTTP to another host, an unknown scheme, an unparsable DSN.
    const std::string dsns[] = {"http://" + kTestKey + "@10.255.255.1:" + std::to_string(endpoint.port()) + "/2",
                                "ftp://" + kTestKey + "@127.0.0.1:" + std::to_string(endpoint.port()) + "/2",
                                "http://127.0.0.1:" + std::to_string(endpoint.port())};
    for (const auto& dsn : dsns) {
        grant(dsn);
        // A refused address does not stop initialisation. The reporter counts as started, and
        // sendingAllowed() and the missing uploader configuration are what hold everything back.
        EXPECT_TRUE(SentryUtils::sentryInitialized) << dsn;
        EXPECT_FALSE(SentryUtils::sendingAllowed()) << dsn;
        EXPECT_FALSE(ArtifactUploader::configured()) << dsn;
        EXPECT_FALSE(SentryUtils::captureMessage("probe", "info", "test", {}, {}, {})) << dsn;
        // Returns to the state without consent, so that the next DSN is read by a fresh start.
        SentryUtils::applyConsent(false);
    }
    // There is no request to wait for, so a fixed pause gives a wrongly sent one time to arrive.
    // Even the session envelope must be absent.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(endpoint.requests().empty());
}
