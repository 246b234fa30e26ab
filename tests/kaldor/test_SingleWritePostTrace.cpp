#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "kaldor/FormEncoding.h"
#include "kaldor/SingleWritePost.h"
#include "support/Peers.h"

using namespace kaldor_test;

namespace {
// A form large enough to exceed a fresh socket's send buffer (a whole cue list posted at once).
std::string largeBody() {
    kaldor_http::FormFields fields;
    for (int i = 0; i < 1500; ++i)
        fields.emplace_back("cue" + std::to_string(i), "{\"Name\":\"Cue " + std::to_string(i) + "\",\"fadeTime\":3}");
    fields.emplace_back("EndFlag", "1");
    return kaldor_http::encodeFormBody(fields);
}
} // namespace

// Run by FormPostLeavesInOneSendCall under strace, in a child process.
TEST(SingleWritePostTraceHelper, DISABLED_PostOnce) {
    const char* port = std::getenv("KALDOR_TRACE_PORT");
    ASSERT_NE(port, nullptr);
    const auto result = kaldor_http::singleWritePost("127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)),
                                                     "/run_cues", largeBody(), 5000);
    EXPECT_TRUE(result.hasStatus);
}

TEST(SingleWritePostTrace, FormPostLeavesInOneSendCall) {
    if (const std::string reason = korvtest::missingProgram({"strace"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    TempDir dir;
    TestHttpServer server(respond(200, "ok"));
    const std::string trace = dir.file("trace.txt");
    // (LeakSanitizer cannot run under ptrace: a sanitizer build turns it off in the child.)
    // The child writes an XML report after its socket is closed, most likely under the socket's old number.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 GTEST_OUTPUT=xml:" + dir.file("child.xml") +
                                " KALDOR_TRACE_PORT=" + std::to_string(server.port()) +
                                " strace -f -qq -e trace=socket,close,dup,dup2,dup3,sendto,sendmsg,sendmmsg,write,writev"
                                " -o " + trace + " " +
                                self + " --gtest_also_run_disabled_tests --gtest_filter=SingleWritePostTraceHelper.* "
                                       ">/dev/null 2>&1";
    const int rc = std::system(command.c_str());
    if (rc != 0 && readFile(trace).find("PTRACE") != std::string::npos)
        KORV_NEEDS_PEER("ptrace is not permitted here");
    ASSERT_EQ(rc, 0) << readFile(trace);

    const std::string body = largeBody();
    const std::size_t requestLength =
        kaldor_http::buildSingleWritePostRequest("127.0.0.1:" + std::to_string(server.port()), "/run_cues", body).size();
    ASSERT_GT(requestLength, 64u * 1024);
    // Every output call on a TCP socket the child opened, following each descriptor from socket() (or a
    // dup of one) to its close(): the number may later name another file (a log, the XML report).
    std::istringstream lines(readFile(trace));
    std::string line;
    std::vector<std::string> socketWrites;
    std::set<int> tcpSockets;
    bool anyTcpSocket = false;
    const std::regex opened(R"(^\d+\s+socket\(AF_INET6?, SOCK_STREAM.*=\s*(\d+))");
    const std::regex duplicated(R"(^\d+\s+dup[23]?\((\d+)(, (\d+))?.*\)\s*=\s*(\d+))");
    const std::regex closed(R"(^\d+\s+close\((\d+)\)\s*=\s*0)");
    const std::regex call(R"(^\d+\s+(sendto|sendmsg|sendmmsg|write|writev)\((\d+),.*=\s*(-?\d+))");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, opened)) {
            tcpSockets.insert(std::stoi(m[1]));
            anyTcpSocket = true;
        } else if (std::regex_search(line, m, duplicated)) {
            const int result = std::stoi(m[4]);
            if (tcpSockets.contains(std::stoi(m[1])))
                tcpSockets.insert(result);
            else
                tcpSockets.erase(result);  // the old file of that number was closed by dup2/dup3
        } else if (std::regex_search(line, m, closed)) {
            tcpSockets.erase(std::stoi(m[1]));
        } else if (std::regex_search(line, m, call) && tcpSockets.contains(std::stoi(m[2]))) {
            socketWrites.push_back(m[1].str() + "=" + m[3].str());
        }
    }
    ASSERT_TRUE(anyTcpSocket) << readFile(trace);
    ASSERT_EQ(socketWrites.size(), 1u) << readFile(trace);
    EXPECT_EQ(socketWrites[0], "sendto=" + std::to_string(requestLength));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, body);
}
