// api/websocket.md names every operation the WebSocket handlers accept and every topic the server
// publishes: the names are read from the handlers' and publishers' sources, as the REST route check reads
// the route table against api/openapi.yaml.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& relative) {
    std::ifstream in(std::string(KORV_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in.good()) << relative;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every capture of `pattern` (its first group) in `text`.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

// The names the document writes as code (between backticks).
std::set<std::string> documented() { return matches(readFile("api/websocket.md"), "`([^`\n]+)`"); }

TEST(WsDocument, EveryOperationEachHandlerAcceptsIsDocumented) {
    const std::set<std::string> names = documented();
    const std::vector<std::string> handlers = {"src/ws/NetworkWsNX.cpp", "src/ws/DeviceWsNX.cpp",
                                               "src/ws/ServerWsNX.cpp"};
    std::size_t found = 0;
    for (const std::string& file : handlers) {
        const std::string source = readFile(file);
        // Requests and subscriptions: `op == "…"`, `topic == "…"`, `envelope.op == "…"`.
        for (const std::string& op : matches(source, R"re((?:op|topic) == "([a-z][a-z0-9/\-]*)")re")) {
            ++found;
            EXPECT_TRUE(names.contains(op)) << file << ": " << op << " is not in api/websocket.md";
        }
    }
    EXPECT_GT(found, 0u) << "no operation found in the handlers: the pattern no longer matches them";

    // The Kaldor property operations: "device/update/kaldor/<name>", each name and its member listed.
    const std::string device = readFile("src/ws/DeviceWsNX.cpp");
    const auto kaldor = matches(device, R"re(\{"([a-z\-]+)", "[a-zA-Z]+"\})re");
    EXPECT_FALSE(kaldor.empty());
    EXPECT_TRUE(names.contains("device/update/kaldor/<name>"));
    for (const std::string& name : kaldor)
        EXPECT_TRUE(names.contains(name)) << "device/update/kaldor/" << name << " is not in api/websocket.md";
}

TEST(WsDocument, EveryTopicAndErrorCodeIsDocumented) {
    const std::set<std::string> names = documented();
    const std::string text = readFile("api/websocket.md");
    // Topics the publishers push to, and the prefixed ones by their form.
    const std::vector<std::string> topics = {
        "server/status",        "network/live", "notifications/live", "network/dmx-overview",
        "device/update/completed", "server/firmware-update-session", "server/interfaces/update/completed",
        "network/groups"};
    for (const std::string& topic : topics)
        EXPECT_TRUE(names.contains(topic)) << topic;
    for (const char* form : {"network/dmx-universe/artnet/<n>", "network/dmx-universe/sacn/<n>",
                             "network/dmx-universe/signet/<n>", "device/firmware-state/<deviceId>"})
        EXPECT_TRUE(names.contains(form)) << form;
    // The publishers' own topic names are among them.
    for (const std::string& file : {std::string("src/ws/DeviceUpdateEventPublisher.h"),
                                    std::string("src/ws/ServerStatusPublisher.cpp"),
                                    std::string("src/ws/NetworkLivePublisher.cpp"),
                                    std::string("src/ws/NetworkLivePublisher.h")})
        for (const std::string& topic : matches(readFile(file), R"re("((?:server|network|device|notifications)/[a-z/\-]+)")re"))
            EXPECT_TRUE(names.contains(topic)) << file << ": " << topic;

    // Every code of the error envelopes.
    const auto codes = matches(readFile("src/ws/WsErrors.h"), R"re(k[A-Za-z]+ = "([A-Za-z_]+)")re");
    EXPECT_FALSE(codes.empty());
    for (const std::string& code : codes)
        EXPECT_TRUE(names.contains(code)) << code << " is not in api/websocket.md";
}

} // namespace
