#include "foundation/TickErrorLog.h"

#include "foundation/NXLogging.h"

namespace ks {

bool TickErrorLog::report(const std::string& errorText, std::chrono::microseconds now) {
    if (lastLogged_ && now - *lastLogged_ < interval_) {
        ++suppressed_;
        return false;
    }
    if (task_.empty())
        NXLOG_ERROR().errorMessage(errorText).kv("suppressed", suppressed_).message(line_);
    else
        NXLOG_ERROR().errorMessage(errorText).kv("task", task_).kv("suppressed", suppressed_).message(line_);
    lastLogged_ = now;
    suppressed_ = 0;
    return true;
}

} // namespace ks
