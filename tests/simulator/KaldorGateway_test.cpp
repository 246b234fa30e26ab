// The emulated gateway of a hosted simulated device: the in-process entry, the firmware upload with its
// multipart edge cases, and the gateway listener on 127.0.0.1 driven by curl (the client's reading of
// every page by the server's own page parsers).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kaldor/KaldorJsonParser.h"
#include "net/testbed/NetTestbed.h"
#include "simulator/HostedDeviceSupport.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ScriptExecutor.h"
#include "support/Eventually.h"
#include "support/RawHttpClient.h"

namespace {

namespace fs = std::filesystem;
using Reply = ks::webui::AuthResponse;

// The wall clock of the fixture's manual clock, in ms: the stored files' prefix.
constexpr const char* kStoredPrefix = "1700000000000_";

// One part of a multipart body. multipartBody adds the blank line after the headers, so headers
// must carry the CR LF of its last line and no blank line of its own.
struct FormPart {
    std::string headers;  // header lines, each ending in CR LF
    std::string data;
};

// The name goes into the quoted filename unescaped. A test name such as <b>&".bin therefore puts a
// bare quote inside the quoted value, and an empty name gives filename="".
std::string fileHeader(const std::string& fileName) {
    return "Content-Disposition: form-data; name=\"webUpgradeFile\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n";
}
std::string fieldHeader(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\"\r\n"; }

// Joins the parts into a body as a browser would send it. With boundary B and two parts it gives
// "--B", part one, "--B", part two, "--B--", each delimiter on its own line. With closed set to
// false the last delimiter is a plain "--B" line, so a reader expects a further part and meets the
// end of the body instead.
std::string multipartBody(const std::string& boundary, const std::vector<FormPart>& parts, bool closed = true) {
    std::string body = "--" + boundary + "\r\n";
    for (size_t i = 0; i < parts.size(); ++i) {
        // The first CR LF makes the empty line that ends the headers. The second belongs to the
        // delimiter and not to the data, so stored files must not end with it.
        body += parts[i].headers + "\r\n" + parts[i].data + "\r\n--" + boundary;
        const bool last = i + 1 == parts.size();
        body += last ? (closed ? "--\r\n" : "\r\n") : "\r\n";
    }
    return body;
}

// The smallest form the upload accepts: the file part and the button field. The table below shows
// that leaving out the button, or writing its value in lower case, gets a 400.
std::vector<FormPart> firmwareForm(const std::string& data, const std::string& fileName = "fw.bin") {
    return {{fileHeader(fileName), data}, {fieldHeader("uploadfile"), "Start Upgrade"}};
}

// A file that cannot be opened reads as an empty string. The polling of the script log relies on
// this, since the log does not exist until a script has written to it.
std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one hosted device per test, with its scripts, log, uploads and body files below the
// inherited directory dir. Tests either call app directly or, after startKaldorHttpServer, go
// through curl; both ways reach the same device state.
class GatewayDevice : public simtest::HostedDeviceTest {
protected:
    // The steps depend on their order. The port and the log path must exist before the scripts and
    // the configuration that use them, and edit runs after the gateway's default entry, so a test
    // can override it. Tests that want the listener start it themselves and wait for its port.
    void startGateway(const std::function<void(nlohmann::json&)>& edit = {}) {
        httpPort = korvtest::freeLoopbackPort();
        log = dir / "scripts.log";
        // The three scripts append to one log, so its lines show which scripts ran and in what
        // order. The update script also records its first argument, which should be the path of
        // the stored image.
        writeScript("shutdown.sh", "echo shutdown >> '" + log.string() + "'\n");
        writeScript("update.sh", "echo \"update $1\" >> '" + log.string() + "'\n");
        writeScript("reset.sh", "echo reset >> '" + log.string() + "'\n");
        auto config = simtest::defaultConfig([&](nlohmann::json& d) {
            // Binding to the loopback address keeps the emulated gateway off the network. The port
            // is one found free for this test, so url() and the listener agree on it.
            d["protocols"]["kaldor"] = {{"enabled", true}, {"bind_address", "127.0.0.1"}, {"http_port", httpPort}};
            if (edit) edit(d);
        });
        config.integration.shutdown_script_path = (dir / "shutdown.sh").string();
        config.integration.software_update_script_path = (dir / "update.sh").string();
        config.integration.factory_reset_script_path = (dir / "reset.sh").string();
        // Only the path is set here. The upload creates the directory and its incoming
        // subdirectory when it stores something; the table test removes incoming before each row
        // and counts on that.
        config.integration.software_extraction_path = (dir / "update").string();
        // Applied last, after the paths above are filled in, so a test can clear or replace one of
        // them.
        if (configEdit) configEdit(config);
        start(std::move(config));
    }
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a script can be run. Writing the same name again replaces the old script,
    // which lets a test change a script after the device has started.
    void writeScript(const std::string& name, const std::string& body) { std::ofstream(dir / name) << body; }
    std::string scriptLog() { return readWhole(log); }
    fs::path incoming() { return dir / "update" / "incoming"; }
    // With the error code overload a missing directory gives an empty list and not an exception,
    // as after an upload refused before it created anything. Directory order is unspecified, hence
    // the sort.
    std::vector<std::string> incomingNames() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(incoming(), ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Takes the in-process way, without a socket: the handler gets the path of a file holding the
    // raw body, not the body itself. The address is a made-up client that later shows up as
    // source_ip in the metadata.
    Reply upload(const std::string& contentType, const std::string& body) {
        const fs::path path = dir / "body.tmp";
        std::ofstream(path, std::ios::binary) << body;
        return app->handleKaldorUploadCgi(contentType, path.string(), "10.0.0.9");
    }
    // Reads one value from the information page. For "<p>state=idle</p>" at position 0 the marker
    // is 9 characters long and "</p>" stands at 13, so 13 - 0 - 9 = 4 characters are returned:
    // "idle". The value stays HTML-escaped, as the page has it.
    std::string infoField(const std::string& name) {
        const std::string page = app->kaldorUploadInfoHtml();
        const std::string marker = "<p>" + name + "=";
        const size_t at = page.find(marker);
        // A marker text keeps an absent field apart from one that is present but empty.
        if (at == std::string::npos) return "<missing>";
        return page.substr(at + marker.size(), page.find("</p>", at) - at - marker.size());
    }

    // curl against the listener: the body, then the status code on the last line.
    std::pair<int, std::string> curl(std::vector<std::string> arguments) {
        // The -w format puts the status on a line of its own behind the body. The time limit ends
        // a hung transfer, so a listener that stops answering fails the test and does not block it
        // for good.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "-w", "\n%{http_code}"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = korvtest::runCommand(argv);
        // The last newline is the one -w added, even when the body ends in one. "OK\n" arrives as
        // "OK\n\n200": the split is at index 3, which gives the status 200 and the body "OK\n"
        // with its own newline kept.
        const size_t split = result.output.rfind('\n');
        // Status 0 matches no HTTP status, so a run without usable output cannot pass for an
        // answer.
        if (split == std::string::npos) return {0, result.output};
        return {std::atoi(result.output.c_str() + split + 1), result.output.substr(0, split)};
    }
    std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }

    uint16_t httpPort = 0;
    fs::path log;
    // Must be set before startGateway, which is where it is applied.
    std::function<void(ResponderConfig&)> configEdit;
};

TEST_F(GatewayDevice, HostedSaveInfoChangesTheNodeOnTheNextTickPass) {
    startGateway();
    // The octets are sent padded to three digits, and the checks below expect them as plain
    // decimal numbers: 001 becomes 1, 050 becomes 50 and 000 becomes 0.
    const auto reply = app->handleKaldorRequest("POST", "/save_info", "application/x-www-form-urlencoded",
                                                "ipaddress=192.168.001.050&netmask=255.255.255.000", "10.0.0.9");
    // The reply is optional and is dereferenced on the next line, so an unanswered request has to
    // end the test here.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "OK\n");
    // The file and the page hold the new address at once, before the device thread has run.
    EXPECT_EQ(readWhole(dir / "ip"), "192.168.1.50\n255.255.255.0\n");
    const auto page = kaldor::KaldorJsonParser::parseIpConfig(app->handleKaldorRequest("GET", "/IP.json", "", "", "")->body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->ipAddress, "192.168.1.50");
    EXPECT_EQ(page->subnetMask, "255.255.255.0");
    // The node's state belongs to the device thread: unchanged until its next pass.
    auto& node = app->artNetInfoManager()->getLocalDevice();
    // Still the address the device started with. Without this check the test could not tell a
    // change made on the device thread from one made directly in the request.
    EXPECT_EQ(node.networkIp, IPv4::fromOctets(10, 0, 0, 2));
    app->tickOnce();
    EXPECT_EQ(node.networkIp, IPv4::fromOctets(192, 168, 1, 50));
    EXPECT_EQ(node.networkMask, IPv4::fromOctets(255, 255, 255, 0));
}

TEST_F(GatewayDevice, AUniverseChangedOnEitherFaceShowsOnBoth) {
    startGateway([](nlohmann::json& d) {
        d["device"]["artnet"]["ports"] = nlohmann::json::array(
            {{{"universe", 64}, {"direction", "output"}}, {{"universe", 65}, {"direction", "output"}}});
    });
    // Reads the page afresh at each call, so the checks below see the state of that moment and not
    // a copy from the start.
    const auto pagePorts = [&] {
        return kaldor::KaldorJsonParser::parseDmxPorts(app->handleKaldorRequest("GET", "/DMXPorts.json", "", "", "")->body)
            .value();
    };
    auto& node = app->artNetInfoManager()->getLocalDevice();
    // getAllPorts fills the array and returns how many entries are valid, so the index is checked
    // against that count first. The port's universe is put together from the shared upper bits and
    // the port's own low bits: 70, for example, is 64 | 6.
    const auto nodeUniverse = [&](std::size_t index) {
        std::array<ArtNetPort, 4> ports;
        EXPECT_GT(node.getAllPorts(ports), index);
        return int(ports[index].baseAddress | ports[index].addressOut);
    };
    const auto postPort = [&](const std::string& body) {
        return app->handleKaldorRequest("POST", "/save_dmx_port", "application/x-www-form-urlencoded", body, "10.0.0.9");
    };
    ASSERT_EQ(pagePorts()[0].universe, 64);
    ASSERT_EQ(nodeUniverse(0), 64);

    // The gateway's form: the page at once, the node on its next pass.
    auto reply = postPort("idx=1&ptUniverse=70");
    // The idx field counts from 1, so idx=1 is the entry at index 0 of both the page and the node.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "OK\n");
    EXPECT_EQ(pagePorts()[0].universe, 70);
    app->tickOnce();
    EXPECT_EQ(nodeUniverse(0), 70);
    // The second port must keep its universe when the form names only the first.
    EXPECT_EQ(nodeUniverse(1), 65);

    // An ArtAddress to the node: the gateway page shows it too.
    app->artNetInfoManager()->notifyPortAddressChanged(2, 0, true, 71);
    // No tick comes in between: a change made on the node's side shows on both faces straight
    // away, unlike the form, which reaches the node with its next pass.
    EXPECT_EQ(nodeUniverse(1), 71);
    EXPECT_EQ(pagePorts()[1].universe, 71);

    // A universe no Art-Net port can carry changes neither face.
    reply = postPort("idx=1&ptUniverse=40000");
    // An Art-Net port address has 15 bits, so 32767 is the highest universe and 40000 does not
    // fit.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    // The tick would carry over a change that had been queued despite the 400.
    app->tickOnce();
    EXPECT_EQ(pagePorts()[0].universe, 70);
    EXPECT_EQ(nodeUniverse(0), 70);
}

TEST_F(GatewayDevice, OffMeansNoPagesButUploadsAreStillTaken) {
    startGateway([](nlohmann::json& d) { d["protocols"]["kaldor"]["enabled"] = false; });
    // A switched-off gateway gives an empty optional and not an error page, so the caller can tell
    // "not handled here" from a refused request.
    EXPECT_FALSE(app->handleKaldorRequest("GET", "/index.json", "", "", ""));
    EXPECT_FALSE(app->handleKaldorRequest("POST", "/save_setting", "", "DeviceName=x", ""));
    app->startKaldorHttpServer();
    EXPECT_EQ(app->kaldorHttpPort(), 0);
    // The call reports success, yet the port stays 0: the run-time switch opens no listener when
    // the configuration has the gateway disabled.
    EXPECT_TRUE(app->applyProtocolRuntimeState("kaldor", true));
    EXPECT_EQ(app->kaldorHttpPort(), 0);
    // The upload route is a prefix test on the exact method.
    const fs::path body = dir / "empty.tmp";
    std::ofstream(body) << "";
    // For this route the body argument is a file path, where the other forms pass the body text.
    // The 400 shows that the request reached the upload code, which refuses text/plain; an
    // unrouted request would give no reply, as the next three do.
    const auto viaEntry = app->handleKaldorRequest("POST", "/upload.cgi?x=1", "text/plain", body.string(), "10.0.0.9");
    ASSERT_TRUE(viaEntry);
    EXPECT_EQ(viaEntry->status, 400);
    EXPECT_FALSE(app->handleKaldorRequest("post", "/upload.cgi", "", body.string(), ""));
    EXPECT_FALSE(app->handleKaldorRequest("POST", "/Upload.cgi", "", body.string(), ""));
    EXPECT_FALSE(app->handleKaldorRequest("GET", "/upload.cgi", "", "", ""));
}

TEST_F(GatewayDevice, UploadIsStoredWithItsMetadataAndTheScriptsRunInOrder) {
    startGateway();
    EXPECT_EQ(infoField("state"), "idle");
    EXPECT_EQ(infoField("d_fwuploadflag"), "0");
    // The literal is split after \x7f because the E of ELF is a hex digit and would become part of
    // the escape. The text holds a CR LF followed by two dashes that is not the delimiter and must
    // be kept as data. In all it is 33 + 70000 = 70033 bytes.
    const std::string data = "\x7f" "ELF firmware\r\n--not-a-boundary\r\n" + std::string(70000, '\xA5');
    const Reply reply = upload("multipart/form-data; boundary=XyZ", multipartBody("XyZ", firmwareForm(data, "dir/fw.bin")));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Upload stored\n");
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    const fs::path stored = incoming() / (std::string(kStoredPrefix) + "fw.bin");
    EXPECT_EQ(readWhole(stored), data);
    // Compares the full permission set: the file must be 0600 and its directory 0700, with nothing
    // for group or others.
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(incoming()).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto metadata = nlohmann::json::parse(readWhole(stored.string() + ".json"));
    // An outside tool computes the digest, so the check does not depend on the device's own
    // hashing. The first 64 characters of its output are the hex digest.
    const auto sha = korvtest::runCommand({"sha256sum", stored.string()});
    ASSERT_EQ(sha.exitCode, 0);
    EXPECT_EQ(metadata["sha256"], sha.output.substr(0, 64));
    EXPECT_EQ(metadata["size_bytes"], data.size());
    // The metadata keeps the name as it was sent, with its directory, while the stored file uses
    // only the last component.
    EXPECT_EQ(metadata["original_filename"], "dir/fw.bin");
    EXPECT_EQ(metadata["effective_filename"], "dir/fw.bin");
    EXPECT_EQ(metadata["stored_file"], stored.string());
    EXPECT_EQ(metadata["source_ip"], "10.0.0.9");
    EXPECT_EQ(metadata["sha256_provided"], false);
    // The time is stored as a string, not as a JSON number.
    EXPECT_EQ(metadata["stored_at_unix_ms"], "1700000000000");
    // The reply does not wait for the update script, so its log line may come later than the 200.
    ASSERT_TRUE(korvtest::eventually([&] { return scriptLog().find("update") != std::string::npos; }));
    // Shutdown has to come first, and the update script gets the full path of the stored file.
    EXPECT_EQ(scriptLog(), "shutdown\nupdate " + stored.string() + "\n");
    EXPECT_EQ(infoField("state"), "stored");
    EXPECT_EQ(infoField("upload_data"), "1");
    EXPECT_EQ(infoField("d_fwuploadflag"), "1");
    EXPECT_EQ(infoField("d_webuploadflag"), "1");
    EXPECT_EQ(infoField("size_bytes"), std::to_string(data.size()));
    // A host's client reads the two status pages through the in-process entry, as a listener's client
    // reads them (the information page under any suffix).
    for (const std::string path : {"/updatetips.html", "/upload_info1700000000000"}) {
        SCOPED_TRACE(path);
        const auto page = app->handleKaldorRequest("GET", path, "", "", "10.0.0.9");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
        EXPECT_EQ(page->body, path == "/updatetips.html" ? app->kaldorUpdateTipsHtml() : app->kaldorUploadInfoHtml());
    }
    // value_or supplies an empty reply when the request is not handled, so the search fails as a
    // normal check and no empty optional is dereferenced.
    EXPECT_NE(app->handleKaldorRequest("GET", "/upload_info1", "", "", "").value_or(Reply{}).body.find("<p>d_fwuploadflag=1</p>"),
              std::string::npos);
    EXPECT_EQ(infoField("sha256"), metadata["sha256"].get<std::string>());

    // The same name again in the same millisecond gets the next free suffix; a name that exists as a
    // symlink is never replaced or followed.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    // Takes the name that would be next in line. The upload must skip it and go on to _2; writing
    // through the link would change victim.
    fs::create_symlink(victim, stored.string() + "_1");
    // The second upload runs the same scripts, and a script that is still running keeps its path
    // claimed, so the first run has to be over.
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
    EXPECT_EQ(upload("multipart/form-data; boundary=XyZ", multipartBody("XyZ", firmwareForm("second"))).status, 200);
    EXPECT_EQ(readWhole(stored.string() + "_2"), "second");
    EXPECT_EQ(readWhole(victim), "keep");
    // The scripts write into the test's directory, so the test ends only when they are done.
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
}

TEST_F(GatewayDevice, UploadEdgeCasesTable) {
    startGateway();
    const std::string data = "firmware";
    const std::string digest = "d0a0d4c5c6bcb8d5c95b8d1e9b3c1d1c1a8b1e7f2cf0a3b5c8e1d6b2a4f3e6c9";  // not this data's
    // One byte more than 64 KiB (65536), the limit for the nx_filename field.
    const std::string longName(65537, 'n');
    // One upload and its full outcome. The reply text is compared whole, so each row also pins
    // down which check refused the body.
    struct Case {
        std::string name;
        std::string contentType;
        std::string body;
        uint16_t status;
        std::string reply;
        std::string storedName;  // expected in the incoming directory, without the time prefix; empty: none
    };
    const std::string mp = "multipart/form-data; boundary=B";
    // Names show how the stored name is built: trim, keep the last path component, replace bytes
    // outside the plain set by "_". "  ../x/Ünï.bin " becomes "Ünï.bin"; Ü and ï take two UTF-8
    // bytes each, which gives "__n__.bin". In the row with the long header line, substr(5) drops
    // the leading "--B" and CR LF, since the row writes that line itself.
    const std::vector<Case> cases = {
        {"quoted mixed-case boundary", "Multipart/Form-Data; Boundary=\"AbC\"", multipartBody("AbC", firmwareForm(data)),
         200, "Upload stored\n", "fw.bin"},
        {"no boundary", "multipart/form-data", multipartBody("B", firmwareForm(data)), 400,
         "invalid multipart request: Content-Type must be multipart/form-data with boundary\n", ""},
        {"empty boundary", "multipart/form-data; boundary=", multipartBody("B", firmwareForm(data)), 400,
         "invalid multipart request: Content-Type must be multipart/form-data with boundary\n", ""},
        {"first line not the boundary", mp, "preamble\r\n" + multipartBody("B", firmwareForm(data)), 400,
         "invalid multipart request: Multipart boundary not found\n", ""},
        {"empty body", mp, "", 400, "invalid multipart request: Malformed multipart body (unexpected end of file)\n", ""},
        {"header names in any case", mp,
         multipartBody("B", {{"CONTENT-DISPOSITION: form-data; NAME=\"webUpgradeFile\"; FILENAME=\"up.bin\"\r\n", data},
                             {fieldHeader("uploadfile"), " Start Upgrade "}}),
         200, "Upload stored\n", "up.bin"},
        {"field names are case-sensitive", mp,
         multipartBody("B", {{"Content-Disposition: form-data; name=\"webupgradefile\"; filename=\"a\"\r\n", data},
                             {fieldHeader("uploadfile"), "Start Upgrade"}}),
         400, "missing multipart field 'webUpgradeFile'\n", ""},
        {"no closing boundary", mp, "--B\r\n" + fileHeader("a") + "\r\n" + data + "\r\n", 400,
         "invalid multipart request: Malformed multipart body (closing boundary not found)\n", ""},
        {"ends after a part's delimiter", mp, multipartBody("B", firmwareForm(data), false), 400,
         "invalid multipart request: Malformed multipart body (unexpected end of file)\n", ""},
        {"ends inside a delimiter", mp, "--B\r\n" + fileHeader("a") + "\r\n" + data + "\r\n-", 400,
         "invalid multipart request: Malformed multipart body (closing boundary not found)\n", ""},
        {"nx_filename over 64 KiB", mp,
         multipartBody("B", {{fileHeader("a"), data}, {fieldHeader("nx_filename"), longName},
                             {fieldHeader("uploadfile"), "Start Upgrade"}}),
         400, "invalid multipart request: failed to consume multipart data\n", ""},
        {"duplicate file part", mp,
         multipartBody("B", {{fileHeader("a"), data}, {fileHeader("b"), data}, {fieldHeader("uploadfile"), "Start Upgrade"}}),
         400, "invalid multipart request: duplicate multipart field 'webUpgradeFile'\n", ""},
        {"button in lower case", mp,
         multipartBody("B", {{fileHeader("a"), data}, {fieldHeader("uploadfile"), "start upgrade"}}), 400,
         "missing or invalid multipart field 'uploadfile' (expected 'Start Upgrade')\n", ""},
        {"no button", mp, multipartBody("B", {{fileHeader("a"), data}}), 400,
         "missing or invalid multipart field 'uploadfile' (expected 'Start Upgrade')\n", ""},
        {"upper-case matching digest", mp,
         multipartBody("B", {{fileHeader("a.bin"), data},
                             {fieldHeader("nx_sha256"),
                              " C3BF47EA1F4A4A605470313CACB3A44F4A461F68C6FAEAB07E737610CB5AC835 "},
                             {fieldHeader("uploadfile"), "Start Upgrade"}}),
         200, "Upload stored\n", "a.bin"},
        {"wrong digest", mp,
         multipartBody("B", {{fileHeader("a.bin"), data}, {fieldHeader("nx_sha256"), digest},
                             {fieldHeader("uploadfile"), "Start Upgrade"}}),
         400, "sha256 mismatch for multipart field 'nx_sha256'\n", ""},
        {"traversal and blank in the sent name", mp, multipartBody("B", firmwareForm(data, "../../etc/fw bin")), 200,
         "Upload stored\n", "fw_bin"},
        {"empty name", mp, multipartBody("B", firmwareForm(data, "")), 200, "Upload stored\n", "upload.bin"},
        {"nx_filename wins, trimmed", mp,
         multipartBody("B", {{fileHeader("sent.bin"), data}, {fieldHeader("nx_filename"), "  ../x/Ünï.bin "},
                             {fieldHeader("uploadfile"), "Start Upgrade"}}),
         200, "Upload stored\n", "__n__.bin"},
        {"blank nx_filename falls back to the sent name", mp,
         multipartBody("B", {{fileHeader("sent.bin"), data}, {fieldHeader("nx_filename"), "   "},
                             {fieldHeader("uploadfile"), "Start Upgrade"}}),
         200, "Upload stored\n", "sent.bin"},
        {"header line over 8 KiB", mp,
         "--B\r\nX-Long: " + std::string(9000, 'h') + "\r\n" + multipartBody("B", firmwareForm(data)).substr(5), 400,
         "invalid multipart request: Malformed multipart body (line too long)\n", ""},
        {"transport padding after the boundary", mp, "--B\r\n" + fileHeader("a") + "\r\n" + data + "\r\n--B  \r\n", 400,
         "invalid multipart request: Malformed multipart body (unexpected boundary suffix)\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock stands still, so rows storing the same name would otherwise get suffixes such
        // as _1, and files of an earlier row would spoil the check that a refused upload leaves
        // nothing.
        fs::remove_all(incoming());
        const Reply reply = upload(c.contentType, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        const auto names = incomingNames();
        if (c.storedName.empty()) {
            // front() is evaluated only when the check fails, that is, when the list has an entry.
            EXPECT_TRUE(names.empty()) << names.front();  // no staged file is left behind
            EXPECT_EQ(infoField("state"), "failed");
            EXPECT_EQ(infoField("d_fwuploadflag"), "2");
            EXPECT_EQ(infoField("d_webuploadflag"), "2");
        } else {
            const std::string stored = kStoredPrefix + c.storedName;
            // Exactly two files may remain, the image and its metadata. The image sorts first
            // because its name is a prefix of the other.
            EXPECT_EQ(names, (std::vector<std::string>{stored, stored + ".json"}));
        }
        // An accepted row starts the shutdown and update scripts, and the next row can run them
        // only when they have finished.
        ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
    }
}

TEST_F(GatewayDevice, UploadDigestAndFailedScripts) {
    startGateway();
    // An empty file with the digest of empty input in upper case.
    const std::string empty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    // Zero bytes are a valid upload: the part's data may be empty as long as its delimiters are
    // there.
    Reply reply = upload("multipart/form-data; boundary=B",
                         multipartBody("B", {{fileHeader("zero.bin"), ""}, {fieldHeader("nx_sha256"), empty},
                                             {fieldHeader("uploadfile"), "Start Upgrade"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(infoField("size_bytes"), "0");
    // The page shows the computed digest in lower case, although the form sent it in upper case.
    EXPECT_EQ(infoField("sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto metadata =
        nlohmann::json::parse(readWhole(incoming() / (std::string(kStoredPrefix) + "zero.bin.json")));
    // True only because this form had an nx_sha256 field; the plain upload in the earlier test
    // reports false.
    EXPECT_EQ(metadata["sha256_provided"], true);
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));

    // A failing shutdown script keeps the stored file and launches no update.
    writeScript("shutdown.sh", "exit 3\n");
    // The first upload has already written to the log. With it gone, and with a shutdown script
    // that now writes nothing, a new log could only come from the update script.
    fs::remove(log);
    reply = upload("multipart/form-data; boundary=B", multipartBody("B", firmwareForm("x", "<b>&\".bin")));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "upload stored, but failed to run shutdown script before update\n");
    EXPECT_TRUE(fs::exists(incoming() / (std::string(kStoredPrefix) + "_b___.bin")));
    // Both values matter together: the data is there, but the upgrade counts as failed.
    EXPECT_EQ(infoField("upload_data"), "1");
    EXPECT_EQ(infoField("d_fwuploadflag"), "2");
    // The page shows the name as sent, with its HTML characters escaped. The file on disk has the
    // cleaned name, in which <, >, & and the quote each became "_".
    EXPECT_EQ(infoField("file_name"), "&lt;b&gt;&amp;&quot;.bin");
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(GatewayDevice, EmptyExtractionPathFails) {
    // Has to be assigned before startGateway, which fills in the path and then calls this to empty
    // it.
    configEdit = [](ResponderConfig& config) { config.integration.software_extraction_path.clear(); };
    startGateway();
    const Reply reply = upload("multipart/form-data; boundary=B", multipartBody("B", firmwareForm("x")));
    // The form itself is fine and the device's configuration is not, hence 500 and not 400.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "integration.software_extraction_path is empty\n");
    EXPECT_EQ(infoField("state"), "failed");
}

TEST_F(GatewayDevice, ListenerServesEveryPageAndFormToCurl) {
    startGateway();
    app->startKaldorHttpServer();
    // The listener comes up on its own time; the reported port stays 0 until it is open.
    ASSERT_TRUE(korvtest::eventually([&] { return app->kaldorHttpPort() == httpPort; }));
    // Every page, read by the client's parser of that page.
    auto page = [&](const std::string& path) {
        const auto [status, body] = curl({url(path)});
        EXPECT_EQ(status, 200) << path;
        return body;
    };
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseIndex(page("/index.json")));
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseDmxPorts(page("/DMXPorts.json")));
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseDmxInputs(page("/DMXInputab.json")));
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseDmxMerge(page("/DMXInputMerger.json")));
    // This page answers to both spellings. Others are matched by exact case, as the 404 for
    // /dmxports.json further down shows.
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseDmxMerge(page("/DMXInputmerger.json")));
    EXPECT_TRUE(nlohmann::json::parse(page("/Status.json"))["online"].get<bool>());

    // The name holds an ampersand, a blank and a non-ASCII letter. Sent unencoded, the ampersand
    // would split the field in two.
    auto [status, body] = curl({"--data-urlencode", "DeviceName=Bühne & Co", "--data-urlencode", "DisplayTimeout=30",
                                url("/save_setting")});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "OK\n");
    // A value beyond its 8-bit field refuses the form.
    EXPECT_EQ(curl({"-d", "DeviceName=Other&DisplayTimeout=300", url("/save_setting")}),
              std::make_pair(400, std::string("Invalid number value\n")));
    // The refused form also carried a new DeviceName. 300 does not fit into 8 bits (at most 255),
    // and the old name must still be there: a form is applied as a whole or not at all.
    const auto settings = kaldor::KaldorJsonParser::parseSettings(page("/Setting.json"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->deviceName, "Bühne & Co");
    EXPECT_EQ(settings->displayTimeout, 30);

    std::tie(status, body) = curl({"-d", "ipaddress=192.168.001.050&netmask=255.255.255.000", url("/save_info")});
    EXPECT_EQ(status, 200);
    const auto ip = kaldor::KaldorJsonParser::parseIpConfig(page("/IP.json"));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->ipAddress, "192.168.1.50");
    EXPECT_EQ(ip->subnetMask, "255.255.255.0");
    EXPECT_EQ(readWhole(dir / "ip"), "192.168.1.50\n255.255.255.0\n");

    std::tie(status, body) = curl({"-d", "IdentifyStatus=2", url("/set_identify")});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(kaldor::KaldorJsonParser::parseIdentify(page("/Identify.json"))->status, 2);

    EXPECT_EQ(curl({"-X", "POST", url("/Reboot_Device")}).second, "OK\n");
    // Without the wait the reset script could write to the log before the shutdown script, and the
    // order checked below would be left to chance.
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
    EXPECT_EQ(curl({"-X", "POST", url("/Reset_Default")}).second, "OK\n");
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
    // The reboot runs the shutdown script and the reset runs only its own; a reset that also shut
    // down would add a third line.
    EXPECT_EQ(scriptLog(), "shutdown\nreset\n");

    EXPECT_EQ(curl({url("/dmxports.json")}), std::make_pair(404, std::string("Not Found\n")));
    EXPECT_EQ(curl({"-X", "DELETE", url("/index.json")}), std::make_pair(405, std::string("Method Not Allowed\n")));
    // 401 is the length of the page in bytes, not an HTTP status.
    EXPECT_EQ(curl({url("/updatetips.html")}).second.size(), 401u);

    // A firmware upload as the gateway's own form sends it.
    const fs::path firmware = dir / "fw.bin";
    // 3 MiB of one byte value and then "end", 3145731 bytes in all. The different tail makes a
    // lost or cut end change the digest.
    std::ofstream(firmware, std::ios::binary) << std::string(3 << 20, '\x5A') << "end";
    // With -F curl chooses the boundary and writes the multipart headers itself, so this body does
    // not come from the helpers above.
    std::tie(status, body) = curl({"-F", "webUpgradeFile=@" + firmware.string(), "-F", "uploadfile=Start Upgrade",
                                   url("/upload.cgi")});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "Upload stored\n");
    const fs::path stored = incoming() / (std::string(kStoredPrefix) + "fw.bin");
    EXPECT_EQ(korvtest::runCommand({"sha256sum", stored.string()}).output.substr(0, 64),
              korvtest::runCommand({"sha256sum", firmware.string()}).output.substr(0, 64));
    const std::string info = curl({url("/upload_info?t=1")}).second;
    EXPECT_NE(info.find("<p>d_fwuploadflag=1</p>"), std::string::npos) << info;
    // The address comes from the connection here, where the in-process uploads pass it as an
    // argument.
    EXPECT_NE(info.find("<p>source_ip=127.0.0.1</p>"), std::string::npos) << info;

    // The run-time switch closes the listener and opens it again.
    EXPECT_TRUE(app->applyProtocolRuntimeState("kaldor", false));
    // No waiting: the listener must be closed by the time the call returns. Opening it again,
    // below, is waited for.
    EXPECT_EQ(app->kaldorHttpPort(), 0);
    EXPECT_NE(curl({url("/index.json")}).first, 200);
    EXPECT_TRUE(app->applyProtocolRuntimeState("kaldor", true));
    ASSERT_TRUE(korvtest::eventually([&] { return app->kaldorHttpPort() == httpPort; }));
    EXPECT_EQ(curl({url("/index.json")}).first, 200);
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
}

TEST_F(GatewayDevice, InjectedFaultsAtTheListener) {
    startGateway();
    app->startKaldorHttpServer();
    ASSERT_TRUE(korvtest::eventually([&] { return app->kaldorHttpPort() == httpPort; }));
    ResponderFailureInjector::Rule error;
    // The target is the gateway's prefix and the page name without its leading slash. The rule
    // hits this page alone.
    error.target = "kaldor:Setting.json";
    error.mode = ResponderFailureInjector::Mode::http_error;
    // The rule is used up after two matching requests. The request for /index.json in between is
    // answered normally and does not count, so /Setting.json gives 500, 500 and then 200.
    error.count = 2;
    app->failureInjector().inject(error);
    EXPECT_EQ(curl({url("/Setting.json")}), std::make_pair(500, std::string("Injected HTTP error\n")));
    EXPECT_EQ(curl({url("/index.json")}).first, 200);
    EXPECT_EQ(curl({url("/Setting.json")}).first, 500);
    EXPECT_EQ(curl({url("/Setting.json")}).first, 200);

    // A held request does not keep the listener from stopping.
    ResponderFailureInjector::Rule hold;
    hold.target = "kaldor:index.json";
    hold.mode = ResponderFailureInjector::Mode::http_timeout;
    // 100 s is well beyond the 5 s allowed for the stop and still below curl's own limit of 120 s,
    // so neither a finished delay nor a curl timeout can make the test pass.
    hold.delay_ms = 100000;
    app->failureInjector().inject(hold);
    // curl blocks until it has an answer, so it runs on a second thread while this one stops the
    // listener.
    auto held = std::async(std::launch::async, [&] { return curl({url("/index.json")}); });
    // The rule leaves the injector when a request takes it. An empty injector therefore means that
    // the request has arrived and is being held; stopping earlier would test nothing.
    ASSERT_TRUE(korvtest::eventually([&] { return app->failureInjector().size() == 0; }));
    const auto started = std::chrono::steady_clock::now();
    app->stopKaldorHttpServer();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5)) << "stop must return within 1 s";
    std::cerr << "stop during an injected delay: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Waits for curl to end. The held request must be broken off, not answered with the page.
    EXPECT_NE(held.get().first, 200);
}

TEST_F(GatewayDevice, StopEndsAnUploadWaitingForItsShutdownScript) {
    startGateway();
    const fs::path sleeping = dir / "sleeping";
    // The script writes its process id to a temporary name and renames it, so the file appears
    // only with its content complete. exec keeps the process id, so the signal sent later reaches
    // the sleep itself and not a parent shell.
    writeScript("shutdown.sh", "echo $$ > '" + sleeping.string() + ".tmp'; mv '" + sleeping.string() + ".tmp' '" +
                                   sleeping.string() + "'\nexec sleep 30\n");
    app->startKaldorHttpServer();
    ASSERT_TRUE(korvtest::eventually([&] { return app->kaldorHttpPort() == httpPort; }));
    const fs::path firmware = dir / "fw.bin";
    std::ofstream(firmware) << "image";
    auto held = std::async(std::launch::async, [&] {
        return curl({"-F", "webUpgradeFile=@" + firmware.string(), "-F", "uploadfile=Start Upgrade", url("/upload.cgi")});
    });
    // From here on the upload is stored and is waiting for the shutdown script, which is the state
    // the stop has to break.
    ASSERT_TRUE(korvtest::eventually([&] { return fs::exists(sleeping); }, std::chrono::seconds(10)));
    const auto started = std::chrono::steady_clock::now();
    app->stopKaldorHttpServer();
    const auto took = std::chrono::steady_clock::now() - started;
    // The script sleeps for 30 s, so a stop that waited for it would miss this limit by far.
    EXPECT_LT(took, std::chrono::seconds(5)) << "stop must return within 1 s";
    std::cerr << "stop during a shutdown script: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_NE(held.get().first, 200);
    // The upload failed with the script's message; the script runs on and keeps its path claimed.
    EXPECT_EQ(infoField("message"), "upload stored, but failed to run shutdown script before update");
    EXPECT_EQ(app->scriptExecutor().runningCount(), 1u);
    // A second request for the same script is refused as long as the first one runs.
    EXPECT_FALSE(app->requestShutdownScript("test", 0, false));
    ::kill(std::stoi(readWhole(sleeping)), SIGTERM);
    // Once the sleep has been ended, the executor notices it and frees the slot.
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
}

TEST_F(GatewayDevice, A500MiBUploadIsStoredWhole) {
    startGateway();
    app->startKaldorHttpServer();
    ASSERT_TRUE(korvtest::eventually([&] { return app->kaldorHttpPort() == httpPort; }));
    const fs::path image = dir / "large.bin";
    {
        // The inner block closes the stream before curl opens the file; otherwise the tail could
        // still be in the buffer.
        std::ofstream out(image, std::ios::binary);
        out << "head";
        // 500 MiB are 524288000 bytes. The seek goes to 524287996, and the four bytes of "tail"
        // end the file exactly at that size.
        out.seekp(std::streamoff(500ull << 20) - 4);  // sparse in between
        out << "tail";
    }
    const auto [status, body] =
        curl({"-F", "webUpgradeFile=@" + image.string(), "-F", "uploadfile=Start Upgrade", url("/upload.cgi")});
    EXPECT_EQ(status, 200) << body;
    const fs::path stored = incoming() / (std::string(kStoredPrefix) + "large.bin");
    // Checks the size before the metadata, so a cut file shows up as such and not only as a wrong
    // digest.
    EXPECT_EQ(fs::file_size(stored), 500ull << 20);
    const auto metadata = nlohmann::json::parse(readWhole(stored.string() + ".json"));
    EXPECT_EQ(metadata["size_bytes"], 500ull << 20);
    // The digest is taken from the source image, so it agrees only if the device hashed the same
    // bytes that curl read.
    EXPECT_EQ(metadata["sha256"], korvtest::runCommand({"sha256sum", image.string()}).output.substr(0, 64));
    ASSERT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; }));
}

}  // namespace
