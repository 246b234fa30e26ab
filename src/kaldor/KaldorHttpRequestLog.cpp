/*
 * Measures one HTTP operation from construction to its outcome and turns it into a single log
 * line. log() takes the outcome: a reply with a status goes out at verbose level, anything else
 * passes through logWithoutResponse() at warning level. Both set logged_, which the destructor
 * reads to decide whether a line is still owed. URL and body are redacted before they reach the
 * message text.
 */
#include "kaldor/KaldorHttpRequestLog.h"

#include "foundation/NXLogging.h"
#include "kaldor/FormEncoding.h"

namespace kaldor {

namespace {
constexpr std::size_t kPreviewBytes = 100;
// Redaction looks a little beyond the preview so that a secret starting inside it is seen whole.
constexpr std::size_t kRedactionWindowBytes = 1024;
} // namespace

// Members initialise in declaration order, so the clock starts after the URL has been redacted and
// that work is not counted.
KaldorHttpRequestLog::KaldorHttpRequestLog(std::string method, std::string url)
    : method_(std::move(method)), url_(kaldor_http::redactSecrets(url)), startUs_(kaldor_http::monotonicNowUs()) {}

KaldorHttpRequestLog::~KaldorHttpRequestLog() {
    if (!logged_)
        logWithoutResponse("unknown");
}

std::int64_t KaldorHttpRequestLog::elapsedMs() const { return (kaldor_http::monotonicNowUs() - startUs_) / 1000; }

std::string KaldorHttpRequestLog::responsePreview(std::string_view body) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string_view head = body.substr(0, kPreviewBytes);
    std::string out;
    out.reserve(head.size() * 2);
    for (const char ch : head) {
        // Unsigned, so a byte such as 0xE9 gives the table indexes 14 and 9 instead of negative
        // ones.
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped as well, so every \x in the result stands for an escaped byte;
        // a newline becomes \x0A.
        if (c == '\\' || c < 0x20 || c > 0x7E) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

void KaldorHttpRequestLog::log(const kaldor_http::ExchangeResult& result) {
    // Set before the level checks: a line suppressed by the log level still counts as written, and
    // the destructor adds no second one.
    logged_ = true;
    if (!result.hasStatus) {
        std::string error = kaldor_http::toString(result.error);
        if (result.error == kaldor_http::TransportError::Reply)
            error += std::string(" (") + kaldor_http::toString(result.replyError) + ")";
        logWithoutResponse(error);
        return;
    }
    if (!NXLogging::isEnabled(NXLogging::LogLevel::verbose))
        return;
    const std::string redacted =
        kaldor_http::redactSecrets(std::string_view(result.body).substr(0, kRedactionWindowBytes));
    NXLogging::logPlain(NXLogging::LogLevel::verbose,
                        "Kaldor HTTP " + method_ + " " + url_ + " completed in " + std::to_string(elapsedMs()) +
                            " ms, status=" + std::to_string(result.status) +
                            ", error=" + kaldor_http::toString(kaldor_http::TransportError::None) +
                            ", content=\"" + responsePreview(redacted) + "\"");
}

void KaldorHttpRequestLog::logWithoutResponse(std::string_view errorText) {
    logged_ = true;
    if (!NXLogging::isEnabled(NXLogging::LogLevel::warning))
        return;
    NXLogging::logPlain(NXLogging::LogLevel::warning, "Kaldor HTTP " + method_ + " " + url_ +
                                                          " completed without response in " +
                                                          std::to_string(elapsedMs()) + " ms, error=" +
                                                          std::string(errorText));
}

} // namespace kaldor
