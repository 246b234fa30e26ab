/*
 * Splits a webhook URL into its parts and, separately, decides whether an IP address may be
 * connected to. parseWebhookUrl scans once from left to right and does not judge or resolve the
 * host. webhookAddressAllowed takes the text of an IP address, converts it to bytes and applies
 * the IPv4 or IPv6 rules. The two share no state.
 */
#include "alerts/WebhookAddress.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace ks::alerts {
namespace {

constexpr std::int32_t kMaxPort = 65535;
constexpr std::size_t kMaxPortDigits = 5;

[[noreturn]] void invalidAddress() {
    throw std::invalid_argument("Invalid webhook address");
}

bool hexOrColon(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

bool hostNameByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool allowedV4(const std::array<unsigned char, 4>& a) {
    if (a[0] == 0 || a[0] == 127 || a[0] >= 224)
        return false;
    if (a[0] == 168 && a[1] == 63 && a[2] == 129 && a[3] == 16)  // a cloud platform's host-service endpoint
        return false;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127)  // carrier-grade NAT
        return false;
    if (a[0] == 198 && (a[1] == 18 || a[1] == 19))  // benchmarking
        return false;
    if (a[0] == 169 && a[1] == 254)  // link-local, metadata 169.254.169.254
        return false;
    return true;
}

// fd00:ec2::254, a cloud instance-metadata endpoint, compared as its 16 bytes.
constexpr std::array<unsigned char, 16> kMetadataV6{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};

// The order matters: the metadata address begins with 0xfd and so lies within fc00::/7, which the
// next test accepts. The 6to4 and Teredo tests narrow 2000::/3, since addresses of both kinds
// carry an IPv4 address inside them.
bool allowedV6(const std::array<unsigned char, 16>& a) {
    if (a == kMetadataV6)
        return false;
    if ((a[0] & 0xfe) == 0xfc)  // fc00::/7, unique local
        return true;
    if ((a[0] & 0xe0) != 0x20)  // outside 2000::/3: ::, ::1, fe80::/10, ff00::/8, …
        return false;
    if (a[0] == 0x20 && a[1] == 0x02)  // 2002::/16, 6to4
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0)  // 2001:0000::/32, Teredo
        return false;
    return true;
}

} // namespace

WebhookUrl parseWebhookUrl(std::string_view address) {
    if (address.size() > kMaxWebhookUrlBytes)
        invalidAddress();
    // Compared as unsigned, since a plain char may be negative for bytes from 0x80 on. Spaces,
    // control bytes and non-ASCII are refused before the address is split.
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '\\' || c == '#')
            invalidAddress();
    }
    WebhookUrl url;
    std::size_t at = 0;
    if (address.starts_with("https://")) {
        url.https = true;
        at = 8;
    } else if (address.starts_with("http://")) {
        at = 7;
    } else {
        invalidAddress();
    }
    const std::size_t hostStart = at;
    if (at < address.size() && address[at] == '[') {
        ++at;
        while (at < address.size() && hexOrColon(address[at]))
            ++at;
        if (at == hostStart + 1 || at >= address.size() || address[at] != ']')
            invalidAddress();
        ++at;
        url.host = std::string(address.substr(hostStart + 1, at - hostStart - 2));
    } else {
        while (at < address.size() && hostNameByte(address[at]))
            ++at;
        if (at == hostStart)
            invalidAddress();
        url.host = std::string(address.substr(hostStart, at - hostStart));
    }
    // The origin ends after the host, or after the port if one is written; a default port is not
    // added to it.
    std::size_t originEnd = at;
    std::int32_t port = url.https ? 443 : 80;
    if (at < address.size() && address[at] == ':') {
        const std::size_t digitsStart = at + 1;
        std::size_t digitsEnd = digitsStart;
        while (digitsEnd < address.size() && digit(address[digitsEnd]))
            ++digitsEnd;
        if (digitsEnd == digitsStart || digitsEnd - digitsStart > kMaxPortDigits)
            invalidAddress();
        port = 0;
        for (std::size_t i = digitsStart; i < digitsEnd; ++i)
            port = port * 10 + (address[i] - '0');  // at most five digits: no overflow
        at = digitsEnd;
        originEnd = at;
    }
    if (at < address.size() && address[at] != '/' && address[at] != '?')
        invalidAddress();
    if (port < 1 || port > kMaxPort)
        throw std::invalid_argument("Invalid webhook port");
    url.port = port;
    url.origin = std::string(address.substr(0, originEnd));
    const std::string_view rest = address.substr(at);
    if (rest.empty())
        url.path = "/";
    else if (rest.front() == '?')
        url.path = "/" + std::string(rest);
    else
        url.path = std::string(rest);
    return url;
}

bool webhookAddressAllowed(std::string_view address) {
    // inet_pton needs a terminated text; an address text is short, a longer one is no address.
    char text[64];
    // An embedded zero byte would end the text early for inet_pton, and only the part before it
    // would be judged.
    if (address.size() >= sizeof text || address.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    std::array<unsigned char, 4> v4{};
    if (inet_pton(AF_INET, text, v4.data()) == 1)
        return allowedV4(v4);
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, text, v6.data()) != 1)
        return false;
    static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0)
        return allowedV4({v6[12], v6[13], v6[14], v6[15]});
    return allowedV6(v6);
}

} // namespace ks::alerts
