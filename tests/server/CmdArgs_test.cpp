#include "server/CmdArgs.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/NXConfig.h"

namespace po = boost::program_options;

namespace {

// Loads a configuration document into the process's singleton for one test and empties it afterwards.
class CmdArgsTest : public ::testing::Test {
protected:
    void TearDown() override { load("null"); }

    NXConfig& load(const std::string& json) {
        std::ostringstream report;
        NXConfig::instance()->loadFromString(json, "test.json", report);
        return *NXConfig::instance();
    }

    po::variables_map parse(std::vector<std::string> args) {
        po::options_description desc;
        desc.add_options()("sentry", po::bool_switch())("no-sentry", po::bool_switch())(
            "history-debounce-ms", po::value<int>())("replay-speed", po::value<double>())("pcap-replay",
                                                                                          po::value<std::string>());
        args.insert(args.begin(), "korvset-server");
        std::vector<const char*> argv;
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        po::variables_map vm;
        po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), desc), vm);
        po::notify(vm);
        return vm;
    }
};

} // namespace

TEST_F(CmdArgsTest, SwitchesWinOverTheConfigurationFile) {
    NXConfig& config = load(R"({"server":{"sentry":true,"console_log":"yes"}})");
    EXPECT_TRUE(CmdArgs::resolveBoolOption(parse({"--sentry", "--no-sentry"}), "sentry", "no-sentry", "server.sentry",
                                           false, config))
        << "the positive switch wins";
    EXPECT_FALSE(CmdArgs::resolveBoolOption(parse({"--no-sentry"}), "sentry", "no-sentry", "server.sentry", false, config));
    EXPECT_TRUE(CmdArgs::resolveBoolOption(parse({}), "sentry", "no-sentry", "server.sentry", false, config));
    // A string where a Boolean belongs gives the default.
    EXPECT_TRUE(CmdArgs::resolveBoolOption(parse({}), "sentry", "no-sentry", "server.console_log", true, config));
    EXPECT_FALSE(CmdArgs::resolveBoolOption(parse({}), "sentry", "no-sentry", "server.console_log", false, config));
}

TEST_F(CmdArgsTest, ValuesFallBackByJsonType) {
    NXConfig& config = load(R"({"history":{"debounce_ms":2500,"retention_days":2500.0,"big":4294967306,
                                "negative":-7},
                                "server":{"replay_speed":2,"pcap_replay":"from-config.pcap","count":5}})");
    const po::variables_map none = parse({});
    EXPECT_EQ(CmdArgs::resolveValueOption<int>(none, "history-debounce-ms", "history.debounce_ms", 10000, config), 2500);
    EXPECT_EQ(CmdArgs::resolveValueOption<int>(parse({"--history-debounce-ms", "7"}), "history-debounce-ms",
                                               "history.debounce_ms", 10000, config),
              7);
    EXPECT_EQ(CmdArgs::configValueOrDefault<int>(config, "history.retention_days", 30), 30) << "a float is no int";
    EXPECT_EQ(CmdArgs::configValueOrDefault<int>(config, "history.big", 30), 30) << "out of range is refused, not wrapped";
    EXPECT_EQ(CmdArgs::configValueOrDefault<int>(config, "history.negative", 30), -7);
    EXPECT_EQ(CmdArgs::resolveValueOption<double>(none, "replay-speed", "server.replay_speed", 1.0, config), 2.0);
    EXPECT_EQ(CmdArgs::configValueOrDefault<double>(config, "history.retention_days", 1.0), 2500.0);
    EXPECT_EQ(CmdArgs::resolveValueOption<std::string>(none, "pcap-replay", "server.pcap_replay", "", config),
              "from-config.pcap");
    EXPECT_EQ(CmdArgs::configValueOrDefault<std::string>(config, "server.replay_speed", "d"), "d");
    EXPECT_EQ(CmdArgs::configValueOrDefault<bool>(config, "server.count", false), false);
    EXPECT_EQ(CmdArgs::configValueOrDefault<int>(config, "server.count.deeper", 1), 1) << "a path through a number";
    EXPECT_EQ(CmdArgs::configValueOrDefault<int>(config, "missing.key", 9), 9);
}

TEST_F(CmdArgsTest, NothingLoadedGivesDefaults) {
    NXConfig& config = load("null");
    EXPECT_TRUE(CmdArgs::resolveBoolOption(parse({}), "sentry", "no-sentry", "server.console_log", true, config));
    EXPECT_EQ(CmdArgs::configValueOrDefault<std::string>(config, "", "x"), "x");
}

TEST(CmdArgsPath, WalksObjectsOnly) {
    const nlohmann::json root = nlohmann::json::parse(R"({"a":{"b":{"c":1},"list":[{"x":2}]},"n":5,"":{"e":3}})");
    EXPECT_EQ(CmdArgs::configValueByPath(root, "a.b.c"), 1);
    EXPECT_EQ(CmdArgs::configValueByPath(root, "a.b"), nlohmann::json::parse(R"({"c":1})"));
    EXPECT_EQ(CmdArgs::configValueByPath(root, ""), root);
    EXPECT_TRUE(CmdArgs::configValueByPath(root, "a.list.0.x").is_null()) << "arrays are never indexed";
    EXPECT_TRUE(CmdArgs::configValueByPath(root, "n.m").is_null());
    EXPECT_TRUE(CmdArgs::configValueByPath(root, "a.missing").is_null());
    EXPECT_EQ(CmdArgs::configValueByPath(root, ".e"), 3) << "an empty segment names the empty member";
    EXPECT_TRUE(CmdArgs::configValueByPath(nlohmann::json(), "a").is_null());
}
