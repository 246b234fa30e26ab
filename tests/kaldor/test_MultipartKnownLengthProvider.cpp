/*
 * Checks that a multipart upload has the exact bytes and the length announced for it before
 * sending. The first tests build a provider from part views and compare its body, total length and
 * pieces with values worked out here by hand, and see that text which would break the framing is
 * refused. The last two send a real upload through SyncHttpClientImpl and let outside parsers
 * judge it: cpp-httplib as the receiving server, and tshark on a capture written from the received
 * bytes. Part views do not own their data, so paths and buffers are kept in locals that live
 * longer than the provider.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "KaldorTestSupport.h"
#include "PcapWriter.h"
#include "TestHttpServer.h"
#include "kaldor/MultipartKnownLengthProvider.h"
#include "kaldor/SyncHttpClientImpl.h"
#include "support/Eventually.h"
#include "support/Peers.h"

using namespace kaldor;
using namespace kaldor_test;

namespace {

// The span points into the string's own buffer, so the string has to outlive it; passing a
// temporary would leave the part with dangling bytes.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The Content-Length of a streamed upload, computed part by part from the sizes alone.
std::uint64_t expectedLength(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>>& parts) {
    std::uint64_t total = 0;
    for (const auto& [name, filename, contentType, size] : parts) {
        // The 4 is the leading "--" and the line break after the boundary, 38 is the text from
        // Content-Disposition up to the opening quote of the name, and 1 is the closing quote.
        // With boundary "X" and name "a" this gives 4 + 1 + 38 + 1 + 1 = 45. An empty part without
        // a file name or type then adds 2 for the end of the line and 4 for the blank line and the
        // final break: 51.
        total += 4 + boundary.size() + 38 + name.size() + 1;
        if (!filename.empty())
            total += 12 + filename.size() + 1;
        total += 2;
        if (!contentType.empty())
            total += 14 + contentType.size() + 2;
        total += 2 + size + 2;
    }
    // The closing delimiter is the boundary with "--" on both sides and a line break, hence 6.
    return total + boundary.size() + 6;
}

// Returns whatever the command printed and drops its exit status. A command that could not be
// started gives an empty string, the same as one that printed nothing.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

} // namespace

TEST(MultipartKnownLengthProvider, LaysOutTheFirmwareUploadExactly) {
    TempDir dir;
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF is one.
    const std::string image = "\x7f" "ELF-image-bytes";
    const std::string path = dir.file("fw.bin"); // the views below must outlive the provider
    writeFile(path, image);
    const std::string start = "Start Upgrade";
    const std::vector<MultipartPartView> parts = {
        {"webUpgradeFile", "fw.bin", "application/octet-stream", {}, path},
        {"uploadfile", "", "text/plain", bytesOf(start), {}},
    };
    const std::string boundary = "B0undary";
    auto provider = MultipartKnownLengthProvider::build(parts, boundary);
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->contentType(), "multipart/form-data; boundary=B0undary");
    const std::string body = provider->materialise();
    EXPECT_EQ(body,
              "--B0undary\r\n"
              "Content-Disposition: form-data; name=\"webUpgradeFile\"; filename=\"fw.bin\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n" + image + "\r\n"
              "--B0undary\r\n"
              "Content-Disposition: form-data; name=\"uploadfile\"\r\n"
              "Content-Type: text/plain\r\n"
              "\r\n"
              "Start Upgrade\r\n"
              "--B0undary--\r\n");
    EXPECT_EQ(provider->totalLength(), body.size());
    EXPECT_EQ(provider->totalLength(),
              expectedLength(boundary, {{"webUpgradeFile", "fw.bin", "application/octet-stream", image.size()},
                                        {"uploadfile", "", "text/plain", start.size()}}));
}

TEST(MultipartKnownLengthProvider, HandlesEmptyPiecesAndLargeFiles) {
    TempDir dir;
    const std::string emptyPath = dir.file("empty.bin");
    const std::string bigPath = dir.file("big.bin");
    writeFile(emptyPath, "");
    // Three full 64 KiB pieces and a rest of 100 bytes, 196708 in all, so the piece sizes counted
    // below can be told apart.
    const std::string big(3 * 65536 + 100, 'g');
    writeFile(bigPath, big);
    const std::vector<MultipartPartView> parts = {
        {"a", "", "", {}, {}},                  // no content type, no data
        {"z", "empty.bin", "", {}, emptyPath},  // a zero-size file
        {"b", "big.bin", "", {}, bigPath},
    };
    auto provider = MultipartKnownLengthProvider::build(parts, "X");
    ASSERT_TRUE(provider.has_value());
    const std::string body = provider->materialise();
    EXPECT_TRUE(body.starts_with("--X\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--X\r\n"));
    EXPECT_NE(body.find("filename=\"empty.bin\"\r\n\r\n\r\n--X\r\n"), std::string::npos);
    EXPECT_EQ(body.size(), provider->totalLength());
    EXPECT_EQ(provider->totalLength(), expectedLength("X", {{"a", "", "", 0}, {"z", "empty.bin", "", 0}, {"b", "big.bin", "", big.size()}}));

    // The file is handed out in pieces of at most 64 KiB that never cross a segment.
    std::vector<std::size_t> sizes;
    std::uint64_t offset = 0;
    while (offset < provider->totalLength()) {
        // Each call asks for everything that is left, and produce decides how much to hand over.
        // The offset moves only in the sink, by the bytes really delivered, so the next call
        // starts where the last one ended.
        ASSERT_TRUE(provider->produce(offset, provider->totalLength() - offset, [&](const char*, std::size_t n) {
            sizes.push_back(n);
            offset += n;
            return true;
        }));
    }
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), std::size_t{65536}), 3);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::size_t{100}), sizes.end());
    // At the end of the body there is nothing left to give, and produce answers false instead of
    // reporting an empty success.
    EXPECT_FALSE(provider->produce(provider->totalLength(), 10, [](const char*, std::size_t) { return true; }));
}

TEST(MultipartKnownLengthProvider, RefusesTextThatWouldBreakTheFraming) {
    TempDir dir;
    const std::string& dirPath = dir.path();
    struct Case {
        MultipartPartView part;
        MultipartPrepareError error;
    };
    // A field name may not contain a quote, a blank or a line break. A file name may not contain a
    // quote or a line break, and a content type may not contain a line break, since the text after
    // it would become a header of its own. The last two cases have clean text and fail only on the
    // path.
    const std::vector<Case> cases = {
        {{"na\"me", "", "", {}, {}}, MultipartPrepareError::UnsafeText},
        {{"na me", "", "", {}, {}}, MultipartPrepareError::UnsafeText},
        {{"name\r\nX-Evil: 1", "", "", {}, {}}, MultipartPrepareError::UnsafeText},
        {{"f", "a\".bin", "", {}, {}}, MultipartPrepareError::UnsafeText},
        {{"f", "a\n.bin", "", {}, {}}, MultipartPrepareError::UnsafeText},
        {{"f", "", "text/plain\r\nX: 1", {}, {}}, MultipartPrepareError::UnsafeText},
        {{"f", "fw.bin", "", {}, "/nonexistent/fw.bin"}, MultipartPrepareError::FileUnreadable},
        {{"f", "fw.bin", "", {}, dirPath}, MultipartPrepareError::FileUnreadable}, // a directory
    };
    for (const Case& c : cases) {
        auto provider = MultipartKnownLengthProvider::build(std::span(&c.part, 1), "B");
        ASSERT_FALSE(provider.has_value()) << c.part.name << " " << c.part.filename;
        EXPECT_EQ(provider.error(), c.error);
    }
    // A file name with spaces is fine inside its quotes.
    const MultipartPartView spaced{"f", "KALDOR fw 1.2.bin", "", {}, {}};
    EXPECT_TRUE(MultipartKnownLengthProvider::build(std::span(&spaced, 1), "B").has_value());
}

TEST(MultipartKnownLengthProvider, BoundariesAreRandom) {
    const std::string a = MultipartKnownLengthProvider::makeBoundary();
    const std::string b = MultipartKnownLengthProvider::makeBoundary();
    EXPECT_NE(a, b);
    // regex_match has to cover the whole string, so the boundary is the fixed prefix and exactly
    // 32 lower-case hex digits with nothing after them.
    EXPECT_TRUE(std::regex_match(a, std::regex("KorvSetKaldorBoundary[0-9a-f]{32}")));
}

TEST(MultipartKnownLengthProvider, AnIndependentServerParsesOurUpload) {
    TempDir dir;
    // 70000 bytes need more than one 64 KiB piece (65536 + 4464). As 7 has no common factor with
    // 256, the pattern runs through all byte values, including zero, CR and LF, which a text-based
    // transfer would damage.
    std::string image(70000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7);
    writeFile(dir.file("fw.bin"), image);

    httplib::Server server;
    std::vector<httplib::MultipartFormData> received;
    server.Post("/upload.cgi", [&](const httplib::Request& request, httplib::Response& response) {
        for (const auto& [name, file] : request.files)
            received.push_back(file);
        response.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until the server is stopped, so it needs its own thread. The port
    // is already bound at this point; waiting for is_running makes sure that the later stop()
    // finds a running server to end.
    std::thread listener([&] { server.listen_after_bind(); });
    ASSERT_TRUE(korvtest::eventually([&] { return server.is_running(); }));

    SyncHttpClientImpl client;
    Outcome outcome;
    client.uploadMultipart("http://127.0.0.1:" + std::to_string(port) + "/upload.cgi",
                           {{"webUpgradeFile", "fw.bin", "application/octet-stream", {}, dir.file("fw.bin")},
                            {"uploadfile", "", "text/plain", {'S', 't', 'a', 'r', 't', ' ', 'U', 'p', 'g', 'r', 'a', 'd', 'e'}, ""}},
                           {}, outcome.text(), "");
    // The thread is joined before the next ASSERT, because a failed ASSERT returns from the test,
    // and destroying a thread that can still be joined ends the program. After the join no handler
    // is still writing to received.
    server.stop();
    listener.join();
    ASSERT_EQ(outcome.result, HttpResult::Success);
    ASSERT_EQ(received.size(), 2u);
    // httplib keeps the parts in a map ordered by name, not in the order sent. Sorting downwards
    // puts webUpgradeFile before uploadfile, which the indexes below rely on.
    std::sort(received.begin(), received.end(), [](const auto& x, const auto& y) { return x.name > y.name; });
    EXPECT_EQ(received[0].name, "webUpgradeFile");
    EXPECT_EQ(received[0].filename, "fw.bin");
    EXPECT_EQ(received[0].content_type, "application/octet-stream");
    EXPECT_EQ(received[0].content, image);
    EXPECT_EQ(received[1].name, "uploadfile");
    EXPECT_EQ(received[1].content, "Start Upgrade");
}

TEST(MultipartKnownLengthProvider, TsharkAcceptsTheUploadFraming) {
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    TempDir dir;
    writeFile(dir.file("fw.bin"), std::string(3000, 'F'));
    TestHttpServer server(respond(200, "ok"));
    SyncHttpClientImpl client;
    Outcome outcome;
    client.uploadMultipart(server.url("/upload.cgi"),
                           {{"webUpgradeFile", "fw.bin", "application/octet-stream", {}, dir.file("fw.bin")},
                            {"uploadfile", "", "text/plain", {'G', 'o'}, ""}},
                           {}, outcome.text(), "");
    ASSERT_EQ(outcome.result, HttpResult::Success);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string sent = requests[0].head + requests[0].body;
    const std::string pcap = dir.file("upload.pcap");
    // The capture is not sniffed from the network: it is written from the head and body the server
    // recorded, with a short fixed reply, so taking it needs no special rights.
    ASSERT_TRUE(writeTcpConversationPcap(pcap, server.port(), sent, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));

    const std::string port = std::to_string(server.port());
    // The server's port is not one tshark links with HTTP, so -d tells it how to decode the
    // stream. Repeated fields are joined by commas and different fields by "|", which is why both
    // dispositions stand in one column below.
    const std::string fields = runCommand(
        "tshark -r " + pcap + " -d tcp.port==" + port + ",http -Y mime_multipart -T fields -E separator='|' "
        "-e http.content_length -e mime_multipart.header.content-disposition -e mime_multipart.header.content-type "
        "-e mime_multipart.last_boundary 2>/dev/null");
    // One request, with our Content-Length, both parts and the closing delimiter.
    EXPECT_NE(fields.find(std::to_string(requests[0].body.size()) + "|"), std::string::npos) << fields;
    // (tshark shows the parameters without the blanks)
    EXPECT_NE(fields.find("form-data;name=\"webUpgradeFile\";filename=\"fw.bin\",form-data;name=\"uploadfile\"|"),
              std::string::npos) << fields;
    EXPECT_NE(fields.find("application/octet-stream,text/plain"), std::string::npos) << fields;
    // tshark prints one line for each matching frame, so a single line break means that exactly
    // one multipart body was recognised.
    EXPECT_EQ(std::count(fields.begin(), fields.end(), '\n'), 1) << fields;

    // The filter picks frames that tshark finds malformed or marks with a warning or worse, so no
    // output is the expected result.
    const std::string problems =
        runCommand("tshark -r " + pcap + " -d tcp.port==" + port + ",http -Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null");
    EXPECT_EQ(problems, "");
}
