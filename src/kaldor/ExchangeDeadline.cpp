#include "kaldor/ExchangeDeadline.h"

#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"

namespace kaldor {

namespace {
thread_local std::optional<std::int64_t> tExchangeDeadlineUs;
} // namespace

ExchangeDeadlineScope::ExchangeDeadlineScope(std::optional<std::int64_t> deadlineUs)
    : previous_(tExchangeDeadlineUs) {
    tExchangeDeadlineUs = deadlineUs;
}

ExchangeDeadlineScope::~ExchangeDeadlineScope() { tExchangeDeadlineUs = previous_; }

std::optional<std::int64_t> exchangeDeadline() { return tExchangeDeadlineUs; }

bool exchangeDeadlinePassed() {
    return tExchangeDeadlineUs &&
           NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() >= *tExchangeDeadlineUs;
}

std::uint32_t exchangeLimitMs(std::uint32_t limitMs) {
    if (!tExchangeDeadlineUs)
        return limitMs;
    const std::int64_t leftUs = *tExchangeDeadlineUs - NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
    if (leftUs <= 0)
        return 0;
    // Rounded down: the exchange ends by the deadline, not a fraction of a millisecond after it.
    return std::uint32_t(std::min<std::int64_t>(limitMs, leftUs / 1000));
}

} // namespace kaldor
