#pragma once
#include <exception>
#include <future>
#include <vector>

namespace ks::alerts {

// Waits for every send a pass started, in start order, so that no send outlives its pass; then raises
// `failure` (an error of the pass itself) or else the first error of a send.
inline void joinSends(std::vector<std::future<void>>& started, std::exception_ptr failure) {
    for (auto& task : started) {
        try {
            task.get();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace ks::alerts
