/*
 * Talks HTTP to one gateway: reads JSON pages into records and posts records back as forms. A
 * request goes from a page method through getJson or one of the post helpers to a wrapping client,
 * which ties its completion to the caller's deadline and signals successful exchanges. Requests
 * that cannot be sent are queued as refusals, and processPendingCallbacks delivers these and the
 * transport's completions, so answers depend on it being called. Device and client share one
 * mutex-guarded state block. Without a client, requests are answered with InternalError inside the
 * call itself.
 */
#include "kaldor/KaldorDevice.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "foundation/TickWake.h"
#include "kaldor/ExchangeDeadline.h"
#include "kaldor/FormEncoding.h"
#include "kaldor/KaldorJsonParser.h"

namespace kaldor {

namespace {

// Also what timeout() reports on a moved-from device, which has no shared state left to ask.
constexpr std::uint32_t kDefaultTimeoutMs = 5000;
constexpr std::uint16_t kHttpPort = 80;
// How much of a reply that does not parse the warning line shows.
constexpr std::size_t kResponsePreviewBytes = 200;
constexpr const char* kGetEvent = "protocol.kaldor.http_get";
constexpr const char* kPostEvent = "protocol.kaldor.http_post";

} // namespace

// The device's changeable state, owned jointly by the device and its wrapping client. Completions
// in progress hold it too, so they can finish without touching the device object, and it stays at
// one place in memory when the device is moved.
struct KaldorDevice::Shared {
    mutable std::mutex mutex; // leaf: never held while a callback runs or another lock is taken
    std::string ipAddress;
    std::uint16_t port = kHttpPort;
    std::string basePath;
    // True from construction when a base path was given; otherwise it stays false until
    // setBasePathSettled says so.
    bool basePathSettled = false;
    std::string requestId;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    std::function<void()> successCallback;
    // Completions of requests that never reached the transport, waiting for
    // processPendingCallbacks to run them.
    std::deque<std::function<void()>> refusals;

    // Returns a copy, so that the caller runs the callback after the mutex is released and a
    // concurrent replacement cannot destroy it in the middle of a call.
    std::function<void()> success() const {
        std::lock_guard lock(mutex);
        return successCallback;
    }
};

namespace {

// The transport's client with every completion wrapped so that a successful exchange first runs the
// device's success callback (the manager's liveness signal), read when the exchange completes. A request
// keeps the exchange deadline it was made under: its completion runs under it again, so what the
// completion asks of the gateway next still belongs to the same command; a request made after its
// deadline is not handed to the transport and completes with Timeout.
class SuccessObservingHttpClient final : public IHttpClient {
public:
    SuccessObservingHttpClient(std::unique_ptr<IHttpClient> inner, std::shared_ptr<KaldorDevice::Shared> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}

    void get(const std::string& url, TextCompletion completion, const std::string& requestContext) override {
        // lapsed moves the completion away only when it returns true, so the caller has to return
        // then; after false the completion is still whole and can be wrapped for the transport.
        if (lapsed(completion))
            return;
        inner_->get(url, observe(std::move(completion)), requestContext);
    }
    void post(const std::string& url, const FormFields& fields, TextCompletion completion,
              const std::string& requestContext) override {
        if (lapsed(completion))
            return;
        inner_->post(url, fields, observe(std::move(completion)), requestContext);
    }
    void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                    const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                    const std::string& requestContext) override {
        if (lapsed(completion))
            return;
        inner_->uploadFile(url, fieldName, fileName, data, std::move(progress), observe(std::move(completion)),
                           requestContext);
    }
    void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts, Progress progress,
                         TextCompletion completion, const std::string& requestContext) override {
        if (lapsed(completion))
            return;
        inner_->uploadMultipart(url, parts, std::move(progress), observe(std::move(completion)), requestContext);
    }
    void downloadFile(const std::string& url, Progress progress, BytesCompletion completion,
                      const std::string& requestContext) override {
        if (lapsed(completion))
            return;
        inner_->downloadFile(url, std::move(progress), observe(std::move(completion)), requestContext);
    }
    void setTimeout(uint32_t timeoutMs) override { inner_->setTimeout(timeoutMs); }
    void cancelAll() override { inner_->cancelAll(); }
    void processPendingCallbacks() override { inner_->processPendingCallbacks(); }
    // Speaks for the transport alone. Refusals sit in the shared state and are counted by
    // KaldorDevice::hasPendingCallbacks.
    bool hasPendingCallbacks() const override { return inner_->hasPendingCallbacks(); }

private:
    template <class Body>
    std::function<void(HttpResult, const Body&)> observe(std::function<void(HttpResult, const Body&)> completion) {
        // The deadline is captured here, on the requesting thread; read inside the lambda it would
        // be that of whichever thread drains the callbacks.
        return [shared = shared_, deadline = exchangeDeadline(), completion = std::move(completion)](
                   HttpResult result, const Body& body) {
            const ExchangeDeadlineScope limit(deadline);
            // Judged by the transport's result, before the body is parsed: a reply that getJson
            // later turns into InvalidResponse has still run the success callback, and run it
            // ahead of the completion.
            if (result == HttpResult::Success) {
                if (const auto success = shared->success())
                    success();
            }
            if (completion)
                completion(result, body);
        };
    }
    // True when the calling thread's deadline has passed: the completion is queued with Timeout, to run
    // from processPendingCallbacks like every other outcome.
    template <class Body>
    bool lapsed(std::function<void(HttpResult, const Body&)>& completion) {
        if (!exchangeDeadlinePassed())
            return false;
        {
            std::lock_guard lock(shared_->mutex);
            // Under the same deadline: a retry the completion makes is not sent either.
            shared_->refusals.push_back([deadline = exchangeDeadline(), completion = std::move(completion)] {
                const ExchangeDeadlineScope limit(deadline);
                if (completion)
                    completion(HttpResult::Timeout, Body{});
            });
        }
        // The transport knows nothing of this refusal and will not wake anyone for it. The wake
        // comes after the lock's scope has closed, which keeps the mutex a leaf.
        ks::tickwake::request();
        return true;
    }

    std::unique_ptr<IHttpClient> inner_;
    std::shared_ptr<KaldorDevice::Shared> shared_;
};

// Accepts an empty path (no prefix) or one that starts with a slash and holds no control
// character, space, DEL, '?', '#' or '@'. With "/a?b" the page path appended after it would become
// part of a query instead of naming the page.
bool isAllowedBasePath(std::string_view path) {
    if (path.empty())
        return true;
    if (path.front() != '/')
        return false;
    for (const char c : path) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // as unsigned values they pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '?' || c == '#' || c == '@')
            return false;
    }
    return true;
}

void appendDecimal(std::string& out, std::uint64_t value) { out += std::to_string(value); }

} // namespace

// --- construction and configuration

KaldorDevice::KaldorDevice(std::string ipAddress, std::uint16_t port, std::string basePath)
    : shared_(std::make_shared<Shared>()) {
    // Has to come before basePath is moved from below, after which its emptiness says nothing.
    shared_->basePathSettled = !basePath.empty();
    shared_->ipAddress = std::move(ipAddress);
    shared_->port = port;
    shared_->basePath = std::move(basePath);
    std::unique_ptr<IHttpClient> inner;
    // A failure to create the client does not fail the construction: the device exists with a null
    // client_, which the request methods test before they use it.
    try {
        inner = createHttpClient();
    } catch (const std::exception& e) {
        NXLOG_ERROR().event(kGetEvent).kv("device", shared_->ipAddress).errorMessage(e.what())
            .message("Kaldor HTTP client could not be created");
    }
    if (inner) {
        client_ = std::make_unique<SuccessObservingHttpClient>(std::move(inner), shared_);
        client_->setTimeout(kDefaultTimeoutMs);
    }
}

// A moved-from device has no client, so only the present owner of the exchanges cancels them.
KaldorDevice::~KaldorDevice() {
    if (client_)
        client_->cancelAll();
}

// The client keeps its own pointer to the same shared state, so exchanges under way carry on under
// the new owner. The source is left with neither, which its accessors and request methods allow
// for.
KaldorDevice::KaldorDevice(KaldorDevice&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), client_(std::move(other.client_)) {}

KaldorDevice& KaldorDevice::operator=(KaldorDevice&& other) noexcept {
    if (this == &other)
        return *this;
    // Exchanges of the device being overwritten are cancelled while its client still exists; the
    // ones taken over from the other device are not touched.
    if (client_)
        client_->cancelAll();
    client_ = std::move(other.client_);
    shared_ = std::exchange(other.shared_, nullptr);
    return *this;
}

namespace {

// One field of the shared state, read or replaced under its leaf mutex; a moved-from device (no shared
// state) reads `fallback` and ignores writes.
template <class T>
T readShared(const std::shared_ptr<KaldorDevice::Shared>& shared, T KaldorDevice::Shared::*field, T fallback) {
    if (!shared)
        return fallback;
    std::lock_guard lock(shared->mutex);
    // The copy for the caller is made before the lock guard is destroyed, so a string cannot
    // change halfway through being read.
    return shared.get()->*field;
}

template <class T>
void writeShared(const std::shared_ptr<KaldorDevice::Shared>& shared, T KaldorDevice::Shared::*field, T value) {
    if (!shared)
        return;
    std::lock_guard lock(shared->mutex);
    // The old value goes after the lock is released: a callable's captures may take other locks.
    std::swap(shared.get()->*field, value);
}

} // namespace

void KaldorDevice::setTimeout(std::uint32_t timeoutMs) {
    // Stored as well as passed on, since timeout() answers from the shared state and also works
    // when there is no client.
    writeShared(shared_, &Shared::timeoutMs, timeoutMs);
    if (client_)
        client_->setTimeout(timeoutMs);
}

std::uint32_t KaldorDevice::timeout() const { return readShared(shared_, &Shared::timeoutMs, kDefaultTimeoutMs); }

void KaldorDevice::setHttpSuccessCallback(std::function<void()> callback) {
    writeShared(shared_, &Shared::successCallback, std::move(callback));
}

// Takes effect for URLs built from now on; a request already handed to the transport keeps the
// address it was given.
void KaldorDevice::setIpAddress(std::string ipAddress) { writeShared(shared_, &Shared::ipAddress, std::move(ipAddress)); }

std::string KaldorDevice::ipAddress() const { return readShared(shared_, &Shared::ipAddress, std::string()); }

std::uint16_t KaldorDevice::port() const { return readShared(shared_, &Shared::port, kHttpPort); }

std::string KaldorDevice::basePath() const { return readShared(shared_, &Shared::basePath, std::string()); }

// Neither checks the path nor changes the settled flag: a path that is not allowed shows up when
// buildUrl next refuses it, and the flag is set separately.
void KaldorDevice::setBasePath(std::string basePath) { writeShared(shared_, &Shared::basePath, std::move(basePath)); }

bool KaldorDevice::basePathSettled() const { return readShared(shared_, &Shared::basePathSettled, false); }

void KaldorDevice::setBasePathSettled(bool settled) { writeShared(shared_, &Shared::basePathSettled, settled); }

std::string KaldorDevice::requestId() const { return readShared(shared_, &Shared::requestId, std::string()); }

// Read when a request is made and passed as its context by getJson, postJson and setIpConfig. Most
// other writes send an empty context instead.
void KaldorDevice::setRequestId(std::string requestId) { writeShared(shared_, &Shared::requestId, std::move(requestId)); }

std::optional<std::string> KaldorDevice::buildUrl(const std::string& path) const {
    if (!shared_)
        return std::nullopt;
    // Address, base path and port are copied under one lock, so a URL cannot mix the values from
    // before and after a change. The checks and the string building then run without it.
    std::string ip, basePath;
    std::uint16_t port = kHttpPort;
    {
        std::lock_guard lock(shared_->mutex);
        ip = shared_->ipAddress;
        basePath = shared_->basePath;
        port = shared_->port;
    }
    // The last gate before a request: an address that does not parse as IPv4 or a disallowed path
    // yields no URL, and callers turn that into a refusal.
    if (!IPv4::tryParse(ip) || !isAllowedBasePath(basePath) || path.empty() || path.front() != '/')
        return std::nullopt;
    std::string url = "http://";
    // 7 covers the scheme prefix and 6 a colon with up to five port digits. With port 8080, base
    // path "/gw" and path "/index.json", the address is followed by ":8080/gw/index.json"; port 80
    // is left out.
    url.reserve(7 + ip.size() + 6 + basePath.size() + path.size());
    url += ip;
    if (port != kHttpPort) {
        url += ':';
        appendDecimal(url, port);
    }
    url += basePath;
    url += path;
    return url;
}

void KaldorDevice::cancelAll() const {
    // Refusals stay: like a finished exchange, each is the one answer its caller waits for.
    if (client_)
        client_->cancelAll();
}

bool KaldorDevice::hasPendingCallbacks() const {
    // The lock ends with this block, before the client is asked, so no other lock is taken under
    // the mutex.
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->refusals.empty())
            return true;
    }
    return client_ && client_->hasPendingCallbacks();
}

void KaldorDevice::processPendingCallbacks() {
    if (shared_) {
        // The queue is swapped out and run without the lock, because a callback may make a new
        // request and so be refused again. Such a refusal lands in the emptied queue and waits for
        // the next call, so a caller that retries on each refusal cannot keep this loop going.
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard lock(shared_->mutex);
            ready.swap(shared_->refusals);
        }
        for (auto& callback : ready)
            callback();
    }
    if (client_)
        client_->processPendingCallbacks();
}

// An empty result means the refusal has already been handed over: the caller just returns, as
// calling its callback too would answer the request twice.
std::optional<std::string> KaldorDevice::urlOrRefuse(const std::string& path, std::function<void()> onRefused) const {
    std::optional<std::string> url = buildUrl(path);
    if (!url) {
        NXLOG_WARNING().event(kPostEvent).kv("device", ipAddress()).kv("endpoint", path)
            .message("Kaldor request refused: the gateway address or base path is not valid");
        refuse(std::move(onRefused));
    }
    return url;
}

void KaldorDevice::refuse(std::function<void()> callback) const {
    // A moved-from device has no queue, so the callback runs at once on the calling thread.
    // Otherwise it is deferred, and the requester is not called back from within its own call.
    if (!shared_) {
        callback();
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->refusals.push_back(std::move(callback));
    }
    ks::tickwake::request();
}

// --- reads

template <class T>
void KaldorDevice::getJson(const std::string& path, Parser<T> parser, const ReadCallback<T>& callback) const {
    // Callers must be ready for the callback to run before this returns, as it does here when
    // there is no client. The callback is invoked without a test for emptiness, so it has to be
    // callable.
    if (!client_) {
        callback(HttpResult::InternalError, T{});
        return;
    }
    const std::optional<std::string> url = urlOrRefuse(path, [callback] { callback(HttpResult::InternalError, T{}); });
    if (!url)
        return;
    // The completion captures copies and not the device: it needs only the URL for logging, the
    // parser and the callback.
    client_->get(*url, [url = *url, parser, callback](HttpResult result, const std::string& body) {
        if (result != HttpResult::Success) {
            NXLOG_INFO().event(kGetEvent).kv("url", url).kv("result", static_cast<int>(result))
                .message("Kaldor HTTP GET failed");
            callback(result, T{});
            return;
        }
        // Some control characters are escaped first because the JSON parser rejects them raw
        // inside strings. A parser that returns no value leads to InvalidResponse with an empty
        // record, so the callback gets data only along with Success.
        std::optional<T> value = parser(sanitizeJsonControlChars(body));
        if (!value) {
            // Redaction runs over the whole body before the cut to 200 bytes; cutting first could
            // split a field so that it is no longer recognised.
            NXLOG_WARNING().event(kGetEvent).kv("url", url)
                .kv("response_preview", kaldor_http::redactSecrets(body).substr(0, kResponsePreviewBytes))
                .message("Kaldor HTTP GET parse failed");
            callback(HttpResult::InvalidResponse, T{});
            return;
        }
        NXLOG_VERBOSE().event(kGetEvent).kv("url", url).kv("response_size", static_cast<std::uint64_t>(body.size()))
            .message("Kaldor HTTP GET successful");
        callback(HttpResult::Success, *value);
    }, requestId());
}

// The body of getJson is defined in this source file, so every record type that other sources read
// through it needs an instantiation in this list; without one the link fails.
#define KALDOR_DEVICE_GET_JSON(T)                                                                              \
    template void KaldorDevice::getJson<T>(const std::string&, Parser<T>, const ReadCallback<T>&) const;
KALDOR_DEVICE_GET_JSON(DeviceIndex)
KALDOR_DEVICE_GET_JSON(DeviceSettings)
KALDOR_DEVICE_GET_JSON(IdentifyState)
KALDOR_DEVICE_GET_JSON(IpConfig)
KALDOR_DEVICE_GET_JSON(std::vector<DmxPort>)
KALDOR_DEVICE_GET_JSON(std::vector<DmxPortStatus>)
KALDOR_DEVICE_GET_JSON(std::vector<DmxInput>)
KALDOR_DEVICE_GET_JSON(DmxMerge)
KALDOR_DEVICE_GET_JSON(OutputSource)
KALDOR_DEVICE_GET_JSON(std::vector<OutputPort>)
KALDOR_DEVICE_GET_JSON(std::vector<Cue>)
KALDOR_DEVICE_GET_JSON(CueSettings)
KALDOR_DEVICE_GET_JSON(CueStatus)
KALDOR_DEVICE_GET_JSON(EmergencyCue)
KALDOR_DEVICE_GET_JSON(std::vector<KaldorPreset>)
KALDOR_DEVICE_GET_JSON(std::vector<UserPreset>)
KALDOR_DEVICE_GET_JSON(std::vector<RemoteInput>)
KALDOR_DEVICE_GET_JSON(RemoteInputSettings)
KALDOR_DEVICE_GET_JSON(std::vector<NetworkPort>)
KALDOR_DEVICE_GET_JSON(std::vector<NetworkPortStatus>)
KALDOR_DEVICE_GET_JSON(NetworkQoS)
KALDOR_DEVICE_GET_JSON(std::vector<NetworkVlan>)
KALDOR_DEVICE_GET_JSON(NetworkIgmp)
KALDOR_DEVICE_GET_JSON(std::vector<NetworkIgmpGroup>)
#undef KALDOR_DEVICE_GET_JSON

std::string sanitizeJsonControlChars(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Start of the stretch not yet copied. Unchanged bytes are appended in whole runs, not one at
    // a time.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Tab, line feed and carriage return stay as they are, since JSON allows them between
        // tokens, where an escape would be a syntax error.
        if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r')
            continue;
        out.append(text.data() + runStart, i - runStart);
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
        out.append(escaped, sizeof escaped);
        runStart = i + 1;
    }
    // Copies what follows the last escaped byte, or the whole text when nothing was escaped.
    out.append(text.data() + runStart, text.size() - runStart);
    return out;
}

// --- forms

template <class T>
KaldorDevice::FormData KaldorDevice::buildConfigFormData(const T& record) {
    // The record's own to_json picks the fields, and this flattens them to text. nlohmann's
    // default object keeps its keys sorted, so fields are posted in key order and not in the order
    // the writer set them.
    nlohmann::json object;
    to_json(object, record);
    FormData form;
    if (object.is_object()) {
        form.reserve(object.size() + 1);
        for (const auto& [key, value] : object.items()) {
            switch (value.type()) {
            case nlohmann::json::value_t::string:
                form.emplace_back(key, value.template get_ref<const std::string&>());
                break;
            case nlohmann::json::value_t::number_integer:
                form.emplace_back(key, std::to_string(value.template get<std::int64_t>()));
                break;
            case nlohmann::json::value_t::number_unsigned:
                form.emplace_back(key, std::to_string(value.template get<std::uint64_t>()));
                break;
            case nlohmann::json::value_t::number_float: {
                char text[64];
                // Six decimals without an exponent: 0.5 is posted as "0.500000".
                std::snprintf(text, sizeof text, "%.6f", value.template get<double>());
                form.emplace_back(key, text);
                break;
            }
            // Booleans, nulls, arrays and nested objects are dropped without a message, so a
            // record's to_json has to write a flag as a number or a string for it to reach the
            // gateway.
            default:
                break;
            }
        }
    }
    // Added after the record's fields so that it closes the form; the forms written out by hand in
    // this source end with it too.
    form.emplace_back("EndFlag", "1");
    return form;
}

// As with the reads, a record type whose form is built from another source file needs a line here.
#define KALDOR_DEVICE_FORM(T) template KaldorDevice::FormData KaldorDevice::buildConfigFormData<T>(const T&);
KALDOR_DEVICE_FORM(DmxPort)
KALDOR_DEVICE_FORM(DmxInput)
KALDOR_DEVICE_FORM(DmxMerge)
KALDOR_DEVICE_FORM(OutputSource)
KALDOR_DEVICE_FORM(OutputPort)
KALDOR_DEVICE_FORM(Cue)
KALDOR_DEVICE_FORM(EmergencyCue)
KALDOR_DEVICE_FORM(KaldorPreset)
KALDOR_DEVICE_FORM(UserPreset)
KALDOR_DEVICE_FORM(RemoteInputSettings)
KALDOR_DEVICE_FORM(NetworkPort)
KALDOR_DEVICE_FORM(NetworkQoS)
KALDOR_DEVICE_FORM(NetworkVlan)
KALDOR_DEVICE_FORM(NetworkIgmp)
#undef KALDOR_DEVICE_FORM

void KaldorDevice::removeKeyInFormData(FormData& form, std::string_view name) {
    // Removes every pair with that name and keeps the order of the rest; a name that does not
    // occur changes nothing.
    std::erase_if(form, [name](const auto& pair) { return pair.first == name; });
}

void KaldorDevice::postForm(const std::string& path, const FormData& form, const ResultCallback& callback,
                            const std::string& requestId) const {
    if (!client_) {
        callback(HttpResult::InternalError);
        return;
    }
    const std::optional<std::string> url = urlOrRefuse(path, [callback] { callback(HttpResult::InternalError); });
    if (!url)
        return;
    // The reply's body is ignored: the caller learns how the exchange ended, not what the gateway
    // answered.
    client_->post(*url, form, [callback](HttpResult result, const std::string&) { callback(result); }, requestId);
}

namespace {

// One combined list write: shared by the completions of one call, touched only on the draining thread.
struct ListWriteState {
    // Posts of this call that have not completed yet; the one that brings it to zero reports for
    // all of them.
    std::uint64_t outstanding = 0;
    bool failed = false;
    HttpResult firstFailure = HttpResult::Success;
    KaldorDevice::ResultCallback callback;
};

} // namespace

void KaldorDevice::postList(const std::string& path, const std::vector<FormData>& forms,
                            const ResultCallback& callback) const {
    // Posts each form as a request of its own and reports once, when the last has completed. A
    // failure does not stop the others, so after a failed result part of the list may still have
    // been accepted.
    if (!client_) {
        callback(HttpResult::InternalError);
        return;
    }
    // With no forms there would be no completion to count down, and the callback would never run.
    if (forms.empty()) {
        callback(HttpResult::Success);
        return;
    }
    const std::optional<std::string> url = urlOrRefuse(path, [callback] { callback(HttpResult::InternalError); });
    if (!url)
        return;
    auto state = std::make_shared<ListWriteState>();
    // Set to the full count before the first post, so that an early completion cannot reach zero
    // while forms are still being handed over.
    state->outstanding = forms.size();
    state->callback = callback;
    for (const FormData& form : forms) {
        client_->post(*url, form, [state](HttpResult result, const std::string&) {
            // Keeps the first failure in order of completion, which need not be the order of the
            // forms. For three posts ending Success, Timeout, InternalError the count goes 3, 2,
            // 1, 0 and the callback gets Timeout.
            if (result != HttpResult::Success && !state->failed) {
                state->failed = true;
                state->firstFailure = result;
            }
            if (--state->outstanding == 0)
                state->callback(state->failed ? state->firstFailure : HttpResult::Success);
        }, std::string());
    }
}

void KaldorDevice::postJson(const std::string& path, const std::string& json, const ResultCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError);
        return;
    }
    const std::optional<std::string> url = urlOrRefuse(path, [callback] { callback(HttpResult::InternalError); });
    if (!url)
        return;
    // Lets the completion look up the address when the reply arrives, so the log shows the one the
    // gateway has by then, without capturing the device object.
    std::weak_ptr<Shared> shared = shared_;
    // The JSON text travels as the single form field "json"; unlike the other forms, this one gets
    // no EndFlag.
    client_->post(*url, FormData{{"json", json}}, [path, shared, callback](HttpResult result, const std::string& body) {
        std::string device;
        // The lock lasts only for the copy of the address, so neither the logging nor the callback
        // runs under the mutex.
        if (const auto alive = shared.lock()) {
            std::lock_guard lock(alive->mutex);
            device = alive->ipAddress;
        }
        if (result != HttpResult::Success)
            NXLOG_WARNING().event(kPostEvent).kv("endpoint", path).kv("device", device)
                .kv("result", static_cast<int>(result)).message("Kaldor postJson failed");
        else
            NXLOG_DEBUG().event(kPostEvent).kv("endpoint", path).kv("device", device)
                .kv("response_size", static_cast<std::uint64_t>(body.size())).message("Kaldor postJson successful");
        callback(result);
    }, requestId());
}

// --- index, settings, identify, reboot, factory reset

void KaldorDevice::getIndex(const ReadCallback<DeviceIndex>& callback) const {
    getJson<DeviceIndex>("/index.json", &KaldorJsonParser::parseIndex, callback);
}

void KaldorDevice::getSettings(const ReadCallback<DeviceSettings>& callback) const {
    getJson<DeviceSettings>("/Setting.json", &KaldorJsonParser::parseSettings, callback);
}

void KaldorDevice::setSettings(const DeviceSettings& s, const ResultCallback& callback) const {
    // The one model whose settings form carries the PIN; compared whole and case-sensitive.
    const bool pinModel = s.deviceType == "KALDOR TQ10";
    FormData form;
    // Room for the 17 fields that are always sent, the two PIN fields and EndFlag.
    form.reserve(20);
    form.emplace_back("DeviceName", s.deviceName);
    form.emplace_back("DeviceID", std::to_string(s.deviceId));
    form.emplace_back("DisplayTimeout", std::to_string(s.displayTimeout));
    form.emplace_back("DisplayBrightness", std::to_string(s.displayBrightness));
    form.emplace_back("LEDBrightness", std::to_string(s.ledBrightness));
    form.emplace_back("HomeScreenMode", std::to_string(s.homeScreenMode));
    form.emplace_back("UniverseMode", std::to_string(s.universeMode));
    form.emplace_back("GlobalRDMmode", std::to_string(s.globalRdmMode));
    form.emplace_back("ArtNetSyncMaster", std::to_string(s.artNetSyncMaster));
    form.emplace_back("sACNSyncMaster", std::to_string(s.sacnSyncMaster));
    form.emplace_back("signallossmode", std::to_string(s.signalLossMode));
    form.emplace_back("signallossHoldtime", std::to_string(s.signalLossHoldTime));
    form.emplace_back("signallossCueNUM", std::to_string(s.signalLossCueNumber));
    form.emplace_back("signallossfadetime", std::to_string(s.signalLossFadeTime));
    // The field is posted by name with an empty value, whatever the other signal loss settings
    // are.
    form.emplace_back("signallossSendValue", std::string());
    form.emplace_back("startupmode", std::to_string(s.startupMode));
    form.emplace_back("startupCueNUM", std::to_string(s.startupCueNumber));
    if (pinModel) {
        form.emplace_back("PINMode", std::to_string(s.pinMode));
        form.emplace_back("PinNum", std::to_string(s.pinNumber));
    }
    form.emplace_back("EndFlag", "1");
    // Goes out with an empty request id, so the device's current one is not attached to a settings
    // write.
    postForm("/save_setting", form, callback, std::string());
}

void KaldorDevice::getIdentify(const ReadCallback<IdentifyState>& callback) const {
    getJson<IdentifyState>("/Identify.json", &KaldorJsonParser::parseIdentify, callback);
}

void KaldorDevice::setIdentify(bool on, const ResultCallback& callback, const std::string& requestId) const {
    // On is posted as 2, not 1. The request id comes from the caller here and not from the
    // device's stored one.
    postForm("/set_identify", FormData{{"IdentifyStatus", on ? "2" : "0"}, {"EndFlag", "1"}}, callback, requestId);
}

void KaldorDevice::reboot(const ResultCallback& callback) const {
    // The callback tells how the post ended; nothing here waits for the gateway to restart or to
    // answer again.
    postForm("/Reboot_Device", FormData{{"RebootDevice", "1"}, {"EndFlag", "1"}}, callback, std::string());
}

void KaldorDevice::factoryReset(const ResultCallback& callback) const {
    postForm("/Reset_Default", FormData{{"ResetDefault", "1"}, {"EndFlag", "1"}}, callback, std::string());
}

// --- IP configuration

std::string toLegacyPaddedIp(std::string_view text) {
    // Pads each part of a dotted IPv4 text to three digits, so that a part "7" becomes "007". Text
    // that is not four decimal parts of at most 255 comes back exactly as given, so the caller
    // cannot tell from the result alone that it was not padded.
    if (text.empty())
        return {};
    std::string_view rest = text;
    if (rest.back() == '.')
        rest.remove_suffix(1); // one trailing dot is not a part
    std::string out;
    int parts = 0;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        // An empty part means two dots in a row or a leading dot. The limit of three digits also
        // keeps the value at 999 or less, so the sum below cannot overflow.
        if (part.empty() || part.size() > 3)
            return std::string(text);
        unsigned value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9')
                return std::string(text);
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // The count is raised in the same test, so a fifth part ends the parse before it is
        // written.
        if (value > 255 || ++parts > 4)
            return std::string(text);
        if (!out.empty())
            out += '.';
        // Hundreds, tens and units, written even when zero: 42 gives 0, 4 and 2, hence "042".
        out += static_cast<char>('0' + value / 100);
        out += static_cast<char>('0' + value / 10 % 10);
        out += static_cast<char>('0' + value % 10);
        // Must leave before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
        // and read the last part again.
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    // Fewer than four parts also returns the original text and not the partly padded one.
    return parts == 4 ? out : std::string(text);
}

void KaldorDevice::getIpConfig(const ReadCallback<IpConfig>& callback) const {
    getJson<IpConfig>("/IP.json", &KaldorJsonParser::parseIpConfig, callback);
}

void KaldorDevice::setIpConfig(const IpConfig& config, const ResultCallback& callback) const {
    // The addresses are posted in DHCP mode too. An empty gateway is replaced by zeros before
    // padding, since the padding leaves an empty text empty. The device object goes on using its
    // old address until setIpAddress is called.
    const FormData form{
        {"ipaddress", toLegacyPaddedIp(config.ipAddress)},
        {"netmask", toLegacyPaddedIp(config.subnetMask)},
        {"gateway", toLegacyPaddedIp(config.gateway.empty() ? std::string_view("0.0.0.0") : config.gateway)},
        {"addressmode", config.isDhcp ? "0" : "3"},
        {"EndFlag", "1"},
    };
    postForm("/save_info", form, callback, requestId());
}

// --- DMX ports, inputs and merger

namespace {

// Ports, inputs and the merger all post to this page, each form carrying an "idx".
constexpr const char* kDmxPortPath = "/save_dmx_port";
// The merger's "idx" on the gateway's DMX form.
constexpr const char* kMergerIdx = "3";

template <class T>
KaldorDevice::FormData formWithIdx(const T& record, std::string idx) {
    // The "idx" is put in front of the record's sorted fields, while EndFlag stays last.
    KaldorDevice::FormData form = KaldorDevice::buildConfigFormData(record);
    form.insert(form.begin(), {"idx", std::move(idx)});
    return form;
}

} // namespace

void KaldorDevice::getDmxPorts(const ReadCallback<std::vector<DmxPort>>& callback) const {
    getDmxPorts(callback, nullptr);
}

void KaldorDevice::getDmxPorts(const ReadCallback<std::vector<DmxPort>>& callback,
                               std::function<void()> onStatusStep) const {
    // The status page is read straight through the client, which outlives every completion it runs;
    // its URL is fixed now, like the configuration's.
    IHttpClient* client = client_.get();
    const std::optional<std::string> statusUrl = buildUrl("/DMXPortsGet.json");
    // Two reads in a row, reported once: the configuration first, then the status page merged into
    // it. Only a failed configuration read makes the whole call fail, because the ports are usable
    // without their status.
    getJson<std::vector<DmxPort>>("/DMXPorts.json", &KaldorJsonParser::parseDmxPorts,
        [client, statusUrl, callback, onStatusStep](HttpResult result, const std::vector<DmxPort>& ports) {
            if (result != HttpResult::Success || !client || !statusUrl) {
                callback(result, ports);
                return;
            }
            // Runs when the configuration has arrived and before the status is requested, on the
            // thread that drains the callbacks.
            if (onStatusStep) onStatusStep();
            // This read starts inside a completion and so still has the first request's deadline.
            // If that has passed, it ends with Timeout and the ports are delivered without fresh
            // status.
            client->get(*statusUrl, [ports, callback](HttpResult statusResult, const std::string& body) {
                if (statusResult != HttpResult::Success) {
                    callback(HttpResult::Success, ports);
                    return;
                }
                // Read without getJson, so the body has to be sanitised here as well. A status
                // page that does not parse is treated like one that could not be fetched.
                const auto statuses = KaldorJsonParser::parseDmxPortStatus(sanitizeJsonControlChars(body));
                if (!statuses) {
                    callback(HttpResult::Success, ports);
                    return;
                }
                std::vector<DmxPort> merged = ports;
                // Matched by position, up to the end of the shorter list: with four ports and two
                // statuses, the first two are updated and the others keep the status they were
                // parsed with.
                for (std::size_t i = 0; i < merged.size() && i < statuses->size(); ++i)
                    merged[i].status = (*statuses)[i];
                callback(HttpResult::Success, merged);
            }, std::string());
        });
}

void KaldorDevice::setDmxPorts(const std::vector<DmxPort>& ports, const ResultCallback& callback) const {
    std::vector<FormData> forms;
    forms.reserve(ports.size());
    // The gateway counts ports from 1: element 0 is posted with idx 1. An empty list and a missing
    // client are both answered by postList.
    for (std::size_t i = 0; i < ports.size(); ++i)
        forms.push_back(formWithIdx(ports[i], std::to_string(static_cast<std::uint64_t>(i) + 1)));
    postList(kDmxPortPath, forms, callback);
}

void KaldorDevice::setDmxPort(std::uint64_t position, const DmxPort& port, const ResultCallback& callback) const {
    // Tested only with a client present; without one the post below answers InternalError by
    // itself and sends nothing. Other positions count from 0, so position 1 is posted as idx 2.
    if (client_ && position == UINT64_MAX) { // position + 1 would wrap to another port
        refuse([callback] { callback(HttpResult::InternalError); });
        return;
    }
    postForm(kDmxPortPath, formWithIdx(port, std::to_string(position + 1)), callback, std::string());
}

void KaldorDevice::getDmxInputs(const ReadCallback<std::vector<DmxInput>>& callback) const {
    getJson<std::vector<DmxInput>>("/DMXInputab.json", &KaldorJsonParser::parseDmxInputs, callback);
}

void KaldorDevice::getDmxInputsTQ10(const ReadCallback<std::vector<DmxInput>>& callback) const {
    // Differs from the page of getDmxInputs only in the case of its last letters and has a parser
    // of its own, so the caller has to pick the method that suits the model.
    getJson<std::vector<DmxInput>>("/DMXInputAB.json", &KaldorJsonParser::parseDmxInputsTQ10, callback);
}

void KaldorDevice::setDmxInput(std::uint64_t inputNumber, const DmxInput& input, const ResultCallback& callback) const {
    // The number is posted as given, whereas setDmxPort adds 1 to its position.
    postForm(kDmxPortPath, formWithIdx(input, std::to_string(inputNumber)), callback, std::string());
}

void KaldorDevice::getDmxMerge(const ReadCallback<DmxMerge>& callback) const {
    getJson<DmxMerge>("/DMXInputMerger.json", &KaldorJsonParser::parseDmxMerge, callback);
}

void KaldorDevice::setDmxMerge(const DmxMerge& merge, const ResultCallback& callback) const {
    postForm(kDmxPortPath, formWithIdx(merge, kMergerIdx), callback, std::string());
}

} // namespace kaldor
