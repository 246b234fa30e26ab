#include "kaldor/AsyncKaldorHttpClient.h"

#include <exception>

#include "foundation/NXLogging.h"
#include "foundation/TickWake.h"
#include "foundation/ThreadSignalStack.h"
#include "kaldor/ExchangeDeadline.h"
#include "kaldor/SyncHttpClientImpl.h"

namespace kaldor {

namespace {
constexpr std::size_t kDefaultWorkerCount = 2; // at most two exchanges per gateway in flight
constexpr std::uint32_t kInitialTimeoutMs = 5000;
} // namespace

std::unique_ptr<IHttpClient> createKaldorHttpClient() {
    return std::make_unique<AsyncKaldorHttpClient>(kDefaultWorkerCount);
}

AsyncKaldorHttpClient::AsyncKaldorHttpClient(std::size_t workerCount, std::size_t queueLimit)
    : queueLimit_(queueLimit), syncClient_(std::make_unique<SyncHttpClientImpl>()) {
    syncClient_->setTimeout(kInitialTimeoutMs);
    workers_.reserve(workerCount);
    try {
        for (std::size_t i = 0; i < workerCount; ++i)
            workers_.emplace_back([this] {
                ThreadSignalStack signalStack;
                workerLoop();
            });
    } catch (...) {
        // No thread could be started: stop the ones that were, so none is left joinable.
        {
            std::lock_guard lock(workMutex_);
            stopping_.store(true);
        }
        workAvailable_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
        throw;
    }
}

AsyncKaldorHttpClient::~AsyncKaldorHttpClient() {
    cancelAll();
    syncClient_->abortAll(); // ends exchanges in flight at once, wherever they wait
    {
        std::lock_guard lock(workMutex_);
        stopping_.store(true);
    }
    workAvailable_.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
    // Deliveries queued while the workers ended are dropped unrun with the queues.
}

void AsyncKaldorHttpClient::workerLoop() {
    for (;;) {
        Task item;
        {
            std::unique_lock lock(workMutex_);
            workAvailable_.wait(lock, [this] { return stopping_.load() || !workQueue_.empty(); });
            if (workQueue_.empty())
                return; // stopping and nothing left
            item = std::move(workQueue_.front().run);
            workQueue_.pop_front();
        }
        if (!item)
            continue;
        try {
            item();
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("protocol.kaldor.http_worker").errorMessage(e.what())
                .message("Kaldor HTTP work item failed");
        } catch (...) {
            NXLOG_ERROR().event("protocol.kaldor.http_worker").message("Kaldor HTTP work item failed");
        }
    }
}

void AsyncKaldorHttpClient::enqueueWork(Task work, Task unsent, Task refusal) {
    // The log context and the exchange deadline in force on the requesting thread go with the item to
    // the worker.
    Task item = [context = NXLogging::detail::mergeContexts(NXLogging::LogContext{}), deadline = exchangeDeadline(),
                 work = std::move(work)] {
        NXLogging::ScopedContext scope(context);
        ExchangeDeadlineScope limit(deadline);
        work();
    };
    std::size_t waiting = 0;
    {
        std::lock_guard lock(workMutex_);
        waiting = workQueue_.size();
        if (waiting < queueLimit_)
            workQueue_.push_back({std::move(item), std::move(unsent)});
    }
    if (waiting >= queueLimit_) {
        // A gateway that stopped answering must not collect requests without end: this one is refused and
        // its caller hears of it like of any other outcome, from processPendingCallbacks.
        NXLOG_WARNING().event("protocol.kaldor.http_worker").kv("queued", std::uint64_t(waiting))
            .message("Kaldor HTTP work queue full, request refused");
        enqueueCallback(std::move(refusal));
        return;
    }
    workAvailable_.notify_one();
}

void AsyncKaldorHttpClient::enqueueCallback(Task delivery) {
    {
        std::lock_guard lock(callbackMutex_);
        callbackQueue_.push_back(std::move(delivery));
    }
    // The tick delivers it: a worker's outcome is handed over to the tick thread.
    ks::tickwake::request();
}

IHttpClient::TextCompletion AsyncKaldorHttpClient::textRelay(TextCompletion completion) {
    return [this, completion = std::move(completion)](HttpResult result, const std::string& body) mutable {
        enqueueCallback([completion = std::move(completion), result, body] {
            if (completion)
                completion(result, body);
        });
    };
}

IHttpClient::Progress AsyncKaldorHttpClient::progressRelay(Progress progress) {
    if (!progress)
        return {};
    return [this, progress](uint64_t done, uint64_t total) {
        enqueueCallback([progress, done, total] { progress(done, total); });
    };
}

template <class Completion>
AsyncKaldorHttpClient::Task AsyncKaldorHttpClient::endedWith(const Completion& completion, HttpResult result) {
    if (!completion)
        return {};
    return [completion, result] { completion(result, {}); };
}

void AsyncKaldorHttpClient::get(const std::string& url, TextCompletion completion, const std::string& requestContext) {
    Task unsent = endedWith(completion, HttpResult::Unreachable);
    Task refusal = endedWith(completion, HttpResult::GatewayError);
    enqueueWork([this, url, completion = std::move(completion), requestContext]() mutable {
        syncClient_->get(url, textRelay(std::move(completion)), requestContext);
    }, std::move(unsent), std::move(refusal));
}

void AsyncKaldorHttpClient::post(const std::string& url, const FormFields& fields, TextCompletion completion,
                                 const std::string& requestContext) {
    Task unsent = endedWith(completion, HttpResult::Unreachable);
    Task refusal = endedWith(completion, HttpResult::GatewayError);
    enqueueWork([this, url, fields, completion = std::move(completion), requestContext]() mutable {
        syncClient_->post(url, fields, textRelay(std::move(completion)), requestContext);
    }, std::move(unsent), std::move(refusal));
}

void AsyncKaldorHttpClient::uploadFile(const std::string& url, const std::string& fieldName,
                                       const std::string& fileName, const std::vector<uint8_t>& data,
                                       Progress progress, TextCompletion completion,
                                       const std::string& requestContext) {
    Task unsent = endedWith(completion, HttpResult::Unreachable);
    Task refusal = endedWith(completion, HttpResult::GatewayError);
    enqueueWork([this, url, fieldName, fileName, data, progress = std::move(progress),
                 completion = std::move(completion), requestContext]() mutable {
        syncClient_->uploadFile(url, fieldName, fileName, data, progressRelay(std::move(progress)),
                                textRelay(std::move(completion)), requestContext);
    }, std::move(unsent), std::move(refusal));
}

void AsyncKaldorHttpClient::uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                            Progress progress, TextCompletion completion,
                                            const std::string& requestContext) {
    Task unsent = endedWith(completion, HttpResult::Unreachable);
    Task refusal = endedWith(completion, HttpResult::GatewayError);
    enqueueWork([this, url, parts, progress = std::move(progress), completion = std::move(completion),
                 requestContext]() mutable {
        syncClient_->uploadMultipart(url, parts, progressRelay(std::move(progress)),
                                     textRelay(std::move(completion)), requestContext);
    }, std::move(unsent), std::move(refusal));
}

void AsyncKaldorHttpClient::downloadFile(const std::string& url, Progress /*progress*/, BytesCompletion completion,
                                         const std::string& requestContext) {
    // The engine's download reports no progress, so the progress callable is not kept.
    Task unsent = endedWith(completion, HttpResult::Unreachable);
    Task refusal = endedWith(completion, HttpResult::GatewayError);
    enqueueWork([this, url, completion = std::move(completion), requestContext]() mutable {
        syncClient_->downloadFile(
            url, {},
            [this, completion = std::move(completion)](HttpResult result, const std::vector<uint8_t>& bytes) mutable {
                enqueueCallback([completion = std::move(completion), result, bytes] {
                    if (completion)
                        completion(result, bytes);
                });
            },
            requestContext);
    }, std::move(unsent), std::move(refusal));
}

void AsyncKaldorHttpClient::setTimeout(uint32_t timeoutMs) { syncClient_->setTimeout(timeoutMs); }

std::size_t AsyncKaldorHttpClient::exchangesInFlight() const { return syncClient_->exchangesInFlight(); }

bool AsyncKaldorHttpClient::hasPendingCallbacks() const { return pendingCallbacks() != 0; }

std::size_t AsyncKaldorHttpClient::pendingCallbacks() const {
    std::lock_guard lock(callbackMutex_);
    return callbackQueue_.size();
}

void AsyncKaldorHttpClient::cancelAll() {
    std::deque<QueuedWork> droppedWork;
    {
        std::lock_guard lock(workMutex_);
        droppedWork.swap(workQueue_);
    }
    // A request dropped unsent still ends, as an exchange aborted before it began: whoever waits for
    // it (a command's verdict, a hold on the gateway, a raised time limit) is released by its
    // completion. What has finished already is delivered as it came.
    {
        std::lock_guard lock(callbackMutex_);
        for (QueuedWork& work : droppedWork)
            if (work.unsent)
                callbackQueue_.push_back(std::move(work.unsent));
    }
    if (!droppedWork.empty())
        ks::tickwake::request();
    syncClient_->cancelAll();
    // The dropped work items are destroyed here, outside both locks, without being run.
}

void AsyncKaldorHttpClient::processPendingCallbacks() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(callbackMutex_);
        if (callbackQueue_.empty())
            return;
        batch.swap(callbackQueue_);
    }
    while (!batch.empty()) {
        Task delivery = std::move(batch.front());
        batch.pop_front();
        if (delivery)
            delivery();
    }
}

} // namespace kaldor
