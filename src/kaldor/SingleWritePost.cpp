/*
 * Sends a form POST as one contiguous text and condenses the exchange into a small result.
 * singleWritePost checks the target, has buildSingleWritePostRequest join header block and body,
 * and runs performExchange with the single-write option set.
 */
#include "kaldor/SingleWritePost.h"

namespace kaldor_http {

std::string buildSingleWritePostRequest(const std::string& hostHeader, const std::string& path,
                                        const std::string& body) {
    std::string request;
    // The host header is counted three times because it appears in Host, Origin and Referer.
    request.reserve(body.size() + 512 + 3 * hostHeader.size() + path.size());
    request += "POST ";
    request += path;
    request += " HTTP/1.1\r\nHost: ";
    request += hostHeader;
    request += "\r\nConnection: close\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\nX-Requested-With: XMLHttpRequest"
               "\r\nUser-Agent: Mozilla/5.0 (compatible; KorvSet)"
               "\r\nAccept: */*"
               "\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8"
               "\r\nOrigin: http://";
    request += hostHeader;
    request += "\r\nReferer: http://";
    request += hostHeader;
    // identity: the reply is read by our own code, which undoes chunking but should not have to inflate.
    request += "/\r\nAccept-Encoding: identity"
               "\r\nAccept-Language: en-US,en;q=0.9"
               "\r\n\r\n";
    request += body;
    return request;
}

SingleWritePostResult singleWritePost(const std::string& host, std::uint16_t port, const std::string& path,
                                      const std::string& body, std::uint32_t timeoutMs, CancelSignal* cancel) {
    SingleWritePostResult result;
    // Both texts go into the request unescaped; a space in the path, for example, would split the
    // request line.
    if (host.empty() || !isSafeToken(host) || path.empty() || !isSafeToken(path)) {
        result.error = TransportError::InvalidRequest;
        return result;
    }
    const std::string hostHeader = port == 80 ? host : host + ":" + std::to_string(port);
    const std::string request = buildSingleWritePostRequest(hostHeader, path, body);

    ExchangeOptions options;
    options.timeoutMs = timeoutMs;
    // Milliseconds become microseconds, so 5000 adds 5000000. The cast comes first because in 32
    // bits the product would wrap from 4294968 ms on.
    options.deadlineUs = monotonicNowUs() + static_cast<std::int64_t>(timeoutMs) * 1000;
    options.cancel = cancel;
    options.singleWrite = true;
    options.keepUnframedBodyOnStall = true; // a reply without length ends at the gateway's silence too
    // No separate body source is passed, since the request text already ends with the body.
    ExchangeResult exchange = performExchange(host, port, request, nullptr, options);

    result.connected = exchange.connected;
    result.hasStatus = exchange.hasStatus;
    result.error = exchange.error;
    // Without a status the result keeps -1 and an empty body, while error tells the cause.
    if (exchange.hasStatus) {
        result.status = exchange.status;
        result.body = std::move(exchange.body);
    }
    return result;
}

} // namespace kaldor_http
