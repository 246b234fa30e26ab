// Set KORV_TEST_LOG=1 to see the area's log lines on the console while the tests run.
#include "foundation/LogInit.h"

#include <cstdlib>

namespace {
const bool kLoggingSetUp = [] {
    if (std::getenv("KORV_TEST_LOG")) {
        NXLogging::Config config;
        config.level = NXLogging::LogLevel::debug;
        config.file = false;
        NXLogging::init(config);
    }
    return true;
}();
} // namespace
