#pragma once
#include <functional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ks {

// The runtime controls a platform offers over HTTP ("/api/server/state", "pause", "resume", "reset").
// Each may be empty; the production server offers none. The HTTP area serves them; it takes this record
// over when it is built.
struct RuntimeControlHandlers {
    std::function<nlohmann::json()> state;
    std::function<nlohmann::json()> pause;
    std::function<nlohmann::json()> resume;
    // The reply and whether a reset was started.
    std::function<std::pair<nlohmann::json, bool>()> reset;
};

} // namespace ks
