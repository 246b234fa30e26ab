#pragma once
#include <cstdint>
#include <string>

// The start options of one run of a server program. The production program fills them from its command
// line and configuration file; the demo program sets them itself.
struct ServerBootstrapOptions {
    bool sentryEnabled = false;       // crash reporting wanted; still needs the user's recorded consent
    bool consoleLog = true;           // log lines also go to standard output
    std::string sessionId;            // fixed session id; empty generates one
    std::int64_t parentPid = 0;       // desktop application's process; below 1 nothing is watched
    std::string pcapReplayFile;       // capture to replay instead of the live network; empty for live
    double replaySpeed = 1.0;         // replay speed factor, 1.0 is real time
    std::string listenIp = "127.0.0.1";
    std::uint16_t listenPort = 0;     // 0 becomes kDefaultListenPort when the bootstrap is built
    std::int32_t historyDebounceMs = 10000;  // shortest interval between two stored samples of one sensor
    std::int32_t historyRetentionDays = 30;  // history rows older than this are purged
    std::string firmwareCatalogPath;  // empty selects config.json in the gateway firmware directory
    std::string configPath;           // the configuration file the program started with

    static constexpr std::uint16_t kDefaultListenPort = 3080;
};
