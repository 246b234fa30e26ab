#pragma once
#include <cstdint>
#include <optional>

namespace kaldor {

// The moment by which the gateway exchanges a thread starts must have ended: the limit of the command
// they work for, as a monotonic reading of the process time source in microseconds. A command's steps
// run under it; the gateway device carries it from a request to the request's completion (so the
// exchanges a completion starts in turn belong to the same command) and the transport to its worker.
// An exchange started under a deadline ends by it, whatever the client's own time limit; one whose
// deadline has passed before it starts is not sent and completes with HttpResult::Timeout.
//
// Threads: the deadline is the calling thread's own; a scope restores the previous one when it ends.
class ExchangeDeadlineScope {
public:
    // Nothing: the exchanges started in the scope have only their client's time limit.
    explicit ExchangeDeadlineScope(std::optional<std::int64_t> deadlineUs);
    ~ExchangeDeadlineScope();
    ExchangeDeadlineScope(const ExchangeDeadlineScope&) = delete;
    ExchangeDeadlineScope& operator=(const ExchangeDeadlineScope&) = delete;

private:
    std::optional<std::int64_t> previous_;
};

// The calling thread's deadline, if one is in force.
std::optional<std::int64_t> exchangeDeadline();

// Whether a deadline is in force on this thread and the process time source has reached it.
bool exchangeDeadlinePassed();

// The time limit, in milliseconds, an exchange starting now may take: `limitMs`, shortened to what is
// left before the calling thread's deadline (0 when it has passed).
std::uint32_t exchangeLimitMs(std::uint32_t limitMs);

} // namespace kaldor
