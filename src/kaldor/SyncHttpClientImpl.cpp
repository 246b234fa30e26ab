/*
 * Runs the gateway's GETs, downloads, form POSTs and uploads as blocking exchanges and maps each
 * outcome to an HttpResult. Every request splits its URL, checks host and path, registers a
 * CancelSignal, performs the exchange, unregisters it and then calls the completion on the calling
 * thread. The list of active exchanges, guarded by activeMutex_, is what lets another thread
 * cancel them. get and downloadFile share fetch, both upload calls share runUpload, and post goes
 * through singleWritePost. Exceptions of the exchange are caught, logged and reported as
 * Unreachable.
 */
#include "kaldor/SyncHttpClientImpl.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/NXLogging.h"
#include "kaldor/ExchangeDeadline.h"
#include "kaldor/FormEncoding.h"
#include "kaldor/HttpExchange.h"
#include "kaldor/KaldorHttpRequestLog.h"
#include "kaldor/MultipartKnownLengthProvider.h"
#include "kaldor/SingleWritePost.h"

namespace kaldor {

using kaldor_http::CancelSignal;
using kaldor_http::ExchangeOptions;
using kaldor_http::ExchangeResult;
using kaldor_http::TransportError;
using ks::logging::Status;

namespace {

// Downloads are logged under the GET event as well; just their message texts differ.
constexpr const char* kSyncGetEvent = "protocol.kaldor.http_get";
constexpr const char* kSyncPostEvent = "protocol.kaldor.http_post";
constexpr const char* kUploadEvent = "protocol.kaldor.http_upload";
// Used for GETs and uploads. The form POST spells out its own User-Agent in
// buildSingleWritePostRequest, so a change here does not reach it.
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; KorvSet)";

// Takes the statuses its callers have not accepted as success. Whatever is not 401, 403 or 404
// becomes GatewayError, including an unaccepted 2xx: a GET answered with 204 ends here.
HttpResult mapCommon(int status) {
    if (status == 401 || status == 403)
        return HttpResult::AuthenticationRequired;
    if (status == 404)
        return HttpResult::NotFound;
    return HttpResult::GatewayError;
}

HttpResult mapGetStatus(int status) { return status == 200 ? HttpResult::Success : mapCommon(status); }
// Wider than a plain GET: a 204 or 206 counts as success for a download.
HttpResult mapDownloadStatus(int status) {
    return (status >= 200 && status <= 299) ? HttpResult::Success : mapCommon(status);
}
// Redirects count as success too, so an upload answered with 302 has succeeded; the redirect is
// not followed here.
HttpResult mapUploadStatus(int status) {
    return (status >= 200 && status <= 399) ? HttpResult::Success : mapCommon(status);
}
// Does not use mapCommon, because a 404 to a form POST is reported as GatewayError and not as
// NotFound.
HttpResult mapPostStatus(int status) {
    if (status == 200)
        return HttpResult::Success;
    if (status == 401 || status == 403)
        return HttpResult::AuthenticationRequired;
    return HttpResult::GatewayError;
}

// A Reply error stands for a whole group of faults in the answer, so its finer cause is added in
// brackets.
std::string failureText(const ExchangeResult& result) {
    std::string text = kaldor_http::toString(result.error);
    if (result.error == TransportError::Reply)
        text += std::string(" (") + kaldor_http::toString(result.replyError) + ")";
    return text;
}

// Host and path of a library-style request, from the base URL of parseUrl. Only plain HTTP is spoken:
// any other scheme is refused the way an HTTP library refuses it, with an exception.
SyncHttpClientImpl::HostAndPort targetOf(const std::string& base) {
    const std::size_t scheme = base.find("://");
    std::string name = base.substr(0, scheme);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // The exception is caught by the handlers in fetch and runUpload, so the caller sees
    // Unreachable and no request has been sent.
    if (name != "http")
        throw std::invalid_argument("'" + base.substr(0, scheme) + "' scheme is not supported.");
    return SyncHttpClientImpl::splitHostPort(base.substr(scheme + 3));
}

// The port is left out when it is 80: host "gw" gives "gw" with port 80 and "gw:8080" with port
// 8080.
std::string hostHeader(const SyncHttpClientImpl::HostAndPort& target) {
    return target.port == 80 ? target.host : target.host + ":" + std::to_string(target.port);
}

// The path is inserted as it is, so the caller must have passed it through isSafeToken first. The
// head ends with the blank line and no body follows.
std::string buildGetHead(const SyncHttpClientImpl::HostAndPort& target, const std::string& path) {
    std::string head;
    head.reserve(160 + path.size() + target.host.size());
    head += "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader(target) + "\r\nUser-Agent: " + kUserAgent +
            "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
    return head;
}

// The length must be the exact number of body bytes that follow, because the receiver uses it to
// find the end of the request. The content type carries the boundary, so both have to come from
// the same provider.
std::string buildUploadHead(const SyncHttpClientImpl::HostAndPort& target, const std::string& path,
                            const std::string& contentType, std::uint64_t contentLength) {
    std::string head;
    head.reserve(256 + path.size() + target.host.size() + contentType.size());
    head += "POST " + path + " HTTP/1.1\r\nHost: " + hostHeader(target) + "\r\nUser-Agent: " + kUserAgent +
            "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
    return head;
}

ExchangeOptions optionsFor(CancelSignal* signal, std::uint32_t timeoutMs, std::int64_t extraUs) {
    ExchangeOptions options;
    options.timeoutMs = timeoutMs;
    // The deadline is a point on the monotonic clock, fixed when the options are built. With a
    // timeout of 5000 ms and no extra it lies 5000000 microseconds ahead; uploads pass extra time
    // for their body.
    options.deadlineUs = kaldor_http::monotonicNowUs() + static_cast<std::int64_t>(timeoutMs) * 1000 + extraUs;
    options.cancel = signal;
    return options;
}

} // namespace

// What fetch hands back to get and downloadFile. The body is filled on success and empty
// otherwise.
struct SyncHttpClientImpl::Fetched {
    HttpResult result = HttpResult::Unreachable;
    std::string body;
};

SyncHttpClientImpl::~SyncHttpClientImpl() = default;

std::pair<std::string, std::string> SyncHttpClientImpl::parseUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    // The search starts behind "://", or the slashes of the scheme itself would be taken for the
    // start of the path.
    const std::size_t slash = url.find('/', hostStart);
    std::string base = slash == std::string::npos ? url : url.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string("/") : url.substr(slash);
    if (base.find("://") == std::string::npos)
        base = "http://" + base;
    return {std::move(base), std::move(path)};
}

// Splits at the last colon: "gw:8080" gives host "gw" and port 8080. If no valid number follows
// the colon, the whole text becomes the host and the port keeps its default, as with "gw:" or
// "gw:70000".
SyncHttpClientImpl::HostAndPort SyncHttpClientImpl::splitHostPort(const std::string& hostPart) {
    HostAndPort out;
    const std::size_t colon = hostPart.rfind(':');
    if (colon == std::string::npos) {
        out.host = hostPart;
        return out;
    }
    unsigned long value = 0;
    std::size_t digits = 0;
    for (std::size_t i = colon + 1; i < hostPart.size() && hostPart[i] >= '0' && hostPart[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned long>(hostPart[i] - '0');
        ++digits;
        // Stopping at the first value above 65535 also keeps a long run of digits from overflowing
        // the number.
        if (value > 65535)
            break;
    }
    if (digits == 0 || value > 65535) {
        out.host = hostPart;
        return out;
    }
    out.host = hostPart.substr(0, colon);
    out.port = static_cast<uint16_t>(value);
    return out;
}

// Every successful registration needs a matching unregisterExchange, on the exception path too, or
// the entry would stay in the list and be counted as in flight.
std::shared_ptr<CancelSignal> SyncHttpClientImpl::registerExchange(bool upload) {
    auto signal = std::make_shared<CancelSignal>();
    bool abortNow = false;
    {
        std::lock_guard lock(activeMutex_);
        // Adding the entry and reading aborting_ happen under one lock. So abortAll either finds
        // this entry in the list or has already set the flag that is read here; an exchange cannot
        // slip between the two.
        activeExchanges_.push_back({signal, upload});
        abortNow = aborting_;
    }
    // The exchange then starts with a signal that is already cancelled. As in cancelAll and
    // abortAll, cancel is called after the lock is released.
    if (abortNow)
        signal->cancel();
    return signal;
}

// Entries are matched by the identity of the signal, so a signal that is no longer listed changes
// nothing.
void SyncHttpClientImpl::unregisterExchange(const std::shared_ptr<CancelSignal>& signal) {
    std::lock_guard lock(activeMutex_);
    std::erase_if(activeExchanges_, [&](const ActiveExchange& e) { return e.signal == signal; });
}

// Options that are already built keep the old value, because optionsFor copies the timeout and
// turns it into a fixed deadline.
void SyncHttpClientImpl::setTimeout(uint32_t timeoutMs) { timeoutMs_.store(timeoutMs); }

// Uploads count from before their body is laid out; GETs, downloads and form POSTs count from just
// before the exchange.
std::size_t SyncHttpClientImpl::exchangesInFlight() const {
    std::lock_guard lock(activeMutex_);
    return activeExchanges_.size();
}

// Cancels uploads and leaves GETs, downloads and form POSTs running; abortAll is the call that
// stops those as well.
void SyncHttpClientImpl::cancelAll() {
    // The copied shared pointers keep the signals alive if an upload finishes and unregisters
    // between the copy and the cancel.
    std::vector<std::shared_ptr<CancelSignal>> uploads;
    {
        std::lock_guard lock(activeMutex_);
        for (const ActiveExchange& e : activeExchanges_)
            if (e.upload)
                uploads.push_back(e.signal);
    }
    for (const auto& signal : uploads)
        signal->cancel();
}

// Besides cancelling what runs now, it sets aborting_, through which registerExchange cancels
// exchanges that are registered later.
void SyncHttpClientImpl::abortAll() {
    std::vector<std::shared_ptr<CancelSignal>> all;
    {
        std::lock_guard lock(activeMutex_);
        // Must be set under the same lock as the copy of the list; set after it, an exchange
        // registered in between would be missed.
        aborting_ = true;
        for (const ActiveExchange& e : activeExchanges_)
            all.push_back(e.signal);
    }
    for (const auto& signal : all)
        signal->cancel();
}

// ---------------------------------------------------------------------------------------------------------
// GET and download

SyncHttpClientImpl::Fetched SyncHttpClientImpl::fetch(const std::string& url, const std::string& requestContext,
                                                      bool download) {
    const char* startMessage = download ? "Kaldor HTTP download" : "Kaldor HTTP GET";
    const char* failureMessage = download ? "Kaldor HTTP download failed" : "Kaldor HTTP GET failed";
    const char* errorMessage = download ? "Kaldor HTTP download error" : "Kaldor HTTP GET error";
    // The messages written here use this redacted form; the exchange itself takes its host and
    // path from the original URL.
    const std::string logUrl = kaldor_http::redactSecrets(url);

    const auto [base, path] = parseUrl(url);
    KaldorHttpRequestLog requestLog("GET", url);
    NXLOG_DEBUG().event(kSyncGetEvent).requestId(requestContext).kv("url", logUrl).message(startMessage);
    // Declared outside the try block so that the handler can see whether an exchange is still
    // registered. It is set just for the time of the exchange.
    std::shared_ptr<CancelSignal> signal;
    try {
        const HostAndPort target = targetOf(base);
        // Host and path go unescaped into the request head, so they are checked before anything is
        // built. A refusal is GatewayError, not Unreachable, since the network was not tried.
        if (target.host.empty() || !kaldor_http::isSafeToken(target.host) || !kaldor_http::isSafeToken(path)) {
            requestLog.logWithoutResponse(kaldor_http::toString(TransportError::InvalidRequest));
            NXLOG_WARNING().event(kSyncGetEvent).requestId(requestContext).kv("url", logUrl).status(Status::failed)
                .kv("reason", kaldor_http::toString(TransportError::InvalidRequest)).message(failureMessage);
            return {HttpResult::GatewayError, {}};
        }
        const std::uint32_t limitMs = exchangeLimitMs(timeout());
        // A limit of 0 means that time is up only when a deadline is in force; without one, a
        // limit of 0 does not stop the request here.
        if (exchangeDeadline() && limitMs == 0) {
            // The command it works for has ended: nothing is sent.
            NXLOG_DEBUG().event(kSyncGetEvent).requestId(requestContext).kv("url", logUrl)
                .message("Kaldor HTTP GET not sent: its command's time is up");
            return {HttpResult::Timeout, {}};
        }
        signal = registerExchange(false);
        ExchangeResult result = kaldor_http::performExchange(target.host, target.port, buildGetHead(target, path),
                                                             nullptr, optionsFor(signal.get(), limitMs, 0));
        unregisterExchange(signal);
        // The reset tells the handler that the entry is gone, in case the logging below throws.
        signal.reset();
        // The log must get the result before the return statement below moves the body out of it.
        requestLog.log(result);
        // No status means that no usable reply arrived; the cause goes into the log, and the
        // caller just gets Unreachable.
        if (!result.hasStatus) {
            NXLOG_WARNING().event(kSyncGetEvent).requestId(requestContext).kv("url", logUrl).status(Status::failed)
                .kv("reason", failureText(result)).message(failureMessage);
            return {HttpResult::Unreachable, {}};
        }
        NXLOG_DEBUG().event(kSyncGetEvent).requestId(requestContext).kv("url", logUrl).kv("status", result.status)
            .message("Kaldor HTTP response");
        const HttpResult mapped = download ? mapDownloadStatus(result.status) : mapGetStatus(result.status);
        // The body of an error page is dropped, so a caller does not mistake it for the requested
        // content.
        return {mapped, mapped == HttpResult::Success ? std::move(result.body) : std::string()};
    } catch (const std::exception& e) {
        if (signal)
            unregisterExchange(signal);
        NXLOG_ERROR().event(kSyncGetEvent).requestId(requestContext).kv("url", logUrl).errorMessage(e.what())
            .message(errorMessage);
        return {HttpResult::Unreachable, {}};
    }
}

// Blocks until the exchange is over and then calls the completion on the same thread. The
// completion runs outside the try block of fetch, so an exception it throws reaches the caller. An
// empty completion is allowed.
void SyncHttpClientImpl::get(const std::string& url, TextCompletion completion, const std::string& requestContext) {
    Fetched fetched = fetch(url, requestContext, false);
    if (completion)
        completion(fetched.result, fetched.body);
}

void SyncHttpClientImpl::downloadFile(const std::string& url, Progress /*progress*/, BytesCompletion completion,
                                      const std::string& requestContext) {
    // Downloads report no progress: gateway downloads are small settings files.
    Fetched fetched = fetch(url, requestContext, true);
    // The text is copied byte for byte, zero bytes included, as its length and not a terminator
    // marks the end.
    if (completion)
        completion(fetched.result, std::vector<uint8_t>(fetched.body.begin(), fetched.body.end()));
}

// ---------------------------------------------------------------------------------------------------------
// Form POST

void SyncHttpClientImpl::post(const std::string& url, const FormFields& fields, TextCompletion completion,
                              const std::string& requestContext) {
    const std::string logUrl = kaldor_http::redactSecrets(url);
    HttpResult outcome = HttpResult::Unreachable;
    std::string replyBody;
    std::shared_ptr<CancelSignal> signal;
    try {
        const std::size_t scheme = url.find("://");
        const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        const std::size_t slash = url.find('/', hostStart);
        const std::string hostPart =
            slash == std::string::npos ? url.substr(hostStart) : url.substr(hostStart, slash - hostStart);
        const std::string path = slash == std::string::npos ? std::string("/") : url.substr(slash);
        const HostAndPort target = splitHostPort(hostPart);
        const std::string body = kaldor_http::encodeFormBody(fields);

        NXLOG_DEBUG().event(kSyncPostEvent).requestId(requestContext).kv("url", logUrl)
            .kv("body", kaldor_http::encodeFormBodyForLog(fields)).message("Kaldor HTTP POST");

        if (target.host.empty() || !kaldor_http::isSafeToken(target.host) || !kaldor_http::isSafeToken(path)) {
            NXLOG_WARNING().event(kSyncPostEvent).requestId(requestContext).kv("url", logUrl).status(Status::failed)
                .kv("connected", false).kv("reason", kaldor_http::toString(TransportError::InvalidRequest))
                .message("Kaldor HTTP POST failed");
            // Same rule as in fetch: a request refused before sending is GatewayError, while
            // Unreachable stands for a failed exchange or an exception.
            outcome = HttpResult::GatewayError;
        } else if (const std::uint32_t limitMs = exchangeLimitMs(timeout()); exchangeDeadline() && limitMs == 0) {
            // The command it works for has ended: nothing is sent.
            NXLOG_DEBUG().event(kSyncPostEvent).requestId(requestContext).kv("url", logUrl)
                .message("Kaldor HTTP POST not sent: its command's time is up");
            outcome = HttpResult::Timeout;
        } else {
            // Registered as no upload, so abortAll can stop it and cancelAll cannot.
            signal = registerExchange(false);
            kaldor_http::SingleWritePostResult result =
                kaldor_http::singleWritePost(target.host, target.port, path, body, limitMs, signal.get());
            unregisterExchange(signal);
            signal.reset();
            if (result.hasStatus) {
                NXLOG_DEBUG().event(kSyncPostEvent).requestId(requestContext).kv("url", logUrl)
                    .kv("status", result.status).message("Kaldor HTTP response");
                outcome = mapPostStatus(result.status);
                // As with GET, the reply text is passed on for a success alone; after any other
                // status the completion gets an empty text.
                if (outcome == HttpResult::Success)
                    replyBody = std::move(result.body);
            } else {
                NXLOG_WARNING().event(kSyncPostEvent).requestId(requestContext).kv("url", logUrl).status(Status::failed)
                    .kv("connected", result.connected).kv("reason", kaldor_http::toString(result.error))
                    .message("Kaldor HTTP POST failed");
                outcome = HttpResult::Unreachable;
            }
        }
    } catch (const std::exception& e) {
        if (signal)
            unregisterExchange(signal);
        NXLOG_ERROR().event(kSyncPostEvent).requestId(requestContext).kv("url", logUrl).errorMessage(e.what())
            .message("Kaldor HTTP POST error");
        outcome = HttpResult::Unreachable;
        // An exception may come after the reply text was taken over; clearing it keeps a failure
        // from carrying a body.
        replyBody.clear();
    }
    // Called after the exchange was unregistered, so a completion that starts a new request or
    // asks for exchangesInFlight does not find this one in the list.
    if (completion)
        completion(outcome, replyBody);
}

// ---------------------------------------------------------------------------------------------------------
// Uploads: both kinds stream a body of known length laid out by MultipartKnownLengthProvider.

void SyncHttpClientImpl::uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                                    const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                                    const std::string& requestContext) {
    // The addresses of the arguments may be passed on because runUpload blocks and is done with
    // them when it returns.
    runUpload(url, nullptr, &fieldName, &fileName, &data, progress, completion, requestContext);
}

void SyncHttpClientImpl::uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                         Progress progress, TextCompletion completion,
                                         const std::string& requestContext) {
    runUpload(url, &parts, nullptr, nullptr, nullptr, progress, completion, requestContext);
}

// Serves two kinds of call. With parts set, the three file pointers are unused and may be null;
// with parts null, all three must point to something, as they are dereferenced unchecked.
void SyncHttpClientImpl::runUpload(const std::string& url, const std::vector<MultipartPart>* parts,
                                   const std::string* fieldName, const std::string* fileName,
                                   const std::vector<uint8_t>* fileData, const Progress& progress,
                                   const TextCompletion& completion, const std::string& requestContext) {
    const bool multipart = parts != nullptr;
    const std::string logUrl = kaldor_http::redactSecrets(url);
    HttpResult outcome = HttpResult::Unreachable;
    std::string replyBody;

    const auto [base, path] = parseUrl(url);
    KaldorHttpRequestLog requestLog("POST", url);
    // Registered before the body is laid out, unlike the other requests, so a cancelAll that comes
    // while files are still being sized already marks this upload as cancelled.
    std::shared_ptr<CancelSignal> signal = registerExchange(true);
    try {
        // The views point into the caller's parts or arguments and copy nothing; those must stay
        // unchanged until the exchange has ended.
        std::vector<MultipartPartView> views;
        // Counts content bytes without the part headers and boundaries, so it is smaller than the
        // Content-Length. It serves the log and the closing progress call.
        std::uint64_t payloadBytes = 0;
        if (!multipart) {
            // The empty last field is the file path, which makes the provider take the content
            // from memory.
            views.push_back({*fieldName, *fileName, "application/octet-stream", *fileData, {}});
            payloadBytes = fileData->size();
            NXLOG_DEBUG().event(kUploadEvent).requestId(requestContext).kv("url", logUrl).kv("file", *fileName)
                .kv("bytes", static_cast<std::int64_t>(payloadBytes)).message("Kaldor HTTP upload");
        } else {
            NXLogging::logPlain(NXLogging::LogLevel::info, "Kaldor HTTP multipart upload preparing url=" + logUrl +
                                                              " parts=" + std::to_string(parts->size()));
            for (const MultipartPart& part : *parts) {
                views.push_back({part.name, part.filename, part.contentType, part.data, part.filePath});
                if (!part.filePath.empty()) {
                    std::error_code ec;
                    const std::uintmax_t size = std::filesystem::file_size(part.filePath, ec);
                    NXLogging::logPlain(NXLogging::LogLevel::info,
                                        "Kaldor HTTP multipart file part name='" + part.name + "' filename='" +
                                            part.filename + "' path='" + part.filePath +
                                            "' size=" + std::to_string(ec ? 0 : size) + " contentType='" +
                                            part.contentType + "'");
                    // A file that cannot be sized is merely logged here and left out of the count.
                    // The upload ends later, when build measures the file itself and reports
                    // FileUnreadable.
                    if (ec)
                        NXLogging::logPlain(NXLogging::LogLevel::warning,
                                            "Kaldor HTTP multipart failed to stat file part '" + part.filePath +
                                                "': " + ec.message());
                    else
                        payloadBytes += size;
                } else {
                    payloadBytes += part.data.size();
                    NXLogging::logPlain(NXLogging::LogLevel::info,
                                        "Kaldor HTTP multipart memory part name='" + part.name + "' filename='" +
                                            part.filename + "' size=" + std::to_string(part.data.size()) +
                                            " contentType='" + part.contentType + "'");
                }
            }
            NXLOG_DEBUG().event(kUploadEvent).requestId(requestContext).kv("url", logUrl)
                .kv("parts", static_cast<std::int32_t>(parts->size()))
                .kv("bytes", static_cast<std::int64_t>(payloadBytes)).message("Kaldor HTTP upload");
        }

        const HostAndPort target = targetOf(base);
        std::string boundary;
        // Caught here and not by the outer handler, so that a failed random source ends as
        // GatewayError with its own reason; the outer handler would report Unreachable.
        try {
            boundary = MultipartKnownLengthProvider::makeBoundary();
        } catch (const std::runtime_error&) {
            boundary.clear(); // no random source: the upload cannot be prepared
        }
        const bool safeTarget =
            !target.host.empty() && kaldor_http::isSafeToken(target.host) && kaldor_http::isSafeToken(path);
        // With an unsafe target or no boundary the layout is skipped. The UnsafeText put in its
        // place just makes the value an error; the real reason is worked out below.
        auto provider = boundary.empty() || !safeTarget
                            ? std::expected<MultipartKnownLengthProvider, MultipartPrepareError>(
                                  std::unexpect, MultipartPrepareError::UnsafeText)
                            : MultipartKnownLengthProvider::build(views, boundary);
        if (!provider) {
            unregisterExchange(signal);
            signal.reset();
            // The order of these tests matters: target and boundary come first because in both
            // cases the stored error is the UnsafeText placeholder, which would otherwise blame
            // the part texts.
            const char* reason = !safeTarget ? "unsafe host or path"
                                 : boundary.empty() ? "no random source for the boundary"
                                 : provider.error() == MultipartPrepareError::UnsafeText
                                     ? "unsafe part name, file name or content type"
                                     : "file part unreadable";
            NXLogging::logPlain(NXLogging::LogLevel::warning,
                                std::string("Kaldor HTTP multipart failed to prepare known-length file upload: ") + reason);
            NXLOG_WARNING().event(kUploadEvent).requestId(requestContext).kv("url", logUrl).status(Status::failed)
                .kv("reason", reason).message("Kaldor HTTP upload failed");
            outcome = HttpResult::GatewayError;
        } else {
            kaldor_http::BodySource body;
            // The same total goes into the Content-Length of the head, so the announced length and
            // the body handed out agree.
            body.totalLength = provider->totalLength();
            // The callbacks capture by reference, so provider and progress must outlive the
            // exchange; they do, as performExchange is called and returns within this block.
            body.produce = [&](std::uint64_t offset, std::uint64_t maxLength, const kaldor_http::BodySource::Sink& sink) {
                return provider->produce(offset, maxLength, sink);
            };
            if (progress)
                body.progress = [&](std::uint64_t sent, std::uint64_t total) { progress(sent, total); };
            // Extra time on top of the normal timeout: the time the body takes at the floor rate,
            // plus the timeout once more. With a timeout of 5000 ms the deadline lies 10 seconds
            // ahead plus the body time. Dividing before multiplying keeps the product small for
            // long bodies.
            const std::int64_t bodyAllowanceUs =
                static_cast<std::int64_t>(body.totalLength / kUploadFloorBytesPerSecond * 1000000) +
                static_cast<std::int64_t>(timeout()) * 1000;
            const std::string head = buildUploadHead(target, path, provider->contentType(), provider->totalLength());
            ExchangeResult result = kaldor_http::performExchange(
                target.host, target.port, head, &body, optionsFor(signal.get(), timeout(), bodyAllowanceUs));
            unregisterExchange(signal);
            signal.reset();
            requestLog.log(result);
            if (result.hasStatus) {
                // Reports completion once a reply with a status has come, whatever that status is,
                // so a full progress value does not mean that the upload was accepted.
                if (progress)
                    progress(payloadBytes, payloadBytes);
                NXLOG_DEBUG().event(kUploadEvent).requestId(requestContext).kv("url", logUrl)
                    .kv("status", result.status).message("Kaldor HTTP response");
                outcome = mapUploadStatus(result.status);
                if (outcome == HttpResult::Success)
                    replyBody = std::move(result.body);
            } else {
                // A cancelled upload that got no status ends here as well; the error and reason in
                // the log tell the causes apart.
                NXLOG_WARNING().event(kUploadEvent).requestId(requestContext).kv("url", logUrl)
                    .status(Status::failed).kv("error", static_cast<int>(result.error))
                    .kv("reason", failureText(result)).message("Kaldor HTTP upload failed");
                outcome = HttpResult::Unreachable;
            }
        }
    } catch (const std::exception& e) {
        // The signal is still set if the exception came before the entry was removed, for example
        // from targetOf on an unsupported scheme.
        if (signal)
            unregisterExchange(signal);
        NXLOG_ERROR().event(kUploadEvent).requestId(requestContext).kv("url", logUrl).errorMessage(e.what())
            .message("Kaldor HTTP upload error");
        outcome = HttpResult::Unreachable;
        replyBody.clear();
    }
    // Success, refusal and exception all meet here, after the exchange has left the list. The
    // completion is outside the try block, so what it throws is not taken for an upload error.
    if (completion)
        completion(outcome, replyBody);
}

} // namespace kaldor
