// Fuzzes the Sig-Net settings code with any JSON document as a settings patch would bring it: as the
// Sig-Net object and as the whole document. Normalisation may refuse (std::runtime_error with the user's
// message, or the JSON library's type error) and nothing else; what it accepts is stable when normalised
// again, and neither it nor the raw document may make the client view or the discovery configuration
// throw (the live data shows the stored form when normalisation refuses it).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/BoundedJson.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetDiscoveryConfig.h"

namespace {

void viewsNeverThrow(const nlohmann::json& settings) {
    (void)ks::settings::buildSignetMetadata(settings, nullptr).dump();
    (void)ks::settings::extractSignetDiscoveryConfig(settings, nullptr);
    (void)ks::settings::unusableSignetKeySets(settings, nullptr);
}

void normalizeAndCheck(nlohmann::json settings) {
    viewsNeverThrow(settings);
    try {
        ks::settings::normalizeSignetDiscoverySettings(settings);
    } catch (const nlohmann::json::type_error&) {
        return;
    } catch (const std::runtime_error&) {
        return;
    }
    viewsNeverThrow(settings);
    nlohmann::json again = settings;
    if (ks::settings::normalizeSignetDiscoverySettings(again) || again != settings) __builtin_trap();
    nlohmann::json startup = settings;
    std::string reason;
    ks::settings::normalizeSignetSettingsAtStartup(startup, &reason);
    viewsNeverThrow(startup);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json document;
    if (!ks::json::parseBounded(std::string_view(reinterpret_cast<const char*>(data), size), document)) return 0;
    normalizeAndCheck(nlohmann::json{{"server", {{"protocols", {{"signet", document}}}}}});
    if (document.is_object()) normalizeAndCheck(document);
    return 0;
}
