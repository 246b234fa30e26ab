// The Host/Origin rule every HTTP request and WebSocket upgrade passes, with header values from the
// network. It must never crash, answer only its three outcomes, and agree with its own parts: a request
// it lets through names a Host and an Origin it can read, and the case of a name never matters.
#include "web/HostCheck.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The input's fields, split at '\n': flags, then Host values (up to the first empty line), the Origin,
// the local address, a listen address, an allowed host and an allowed origin.
std::vector<std::string> fields(std::string_view input) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= input.size() && out.size() < 16) {
        const auto end = input.find('\n', start);
        out.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string upper(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void checkHostText(const std::optional<std::string>& host) {
    if (!host)
        return;
    if (host->empty() || host->find_first_of(" \t/\\@") != std::string::npos)
        std::abort();
    for (const char c : *host)
        if (std::isupper(static_cast<unsigned char>(c)))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint8_t flags = data[0];
    auto parts = fields(input.substr(1));
    std::vector<std::string> hostValues;
    std::size_t next = 0;
    while (next < parts.size() && !parts[next].empty() && hostValues.size() < 3)
        hostValues.push_back(parts[next++]);
    ++next; // the empty line
    const auto field = [&](std::size_t i) { return next + i < parts.size() ? parts[next + i] : std::string(); };

    web::HostRule rule;
    rule.checkHost = (flags & 1) != 0;
    rule.checkOrigin = (flags & 2) != 0;
    const bool hasOrigin = (flags & 4) != 0;
    const int version = (flags & 8) != 0 ? 11 : 10;
    rule.localAddress = field(1);
    if (!field(2).empty())
        rule.listenAddresses.push_back(field(2));
    if (!field(3).empty())
        rule.allowedHosts.push_back(field(3));
    if (!field(4).empty())
        rule.allowedOrigins.push_back(field(4));
    const std::string origin = field(0);

    const auto run = [&](const std::vector<std::string>& values, const std::string& originText) {
        const std::vector<std::string_view> hosts(values.begin(), values.end());
        return web::checkHostAndOrigin(rule, hosts, hasOrigin ? std::optional<std::string_view>(originText) : std::nullopt,
                                       version);
    };
    const auto outcome = run(hostValues, origin);
    if (outcome.status != 0 && outcome.status != 400 && outcome.status != 403)
        std::abort();
    if ((outcome.status == 0) != (*outcome.cause == '\0'))
        std::abort();
    if (hostValues.size() > 1 && outcome.status != 400)
        std::abort();
    if (outcome.status == 0 && rule.checkHost && hostValues.size() == 1 && !web::hostOfHostHeader(hostValues[0]))
        std::abort();
    if (outcome.status == 0 && rule.checkOrigin && hasOrigin && rule.allowedOrigins.empty() &&
        !web::hostOfOrigin(origin))
        std::abort();

    // Names are case-insensitive: the same request in capitals has the same outcome (a scoped IPv6
    // address names an interface, whose name is not).
    if (input.find('%') == std::string_view::npos) {
        std::vector<std::string> shouting;
        for (const auto& value : hostValues)
            shouting.push_back(upper(value));
        if (run(shouting, upper(origin)).status != outcome.status)
            std::abort();
    }

    for (const auto& value : hostValues) {
        checkHostText(web::hostOfHostHeader(value));
        (void)web::isLoopbackHost(value);
    }
    checkHostText(web::hostOfOrigin(origin));
    return 0;
}
