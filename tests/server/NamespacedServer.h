#pragma once
// Talking to a korvset-server program that runs inside a test-bed namespace, from the same namespace:
// one HTTP request with curl, the WebSocket node scripts of tests/server/node, and sqlite3 reads of its
// database.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"

namespace servertest {

struct HttpReply {
    int status = 0;
    nlohmann::json body;  // discarded (not an object) when the reply is not JSON
    std::string text;
};

// One request with curl inside the namespace, to 127.0.0.1:`port`.
inline HttpReply request(const korvtest::NetNamespace& ns, std::uint16_t port, const std::string& method,
                         const std::string& path, const std::string& body = {}) {
    std::vector<std::string> argv{"curl", "-sS", "-m", "30", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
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

// The output of one statement of sqlite3 on the database, without its trailing line breaks; "failed: "
// and the output when sqlite3 fails.
inline std::string sqliteText(const std::filesystem::path& database, const std::string& sql) {
    const korvtest::CommandResult result = korvtest::runCommand({"sqlite3", "-batch", database.string(), sql});
    std::string text = result.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return result.exitCode == 0 ? text : "failed: " + text;
}

// The command line of a node script of tests/server/node with the npm packages of tests/web/node.
inline std::vector<std::string> nodeScript(const std::string& script, std::initializer_list<std::string> args,
                                           const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"env", "NODE_PATH=" KORV_SOURCE_DIR "/tests/web/node/node_modules", "node",
                                  KORV_SOURCE_DIR "/tests/server/node/" + script};
    argv.insert(argv.end(), args);
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

}  // namespace servertest
