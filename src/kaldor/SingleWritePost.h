#pragma once
#include <cstdint>
#include <string>

#include "kaldor/HttpExchange.h"

// The form POST the gateways require: the whole request, header block and body together, handed to the
// socket in one send call (their web servers read a form from the first segment only).
namespace kaldor_http {

struct SingleWritePostResult {
    bool connected = false; // connected, and the one send call took the whole request
    bool hasStatus = false; // a complete reply with a valid status line was read
    std::int32_t status = -1;
    std::string body;       // the reply body (de-chunked and decoded) when hasStatus
    TransportError error = TransportError::None; // why there is no status, for the log
};

// The complete request text: request line, the fixed browser-like header fields, blank line, body.
// `hostHeader` is host, or host ":" port when the port is not 80; `body` is already form-encoded.
std::string buildSingleWritePostRequest(const std::string& hostHeader, const std::string& path,
                                        const std::string& body);

// Resolves `host`, connects, sends the request in one call and reads the reply, all within `timeoutMs`
// (which is also the overall deadline). Blocks the calling thread; `cancel` (may be null) aborts it from
// another thread in any phase. A host or path with control bytes, spaces or double quotes is refused
// (error InvalidRequest) before anything is sent. Never throws for network reasons.
SingleWritePostResult singleWritePost(const std::string& host, std::uint16_t port, const std::string& path,
                                      const std::string& body, std::uint32_t timeoutMs,
                                      CancelSignal* cancel = nullptr);

} // namespace kaldor_http
