#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kaldor/IHttpClient.h"

namespace kaldor {

class SyncHttpClientImpl;

// The production gateway HTTP client: requests are queued, run by a small pool of worker threads on the
// blocking engine (SyncHttpClientImpl), and their outcomes queued again as ready-made deliveries that
// processPendingCallbacks runs on the draining (tick) thread.
//
// Threads: request calls, setTimeout and cancelAll from any thread; processPendingCallbacks from one
// thread at a time. Each work item runs under the log context of the thread that made the request.
// Locks: workMutex_ (work queue, stopping flag) and callbackMutex_ (deliveries), never both at once and
// never while a caller's callback runs, so callbacks may call back into this client.
//
// The work queue is bounded (queueLimit requests waiting for a worker): a request past it is not queued,
// and its completion runs from processPendingCallbacks with GatewayError (a refused request) and no
// body. Each request also takes the exchange deadline of the requesting thread to its worker
// (kaldor/ExchangeDeadline.h).
//
// cancelAll ends queued work unsent: each such request's completion is delivered with Unreachable (as
// for an exchange aborted before it began) by the next processPendingCallbacks, after the completions
// already waiting there, which stay. It aborts uploads in flight (they end with Unreachable); GETs,
// downloads and form posts in flight run to their end and are delivered later. The destructor aborts every
// exchange in flight (also one still resolving or connecting) and joins the workers, so it returns
// within milliseconds; no callback runs once it has begun.
class AsyncKaldorHttpClient final : public IHttpClient {
public:
    // Requests that may wait for a worker: room for every section read and the longest list write of a
    // gateway several times over, while a gateway that stopped answering cannot pile up requests.
    static constexpr std::size_t kDefaultQueueLimit = 256;

    explicit AsyncKaldorHttpClient(std::size_t workerCount, std::size_t queueLimit = kDefaultQueueLimit);
    ~AsyncKaldorHttpClient() override;
    AsyncKaldorHttpClient(const AsyncKaldorHttpClient&) = delete;
    AsyncKaldorHttpClient& operator=(const AsyncKaldorHttpClient&) = delete;

    void get(const std::string& url, TextCompletion completion, const std::string& requestContext) override;
    void post(const std::string& url, const FormFields& fields, TextCompletion completion,
              const std::string& requestContext) override;
    void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                    const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                    const std::string& requestContext) override;
    void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts, Progress progress,
                         TextCompletion completion, const std::string& requestContext) override;
    void downloadFile(const std::string& url, Progress progress, BytesCompletion completion,
                      const std::string& requestContext) override;
    void setTimeout(uint32_t timeoutMs) override;
    void cancelAll() override;
    void processPendingCallbacks() override;
    // A delivery queued by a worker (or by cancelAll) wakes the tick thread.
    bool hasPendingCallbacks() const override;
    // The exchanges the workers are running now (queued work not counted).
    std::size_t exchangesInFlight() const;
    // The deliveries waiting for processPendingCallbacks.
    std::size_t pendingCallbacks() const;

private:
    using Task = std::function<void()>;
    // A request waiting for a worker, with the delivery that ends it when cancelAll drops it unsent.
    struct QueuedWork {
        Task run;
        Task unsent;
    };

    // The request's delivery when it ends unsent with `result` (no body).
    template <class Completion>
    static Task endedWith(const Completion& completion, HttpResult result);
    void workerLoop();
    // Queues `work`, or, when the queue is full, queues `refusal` as the request's delivery; `unsent`
    // ends the request when cancelAll drops it from the queue.
    void enqueueWork(Task work, Task unsent, Task refusal);
    void enqueueCallback(Task delivery);
    TextCompletion textRelay(TextCompletion completion);
    Progress progressRelay(Progress progress);

    std::vector<std::thread> workers_;
    std::size_t queueLimit_;
    std::deque<QueuedWork> workQueue_;
    // Guards `workQueue_` (with `workAvailable_`); never held with `callbackMutex_` or while a task runs.
    std::mutex workMutex_;
    std::condition_variable workAvailable_;
    std::atomic<bool> stopping_{false};
    std::deque<Task> callbackQueue_;
    // Guards `callbackQueue_`; never held with `workMutex_` or while a callback runs.
    mutable std::mutex callbackMutex_;
    std::unique_ptr<SyncHttpClientImpl> syncClient_;
};

// The factory the production controller installs: an AsyncKaldorHttpClient with two workers.
std::unique_ptr<IHttpClient> createKaldorHttpClient();

} // namespace kaldor
