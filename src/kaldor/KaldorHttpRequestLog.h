#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "kaldor/HttpExchange.h"

namespace kaldor {

// Times one GET, download or upload and writes one plain completion line for it:
//   Kaldor HTTP GET <url> completed in <ms> ms, status=<code>, error=<text>, content="<preview>"
//   Kaldor HTTP GET <url> completed without response in <ms> ms, error=<text>
// If the object goes away before log() ran (the operation left early), it writes the second form with
// the error "unknown". Secrets in the URL and the preview are redacted.
class KaldorHttpRequestLog {
public:
    KaldorHttpRequestLog(std::string method, std::string url);
    ~KaldorHttpRequestLog();
    KaldorHttpRequestLog(const KaldorHttpRequestLog&) = delete;
    KaldorHttpRequestLog& operator=(const KaldorHttpRequestLog&) = delete;

    // Writes the line for an exchange's outcome (with or without a reply) and marks it logged.
    void log(const kaldor_http::ExchangeResult& result);
    // Writes the line of an exchange that has no outcome to report (never sent) and marks it logged.
    void logWithoutResponse(std::string_view errorText);
    bool logged() const noexcept { return logged_; }

    // The first 100 bytes of `body`; a backslash or a byte outside 0x20..0x7E becomes \xHH (uppercase).
    static std::string responsePreview(std::string_view body);

private:
    std::int64_t elapsedMs() const;

    std::string method_;
    std::string url_;
    std::int64_t startUs_;
    bool logged_ = false;
};

} // namespace kaldor
