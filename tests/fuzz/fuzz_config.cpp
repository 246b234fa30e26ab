// Fuzzes the configuration file parser and the dotted-key lookups over whatever document it accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/NXConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NXConfig* config = NXConfig::instance();
    std::ostringstream report;
    const bool loaded = config->loadFromString(text, "fuzz", report);
    if (report.str().empty() || report.str().back() != '\n') __builtin_trap();  // always one report line
    if (!loaded) return 0;

    // Keys taken from the input itself reach members the document really has; the fixed ones cover the
    // typed getters.
    const std::string key(text.substr(0, std::min<size_t>(text.size(), 64)));
    (void)config->hasKey(key);
    (void)config->ivalue(key, 1);
    (void)config->fvalue(key, 1.0);
    (void)config->bvalue(key, true);
    (void)config->svalue(key, "d");
    (void)config->getValue(key);
    const nlohmann::json full = config->getFullConfig();
    if (full.is_object()) {
        for (const auto& [name, value] : full.items()) {
            (void)config->ivalue(name, 0);
            if (value.is_object()) {
                for (const auto& [inner, unused] : value.items()) (void)config->svalue(name + "." + inner, "");
            }
        }
    }
    (void)full.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)config->serverTickIntervalMs();
    (void)config->serverLoggingLevel();
    (void)config->protocolLlrpEnabled();
    (void)config->protocolKaldorRefreshIntervalS(NXConfig::KaldorRefreshTarget::cues);
    (void)config->protocolRdmPollingPidIntervalS(key, 5);
    return 0;
}
