#pragma once
#include <cstdint>
#include <limits>
#include <optional>

// The earliest of several optional due times, as the "when is the next pass due" answers gather them
// from their parts: a part with nothing planned (an empty optional) does not count, and the answer stays
// empty while no part gave a time. T is any ordered time: a microsecond count, a time_point.
template <class T>
class EarliestDue {
public:
    constexpr EarliestDue& take(const std::optional<T>& at) {
        if (at && (!due_ || *at < *due_)) due_ = at;
        return *this;
    }
    constexpr const std::optional<T>& get() const { return due_; }

private:
    std::optional<T> due_;
};

// An unsigned microsecond due time as a signed one: a time past the signed range is the latest signed
// time (far in the future either way), never a wrapped, negative one.
constexpr std::optional<std::int64_t> signedDueUs(std::optional<std::uint64_t> us) {
    if (!us) return std::nullopt;
    constexpr auto latest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return std::int64_t(*us < latest ? *us : latest);
}
