#include "foundation/LogInit.h"

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/LogBackend.h"
#include "foundation/LogConsoleSink.h"
#include "foundation/LogFileSink.h"

namespace NXLogging {

namespace {

constexpr const char* kDefaultFilePath = "default.log";
constexpr std::uint64_t kDefaultMaxFileSize = 10 * 1024 * 1024;
constexpr std::int32_t kDefaultMaxFiles = 10;

// Guards `initialised`: one initialisation at a time, held over it.
std::mutex initMutex;
bool initialised = false;

} // namespace

void init(const Config& config) {
    std::lock_guard lock(initMutex);
    if (initialised)
        return; // a second registration would write every line twice
    initialised = true;

    std::vector<spdlog::sink_ptr> sinks;
    if (config.console)
        sinks.push_back(std::make_shared<LogConsoleSink>());
    if (config.file)
        sinks.push_back(std::make_shared<LogFileSink>(config.filePath ? config.filePath : kDefaultFilePath,
                                                      config.maxFileSize ? config.maxFileSize : kDefaultMaxFileSize,
                                                      config.maxFiles > 0 ? config.maxFiles : kDefaultMaxFiles));
    const LogLevel level = sinks.empty() ? LogLevel::none : config.level;
    detail::installLogger(std::move(sinks), level);
}

void shutdown() {
    std::lock_guard lock(initMutex);
    detail::removeLogger();
    initialised = false;
}

void setLevel(LogLevel level) {
    std::lock_guard lock(initMutex);
    if (initialised)
        detail::setLoggerLevel(level);
}

LogLevel levelFromName(std::string_view name) {
    if (name.empty())
        return LogLevel::debug;
    switch (name.front()) {
    case 'V': case 'v': return LogLevel::verbose;
    case 'I': case 'i': return LogLevel::info;
    case 'W': case 'w': return LogLevel::warning;
    case 'E': case 'e': return LogLevel::error;
    case 'F': case 'f': return LogLevel::fatal;
    case 'N': case 'n': return LogLevel::none;
    default: return LogLevel::debug;
    }
}

} // namespace NXLogging
