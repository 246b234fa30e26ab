#include "server/ProductionServer.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/program_options.hpp>

#include "foundation/AppPaths.h"
#include "foundation/ConsoleLineWriter.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "server/CmdArgs.h"
#include "server/ProductionPlatformProviders.h"
#include "server/ServerBootstrap.h"

namespace po = boost::program_options;

namespace {

// Option values that the option parser's own conversions would accept wrongly: "nan" would pass every
// "<= 0" check, and a session id names files (the port: CmdArgs' ListenPortArg).
struct ReplaySpeedArg {
    double value = 1.0;
};
struct SessionIdArg {
    std::string value;
};

// Found by argument-dependent lookup from the option parser.
void validate(boost::any& out, const std::vector<std::string>& values, ReplaySpeedArg*, int) {
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    double speed = 0;
    try {
        speed = boost::lexical_cast<double>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw po::invalid_option_value(text);
    }
    if (!std::isfinite(speed)) {
        throw po::invalid_option_value(text);
    }
    out = boost::any(ReplaySpeedArg{speed});
}

void validate(boost::any& out, const std::vector<std::string>& values, SessionIdArg*, int) {
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    if (!SessionContext::isValidSessionId(text)) {
        throw po::invalid_option_value(text);
    }
    out = boost::any(SessionIdArg{text});
}

// What a valid value looks like, added to the parser's message for the options checked above.
const std::map<std::string, std::string> kValueHints = {
    {"--listen-port", "expected a port number from 0 to 65535"},
    {"--replay-speed", "expected a finite number"},
    {"--sessionId", "expected 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'"},
};

po::options_description buildOptionsDescription() {
    po::options_description desc("KorvSet Server Options", 80, 40);
    const std::string portHelp = "TCP port for the HTTP/WebSocket listener (default: " +
                                 std::to_string(ServerBootstrapOptions::kDefaultListenPort) + ")";
    desc.add_options()
        ("help,h", "Show help message")
        ("sentry", po::bool_switch(), "Enable Sentry crash reporting and telemetry")
        ("no-sentry", po::bool_switch(), "Disable Sentry")
        ("console-log", po::bool_switch(), "Enable console logging output to stdout")
        ("no-console-log", po::bool_switch(), "Disable console logging")
        ("sessionId", po::value<SessionIdArg>(), "Set custom session ID")
        ("config", po::value<std::string>(), "Path to JSON configuration file")
        ("listen-ip", po::value<std::string>(), "IP address for the HTTP/WebSocket listener (default: 127.0.0.1)")
        ("listen-port", po::value<ListenPortArg>(), portHelp.c_str())
        ("pcap-replay", po::value<std::string>(), "Enable PCAP replay mode with specified .pcap file")
        ("replay-speed", po::value<ReplaySpeedArg>(), "Set replay speed multiplier (default: 1.0 = real-time)")
        ("history-debounce-ms", po::value<std::int32_t>(),
         "Monitoring-history debounce window in milliseconds (default: 10000)")
        ("history-retention-days", po::value<std::int32_t>(),
         "Monitoring-history retention window in days (default: 30)")
        ("parent-pid", po::value<std::int64_t>(),
         "Shut down when the process with this PID disappears (set by the desktop app)");
    return desc;
}

bool isReadableFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

} // namespace

int runProductionServer(int argc, char** argv) {
    // The process time source, before any thread starts: it outlives the bootstrap and every rig the
    // server opens, whose controllers read it.
    NXLinuxSystemTime processTime;
    if (NXSystemTimeInterface::getInstance() != &processTime)
        throw std::runtime_error("Another time source is the process time source");

    const po::options_description desc = buildOptionsDescription();

    po::variables_map vm;
    try {
        // An empty positional description makes any positional argument an error.
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(noPositionals).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << "Command line argument error: " << e.what();
        if (const auto* named = dynamic_cast<const po::error_with_option_name*>(&e)) {
            if (auto hint = kValueHints.find(named->get_option_name()); hint != kValueHints.end()) {
                std::cerr << " (" << hint->second << ")";
            }
        }
        std::cerr << std::endl << desc << std::endl;
        return 1;
    }

    if (vm.count("help") != 0) {
        std::cout << desc << std::endl
                  << "Environment:\n"
                     "  KORVSET_WRITABLE_ROOT    where logs/ (logs and packet recordings), data/ (the\n"
                     "                           database) and backup/ go (default: $XDG_DATA_HOME/KorvSet,\n"
                     "                           else ~/.local/share/KorvSet)\n"
                  << std::endl;
        return 0;
    }

    // The configuration is read before any option is resolved, so that the fall-backs see it.
    const std::string configPath =
        vm.count("config") != 0 ? std::filesystem::absolute(vm["config"].as<std::string>()).string()
                                : (ks::paths::executableDirectory() / "korvset.json").string();
    NXConfig& config = *NXConfig::instance();
    // The start's lines on standard output go through the console log's writer, which never waits for a
    // console nobody reads.
    NXLogging::ConsoleLineWriter& console = NXLogging::ConsoleLineWriter::standardOutput();
    // Without a file the defaults are the normal case: said once. A file that is there but cannot be read
    // or parsed is a mistake worth a warning, with the reader's reason.
    std::error_code absent;
    if (!std::filesystem::exists(configPath, absent)) {
        console.write("No configuration file at " + configPath + ": using defaults.\n");
    } else if (std::ostringstream reason; !config.loadFromFile(configPath, reason)) {
        std::string text = reason.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::cerr << "Warning: the configuration file " << configPath << " was not used (" << text
                  << "); using defaults." << std::endl;
    } else {
        console.write(reason.str());
    }

    ServerBootstrapOptions options;
    options.sentryEnabled = CmdArgs::resolveBoolOption(vm, "sentry", "no-sentry", "server.sentry", false, config);
    options.consoleLog =
        CmdArgs::resolveBoolOption(vm, "console-log", "no-console-log", "server.console_log", true, config);
    options.sessionId = vm.count("sessionId") != 0 ? vm["sessionId"].as<SessionIdArg>().value : std::string();
    options.parentPid = vm.count("parent-pid") != 0 ? vm["parent-pid"].as<std::int64_t>() : 0;
    options.pcapReplayFile =
        CmdArgs::resolveValueOption<std::string>(vm, "pcap-replay", "server.pcap_replay", std::string(), config);
    options.replaySpeed = vm.count("replay-speed") != 0
                              ? vm["replay-speed"].as<ReplaySpeedArg>().value
                              : CmdArgs::configValueOrDefault<double>(config, "server.replay_speed", 1.0);
    options.listenIp = vm.count("listen-ip") != 0 ? vm["listen-ip"].as<std::string>() : std::string("127.0.0.1");
    options.listenPort = vm.count("listen-port") != 0 ? vm["listen-port"].as<ListenPortArg>().value
                                                      : ServerBootstrapOptions::kDefaultListenPort;
    options.historyDebounceMs =
        CmdArgs::resolveValueOption<int>(vm, "history-debounce-ms", "history.debounce_ms", 10000, config);
    options.historyRetentionDays =
        CmdArgs::resolveValueOption<int>(vm, "history-retention-days", "history.retention_days", 30, config);
    options.configPath = configPath;

    // Below 0 these windows would turn into their opposite (a cut-off in the future purges every row; no
    // debounce stores every changed reading): stopped here, whichever source gave them. 0 keeps its meaning.
    for (const auto& [value, option, key] :
         {std::tuple{options.historyRetentionDays, "--history-retention-days", "history.retention_days"},
          std::tuple{options.historyDebounceMs, "--history-debounce-ms", "history.debounce_ms"}}) {
        if (value < 0) {
            std::cerr << "Error: " << option << " (" << key << ") must be 0 or more. Got: " << value << std::endl;
            return 1;
        }
    }

    if (!options.pcapReplayFile.empty()) {
        if (!isReadableFile(options.pcapReplayFile)) {
            std::cerr << "Error: PCAP replay file not found or not readable: " << options.pcapReplayFile << std::endl
                      << "Please check the file path and permissions." << std::endl;
            return 1;
        }
        // Also refuses a non-finite speed from the configuration file.
        if (!(options.replaySpeed > 0) || !std::isfinite(options.replaySpeed)) {
            std::cerr << "Error: Replay speed must be greater than 0. Got: " << options.replaySpeed << std::endl;
            return 1;
        }
        std::ostringstream replay;
        replay << "PCAP replay mode enabled:\n  File: " << options.pcapReplayFile << "\n  Speed: " << options.replaySpeed
               << "x\n";
        console.write(replay.str());
    }

    ServerBootstrap bootstrap(config, std::move(options), makeProductionPlatformProviders());
    return bootstrap.run();
}
