/*
 * Keeps the mutex in a function-local static, whose first construction is thread-safe.
 */
#include "db/SetState.h"

namespace ks::sets {

std::recursive_mutex& setStateMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

} // namespace ks::sets
