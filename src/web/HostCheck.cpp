/*
 * Decides from a request's headers whether it may proceed, by comparing the hosts they name with a
 * rule's lists. checkHostAndOrigin looks at Host first, then at Origin, and falls back to
 * Sec-Fetch-Site and Referer only for state-changing requests without an Origin; a
 * default-constructed refusal means the request passed. The helpers reduce each header to a
 * lower-case host without port or brackets, so one host test serves them all. Nothing is resolved
 * or stored.
 */
#include "web/HostCheck.h"

#include "foundation/Asio.h"
#include "web/detail/TextUtil.h"

namespace web {

bool isLoopbackHost(std::string_view host) {
    if (detail::iequals(host, "localhost"))
        return true;
    boost::system::error_code ec;
    // The error_code overload makes a plain name an ordinary "no" instead of an exception.
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec)
        return false;
    if (address.is_loopback())
        return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return false;
}

// Returns the host in the form the comparisons expect: "[::1]:8080" gives "::1" and
// "LOCALHOST.:80" gives "localhost".
std::optional<std::string> hostOfHostHeader(std::string_view value) {
    value = detail::trim(value);
    if (value.empty())
        return std::nullopt;
    std::string_view host;
    if (value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = value.substr(1, close - 1);
        const auto rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
    } else {
        const auto colon = value.find(':');
        host = value.substr(0, colon);
        if (colon != std::string_view::npos) {
            const auto port = value.substr(colon + 1);
            // Also turns down IPv6 text without brackets: "fe80::1" splits at its first colon and
            // leaves ":1" as the port.
            if (port.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
        }
    }
    if (host.empty() || host.find_first_of(" \t/\\@") != std::string_view::npos)
        return std::nullopt;
    std::string out = detail::lowerCopy(host);
    // A trailing dot only marks a fully qualified name, so it must not make the comparison fail.
    if (out.size() > 1 && out.back() == '.')
        out.pop_back();
    return out;
}

std::optional<std::string> hostOfOrigin(std::string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return std::nullopt;
    auto authority = origin.substr(scheme + 3);
    // An origin has neither path nor user info, so either one makes the text malformed.
    if (authority.find('/') != std::string_view::npos || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    return hostOfHostHeader(authority);
}

std::optional<std::string> originOfReferer(std::string_view referer) {
    referer = detail::trim(referer);
    const auto scheme = referer.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return std::nullopt;
    const auto end = referer.find_first_of("/?#", scheme + 3);
    return std::string(referer.substr(0, end));
}

bool methodChangesState(std::string_view method) {
    for (const std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE"})
        if (detail::iequals(method, safe))
            return false;
    // Unknown methods count as changing state, which puts them under the stricter checks.
    return true;
}

HostRefusal checkHostAndOrigin(const HostRule& rule, const std::vector<std::string_view>& hosts,
                               std::optional<std::string_view> origin, int httpVersion,
                               const RequestSource& source) {
    auto allowedHost = [&rule](const std::string& host) {
        if (isLoopbackHost(host) || host == detail::lowerCopy(rule.localAddress))
            return true;
        for (const auto& address : rule.listenAddresses)
            if (detail::iequals(address, host))
                return true;
        for (const auto& extra : rule.allowedHosts)
            if (detail::iequals(extra, host))
                return true;
        return false;
    };
    // RFC 9112 section 3.2: more than one Host is a bad request, whichever of them would be checked.
    if (hosts.size() > 1)
        return {400, "more than one Host header"};
    if (rule.checkHost) {
        if (hosts.empty()) {
            // Versions are written as 11 for HTTP/1.1, so an HTTP/1.0 request without Host passes
            // this step.
            if (httpVersion >= 11)
                return {400, "no Host header"}; // HTTP/1.1 requires Host
        } else {
            const auto host = hostOfHostHeader(hosts.front());
            if (!host || !allowedHost(*host))
                return {403, "Host not allowed"};
        }
    }
    const auto allowedOrigin = [&](const std::string& text) {
        // Compares the whole origin, so scheme and port count here, unlike in the host test below.
        // It comes before the "null" test, so a rule can list "null" explicitly.
        for (const auto& allowed : rule.allowedOrigins)
            if (detail::iequals(allowed, text))
                return true;
        if (text == "null")
            return false;
        const auto host = hostOfOrigin(text);
        return host && allowedHost(*host);
    };
    if (!rule.checkOrigin)
        return {};
    // An Origin settles the matter alone; Sec-Fetch-Site and Referer are not consulted after it.
    if (origin) {
        if (!allowedOrigin(std::string(detail::trim(*origin))))
            return {403, "Origin not allowed"};
        return {};
    }
    // No Origin: a browser still tells where a request comes from. Only requests that change something
    // are held to it; a foreign page's GET cannot read the answer anyway.
    if (!source.changesState)
        return {};
    if (source.secFetchSite && detail::iequals(detail::trim(*source.secFetchSite), "cross-site"))
        return {403, "Origin not allowed"};
    if (source.referer) {
        const auto from = originOfReferer(*source.referer);
        // A Referer without a readable origin is refused, while a missing one passes.
        if (!from || !allowedOrigin(*from))
            return {403, "Origin not allowed"};
    }
    return {};
}

}  // namespace web
