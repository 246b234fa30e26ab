// The simulated device's host effects: the integration scripts a request asks for (factory reset,
// shutdown, software update), and the reboot a device simulates where its scripts count as done.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/NXLogging.h"
#include "simulator/ResponderApp.h"
#include "simulator/ScriptExecutor.h"

namespace fs = std::filesystem;

namespace {

// A blocking script run (the upload's shutdown script) is waited for at most this long.
constexpr auto kBlockingScriptBound = std::chrono::milliseconds(60000);

}  // namespace

bool ResponderApp::executeConfiguredScript(const std::string& path, const char* keyName, const char* context,
                                           const std::vector<std::string>& arguments, bool blocking) {
    const std::string ctx = context ? context : "script";
    if (path.empty()) {
        if (config_.integration.unconfigured_scripts_succeed) {
            NXLOG_INFO().message(ctx + ": " + keyName + " is not configured here; counted as done");
            return true;
        }
        NXLOG_ERROR().message(ctx + ": " + keyName + " is empty");
        return false;
    }
    if (!scriptExecutor_) {
        NXLOG_ERROR().message(ctx + ": script executor is unavailable");
        return false;
    }
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error) {
        NXLOG_ERROR().message(ctx + ": cannot access script '" + path + "': " + error.message());
        return false;
    }
    if (!exists) {
        NXLOG_ERROR().message(ctx + ": script does not exist: " + path);
        return false;
    }
    const bool regular = fs::is_regular_file(path, error);
    if (error) {
        NXLOG_ERROR().message(ctx + ": cannot inspect script '" + path + "': " + error.message());
        return false;
    }
    if (!regular) {
        NXLOG_ERROR().message(ctx + ": script path is not a regular file: " + path);
        return false;
    }
    return blocking ? scriptExecutor_->executeBlockingFor(path, arguments, context, kBlockingScriptBound,
                                                         [this] { return kaldorWaitsCancelled(); })
                    : scriptExecutor_->executeDetached(path, arguments, context);
}

bool ResponderApp::requestFactoryResetScript(const char* context) {
    return executeConfiguredScript(config_.integration.factory_reset_script_path,
                                   "integration.factory_reset_script_path", context, {}, false);
}

bool ResponderApp::requestShutdownScript(const char* context, uint8_t resetMode, bool blocking) {
    NXLOG_INFO().message(std::string(context ? context : "script") + ": received reset mode " +
                         std::to_string(resetMode));
    return executeConfiguredScript(config_.integration.shutdown_script_path, "integration.shutdown_script_path",
                                   context, {}, blocking);
}

bool ResponderApp::requestSoftwareUpdateScript(const char* context, const std::string& file) {
    if (file.empty()) {
        NXLOG_ERROR().message(std::string(context ? context : "script") + ": software update file path is empty");
        return false;
    }
    return executeConfiguredScript(config_.integration.software_update_script_path,
                                   "integration.software_update_script_path", context, {file}, false);
}

bool ResponderApp::simulatesScript(const std::string& path) const {
    return path.empty() && config_.integration.unconfigured_scripts_succeed;
}

void ResponderApp::beginReboot(const char* context) {
    const int64_t gapUs = int64_t(std::max<int32_t>(0, config_.integration.reboot_gap_ms)) * 1000;
    if (gapUs == 0) return;
    const int64_t ends = clock_->getMonotonicTimeInMicroseconds() + gapUs;
    rebootEndsUs_.store(std::max<int64_t>(1, ends));
    requestTick();
    NXLOG_INFO().message(std::string(context ? context : "reboot") + ": rebooting, off the network for " +
                         std::to_string(gapUs / 1000) + " ms");
}

bool ResponderApp::isRebooting() const {
    const int64_t ends = rebootEndsUs_.load();
    return ends != 0 && clock_->getMonotonicTimeInMicroseconds() < ends;
}

void ResponderApp::finishRebootWhenDue() {
    int64_t ends = rebootEndsUs_.load();
    if (ends == 0 || clock_->getMonotonicTimeInMicroseconds() < ends) return;
    if (rebootEndsUs_.compare_exchange_strong(ends, 0)) {
        NXLOG_INFO().message("Reboot complete, back on the network");
    }
}
