#include "kaldor/IHttpClient.h"

#include <atomic>

namespace kaldor {

namespace {
// Atomic only so that tests installing factories from several threads stay well defined; in the server
// it is written by the controller while no gateway device is being created.
std::atomic<HttpClientFactory> g_httpClientFactory{nullptr};
} // namespace

void setHttpClientFactory(HttpClientFactory factory) { g_httpClientFactory.store(factory); }

HttpClientFactory getHttpClientFactory() { return g_httpClientFactory.load(); }

std::unique_ptr<IHttpClient> createHttpClient() {
    const HttpClientFactory factory = g_httpClientFactory.load();
    if (factory == nullptr)
        return nullptr;
    return factory();
}

} // namespace kaldor
