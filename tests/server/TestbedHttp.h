#pragma once
// What the program tests do to a server running in a test-bed namespace: one curl request, one sqlite3
// query of its database, and the node scripts of tests/server/node (npm `ws`).
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"

namespace test {

struct HttpReply {
    int status = 0;
    nlohmann::json body;  // discarded when the reply is not JSON
    std::string text;
};

// One request with curl inside the namespace, to 127.0.0.1:port; `curlOptions` go before the URL (a file
// upload: {"-H", "Content-Type: application/octet-stream", "--data-binary", "@FILE"}; a download kept with
// its headers: {"-D", HEADERS, "-o", FILE}, leaving the reply's text empty).
inline HttpReply namespaceRequest(const korvtest::NetNamespace& ns, std::uint16_t port, const std::string& method,
                                  const std::string& path, const std::string& body = {},
                                  const std::vector<std::string>& curlOptions = {}) {
    std::vector<std::string> argv{"curl", "-sS", "-m", "30", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.insert(argv.end(), curlOptions.begin(), curlOptions.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    const korvtest::CommandResult result = ns.exec(argv);
    HttpReply reply;
    const auto cut = result.output.rfind('\n');
    if (cut == std::string::npos) {
        reply.text = result.output;
        return reply;
    }
    reply.text = result.output.substr(0, cut);
    reply.status = std::atoi(result.output.c_str() + cut + 1);
    reply.body = nlohmann::json::parse(reply.text, nullptr, false);
    return reply;
}

// The sqlite3 shell's output for `sql` without trailing line feeds; "failed: ..." when it fails.
inline std::string databaseQuery(const std::filesystem::path& database, const std::string& sql) {
    const korvtest::CommandResult result = korvtest::runCommand({"sqlite3", "-batch", database.string(), sql});
    std::string text = result.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return result.exitCode == 0 ? text : "failed: " + text;
}

// node with the npm packages of tests/web/node running tests/server/node/<script>.
inline std::vector<std::string> nodeScript(const std::string& script, std::initializer_list<std::string> args,
                                           const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"env", "NODE_PATH=" KORV_SOURCE_DIR "/tests/web/node/node_modules", "node",
                                  KORV_SOURCE_DIR "/tests/server/node/" + script};
    argv.insert(argv.end(), args);
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

}  // namespace test
