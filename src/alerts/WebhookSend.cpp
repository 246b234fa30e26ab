/*
 * Delivers one payload to one webhook destination in a single blocking call. sendWebhook turns the
 * URL's host into addresses, refuses the whole send if one of them fails the address policy, then
 * builds and signs the body and posts it to the addresses in turn. Names are looked up on a c-ares
 * channel private to the call, driven by a poll loop that watches a monotonic deadline and the
 * caller's stop check. Parallel sends share only the library initialisation and the mutex-guarded
 * resolver server list.
 */
#include "alerts/WebhookSend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <ares.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "alerts/WebhookAddress.h"
#include "alerts/WebhookMessage.h"
#include "foundation/NXSystemTimeInterface.h"
#include "telemetry/TelemetryHttp.h"

namespace ks::alerts {
namespace {

constexpr auto kResolverSlice = std::chrono::milliseconds(100);  // how soon a stop or the deadline is seen

std::mutex& resolverServersMutex() {
    static std::mutex mutex;
    return mutex;
}

// Handed out by reference, so a caller holds resolverServersMutex() for as long as it reads or
// assigns the string.
std::string& resolverServers() {
    static std::string servers;
    return servers;
}

// The library's one initialisation per process; a failure is remembered, never retried.
bool aresReady() {
    // Concurrent first callers wait for this one static initialiser, so parallel sends cannot
    // initialise the library twice.
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

// The buffer fits the longest text of either family. A failed conversion gives an empty string,
// which onAddresses skips.
std::string addressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return {};
    return text;
}

// An IP address written directly as the host, in canonical text; empty for a name. The numeric forms a
// system resolver turns into addresses ("127.1", "2130706433", "0177.0.0.1", "0x7f.1") count as what they
// stand for, so they are judged as that address and never looked up.
std::string literalAddress(const std::string& host) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return addressText(AF_INET6, &v6);
    in_addr v4{};
    if (inet_aton(host.c_str(), &v4) != 0)
        return addressText(AF_INET, &v4);
    return {};
}

// Written by onAddresses and read by the loop in lookUp. The callback runs inside c-ares calls on
// the looking-up thread, so no lock is needed.
struct LookupState {
    bool done = false;
    bool ok = false;
    std::vector<std::string> addresses;
};

void onAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* state = static_cast<LookupState*>(arg);
    // Set for failures too, otherwise the loop in lookUp would wait for its deadline after an
    // answer such as "no such name".
    state->done = true;
    state->ok = status == ARES_SUCCESS;
    if (state->ok && result != nullptr) {
        for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
            std::string text;
            if (node->ai_family == AF_INET && node->ai_addr != nullptr)
                text = addressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr);
            else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr)
                text = addressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr);
            if (!text.empty())
                state->addresses.push_back(std::move(text));
        }
    }
    // The callback owns the result and must free it, whatever the status. The addresses were
    // already copied out as text.
    if (result != nullptr)
        ares_freeaddrinfo(result);
}

struct ChannelFree {
    void operator()(ares_channel channel) const {
        ares_cancel(channel);
        ares_destroy(channel);
    }
};

std::vector<std::string> lookUp(const std::string& host, const WebhookStopCheck& shouldStop) {
    if (!aresReady())
        return {};
    // c-ares reads only the fields named in the option mask below; the zeroed others keep the
    // library's defaults.
    ares_options options{};
    options.timeout = kWebhookResolveMs;
    options.tries = 1;
    ares_channel raw = nullptr;
    if (ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
        return {};
    LookupState state;
    // Destroyed before `state` goes: the cancel calls onAddresses once more with it.
    std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelFree> channel(raw);
    {
        // The lock covers only handing the list to this channel. Holding it during the network
        // wait would make parallel lookups queue behind each other.
        std::lock_guard lock(resolverServersMutex());
        if (!resolverServers().empty() &&
            ares_set_servers_ports_csv(channel.get(), resolverServers().c_str()) != ARES_SUCCESS)
            return {};
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_ADDRCONFIG;
    // The callback may run before this call returns, for instance on an immediate failure; the
    // loop below is then skipped.
    ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAddresses, &state);

    const auto& clock = NXSystemTimeInterface::current();
    // The channel's own timeout applies per try and server, so this deadline is what bounds the
    // lookup as a whole.
    const auto deadline = clock.getMonotonicTime() + std::chrono::milliseconds(kWebhookResolveMs);
    while (!state.done) {
        if ((shouldStop && shouldStop()) || clock.getMonotonicTime() >= deadline)
            return {};
        // The sockets and the events c-ares waits for can change after each processing step, so
        // the poll set is rebuilt on every pass.
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        const int bits = ares_getsock(channel.get(), sockets.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events != 0)
                fds[count++] = pollfd{sockets[static_cast<std::size_t>(i)], events, 0};
        }
        // ares_timeout returns the shorter of this slice (100 ms, 100000 microseconds) and the
        // library's next timeout, so the stop check is asked again at least that often.
        timeval slice{0, std::chrono::duration_cast<std::chrono::microseconds>(kResolverSlice).count()};
        timeval wait{};
        const timeval* next = ares_timeout(channel.get(), &slice, &wait);
        const int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
        // A remainder under a millisecond truncates to 0, which would make poll return at once and
        // the loop spin; 1 ms is the floor.
        const int ready = ::poll(fds.data(), count, std::max(waitMs, 1));
        if (ready <= 0) {
            ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the library's own timeouts
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            const short got = fds[i].revents;
            if (got == 0)
                continue;
            // An error or hang-up counts as readable so that c-ares reads the socket and notices
            // the failure. Otherwise poll would keep reporting it with nobody handling it.
            const bool readable = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
            ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                            (got & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    return state.ok ? state.addresses : std::vector<std::string>{};
}

// Whether a "zabbix" receiver confirmed the value: one result element, no errors, our item id.
bool zabbixConfirmed(const std::string& reply, const std::string& itemId) {
    // With exceptions off, text that is not JSON parses to a discarded value. That is no object,
    // so such a reply counts as unconfirmed.
    const nlohmann::json document = nlohmann::json::parse(reply, nullptr, false);
    if (!document.is_object() || document.contains("error"))
        return false;
    const auto result = document.find("result");
    if (result == document.end() || !result->is_object() || !result->contains("data"))
        return false;
    const nlohmann::json& data = (*result)["data"];
    if (!data.is_array() || data.size() != 1)
        return false;
    const nlohmann::json& element = data[0];
    if (element.contains("error"))  // raises type_error for an element that is no object
        return false;
    // value() raises type_error for an element that is no object, and for an "itemid" that is not
    // text, such as the number 42.
    return element.value("itemid", std::string()) == itemId;
}

} // namespace

std::string webhookSignature(const std::string& secret, const std::string& timestamp, const std::string& body) {
    struct MacFree {
        void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
        void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
    };
    // A failed fetch leaves both pointers null. The chain below then stops at its first test, so
    // every failure ends in the same exception.
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacFree> context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // A writable array because the parameter constructor takes a non-const pointer; length 0 lets
    // it measure the string. It must outlive EVP_MAC_init.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    std::array<unsigned char, 32> out{};
    std::size_t length = 0;
    static const unsigned char kNoKey = 0;  // OpenSSL refuses a null key pointer even for length 0
    const auto* key = secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
    // Feeding three pieces equals signing their concatenation: timestamp "1700000000" and body
    // "{}" are signed as "1700000000.{}". A digest of any length but 32 bytes is a failure.
    const bool ok = context && EVP_MAC_init(context.get(), key, secret.size(), params) == 1 &&
                    EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(timestamp.data()),
                                   timestamp.size()) == 1 &&
                    EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>("."), 1) == 1 &&
                    EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(body.data()), body.size()) ==
                        1 &&
                    EVP_MAC_final(context.get(), out.data(), &length, out.size()) == 1 && length == out.size();
    if (!ok)
        throw std::runtime_error("Webhook signing failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256=";
    text.reserve(7 + 64);
    for (unsigned char byte : out) {
        // High half first: byte 0xa5 becomes "a5".
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

std::string discordTarget(const std::string& target) {
    std::string out;
    out.reserve(target.size() + 10);
    bool replaced = false;
    std::size_t i = 0;
    while (i < target.size()) {
        const char c = target[i];
        // The name must directly follow a separator, so "&await=1" is left alone. At the last
        // character i + 1 equals the size, which compare accepts.
        if ((c == '?' || c == '&') && target.compare(i + 1, 5, "wait=") == 0) {
            out += c;
            out += "wait=true";
            // Skips the separator and "wait=" (6 characters) and stops on the next "&", which the
            // next round examines as a separator. "/hook?wait=false&x=1" becomes
            // "/hook?wait=true&x=1".
            i = target.find('&', i + 6);
            if (i == std::string::npos)
                i = target.size();
            replaced = true;
            continue;
        }
        out += c;
        ++i;
    }
    // "/hook" becomes "/hook?wait=true", and "/hook?x=1" becomes "/hook?x=1&wait=true".
    if (!replaced)
        out += (target.find('?') == std::string::npos ? "?wait=true" : "&wait=true");
    return out;
}

std::vector<std::string> resolveWebhookHost(const std::string& host, const WebhookStopCheck& shouldStop) {
    if (std::string literal = literalAddress(host); !literal.empty())
        return {std::move(literal)};
    return lookUp(host, shouldStop);
}

WebhookResult sendWebhook(const WebhookDestination& destination, const nlohmann::json& payload, std::int64_t nowMs,
                          const WebhookStopCheck& shouldStop) {
    const WebhookUrl url = parseWebhookUrl(destination.url);
    // Decided before the lookup, so a refused plain-HTTP destination causes no DNS query either.
    if (!url.https && !destination.allowInsecure)
        return {0, true};
    const std::vector<std::string> addresses = resolveWebhookHost(url.host, shouldStop);
    if (addresses.empty())
        return {0, false};
    // All answers are judged before the first connect: with one allowed and one refused address
    // nothing is sent, as the fallback below could otherwise reach the refused one.
    for (const std::string& address : addresses)
        if (!webhookAddressAllowed(address))
            return {0, true};

    // The signature covers exactly the bytes sent: the body is serialised once.
    const std::string deliveryId = payload.at("deliveryId").get<std::string>();
    // Invalid UTF-8 in the payload is written as U+FFFD instead of raising an error during
    // serialisation.
    const std::string body =
        formatWebhookPayload(destination, payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Division drops the milliseconds: 1700000000999 gives "1700000000". The header and the
    // signature use this same string, so a receiver can recompute the signature.
    const std::string timestamp = std::to_string(nowMs / 1000);

    telemetry::Endpoint endpoint{url.https ? "https" : "http", url.host, static_cast<std::uint16_t>(url.port)};
    telemetry::HttpRequestSpec request;
    request.method = "POST";
    request.target = destination.format == "discord" ? discordTarget(url.path) : url.path;
    request.body = body;

    request.connectTimeout = std::chrono::milliseconds(kWebhookConnectMs);
    request.ioTimeout = std::chrono::milliseconds(kWebhookIoMs);
    request.replyBodyLimit = kWebhookReplyBodyLimit;
    request.replyHeadLimit = kWebhookReplyHeadLimit;
    request.headers = {{"Content-Type", "application/json"},
                       {"X-KorvSet-Delivery-Id", deliveryId},
                       {"X-KorvSet-Timestamp", timestamp}};
    // Any other auth value adds no header here.
    if (destination.auth == "bearer")
        request.headers.emplace_back("Authorization", "Bearer " + destination.secret);
    else if (destination.auth == "hmac")
        request.headers.emplace_back("X-KorvSet-Signature", webhookSignature(destination.secret, timestamp, body));

    // A name's first answer may have no route while another works: a connect that fails (refused, or not
    // made within its 3 s) goes on to the next judged address. Anything after the connect ends the send, so
    // a request is sent at most once. The addresses share the one request limit: a send ends within it.
    std::expected<telemetry::HttpReply, std::string> reply = std::unexpected(std::string("timed out"));
    const auto& clock = NXSystemTimeInterface::current();
    // Counted from here, so time spent on name resolution is not part of this limit.
    const auto sendDeadline = clock.getMonotonicTime() + std::chrono::milliseconds(kWebhookRequestMs);
    for (const std::string& address : addresses) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(sendDeadline - clock.getMonotonicTime());
        if (left.count() <= 0)
            break;
        // Each attempt gets only what is left: after a first connect that failed at 3000 ms, the
        // second has about 7000 ms.
        request.timeout = left;
        request.connectAddress = address;
        reply = telemetry::runHttpExchange(endpoint, request, shouldStop);
        // The "connect:" prefix of the error text is what allows another attempt. Rewording it in
        // the exchange code would end the fallback or risk a second delivery.
        if (reply || !reply.error().starts_with("connect:") || (shouldStop && shouldStop()))
            break;
    }
    if (!reply)
        return {0, false};
    const auto status = static_cast<std::int32_t>(reply->status);
    if (status < 200 || status > 299 || destination.format != "zabbix")
        return {status, false};
    // The HTTP status was a success here, so an unconfirmed value needs 422 to be told apart from
    // a delivered one.
    return {zabbixConfirmed(reply->body, destination.zabbixItemId) ? status : 422, false};
}

void setWebhookResolverServersForTesting(const std::string& servers) {
    // Lookups that have already configured their channel keep their servers; only later ones see
    // the new list.
    std::lock_guard lock(resolverServersMutex());
    resolverServers() = servers;
}

} // namespace ks::alerts
