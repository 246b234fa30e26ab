// Fuzzes the webhook address parser and the address policy: a parsed address always has a port in range,
// an origin that starts the address and a path that starts with "/"; the policy never throws.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "alerts/WebhookAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ks::alerts::webhookAddressAllowed(text);
    try {
        const ks::alerts::WebhookUrl url = ks::alerts::parseWebhookUrl(text);
        if (url.port < 1 || url.port > 65535 || !text.starts_with(url.origin) || url.path.empty() || url.path[0] != '/')
            __builtin_trap();
        (void)ks::alerts::webhookAddressAllowed(url.host);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
