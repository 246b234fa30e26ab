#pragma once
#include "web/detail/Core.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace web::detail {

// The stream under a session's WebSocket. Reads pass through. Writes pass through too, except while
// held: a held write is copied and reported done at once, and the copies leave in one gathered write
// together with the next write that is not held. The WebSocket stream hands over one frame at a time,
// in order (pings, pongs and the close frame included), so the bytes on the wire are the same as when
// every frame is written on its own; only the number of system calls changes.
//
// Threads: the loop thread only, like the WebSocket stream above it.
class GatheringStream {
public:
    using next_layer_type = beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    explicit GatheringStream(beast::tcp_stream&& stream) : next_(std::move(stream)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    // While held, writes gather; the first write after the release takes them along.
    void hold(bool held) noexcept { held_ = held; }
    std::size_t heldBytes() const noexcept { return pending_.size(); }
    // Bytes handed to the socket so far (held ones once they left): how far the writes have come.
    std::uint64_t bytesWritten() const noexcept { return written_; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [stream = this](auto&& done, const ConstBufferSequence& data) {
                stream->startWrite(std::move(done), data);
            },
            handler, buffers);
    }

private:
    template <class Handler, class ConstBufferSequence>
    void startWrite(Handler&& done, const ConstBufferSequence& data) {
        if (!held_ && pending_.empty()) {
            next_.async_write_some(data, [this, done = std::forward<Handler>(done)](beast::error_code ec,
                                                                                     std::size_t n) mutable {
                written_ += n;
                std::move(done)(ec, n);
            });
            return;
        }
        const std::size_t size = boost::asio::buffer_size(data);
        const std::size_t at = pending_.size();
        pending_.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, size), data);
        if (held_) {
            boost::asio::post(next_.get_executor(),
                              beast::bind_front_handler(std::forward<Handler>(done), beast::error_code{}, size));
            return;
        }
        // What was held goes now, this write behind it; the write is done once all of it is out.
        sending_.swap(pending_);
        pending_.clear();
        boost::asio::async_write(
            next_, boost::asio::buffer(sending_),
            [this, size, done = std::forward<Handler>(done)](beast::error_code ec, std::size_t n) mutable {
                written_ += n;
                sending_.clear();
                // A gathered write of large frames does not keep its buffer for the next, small ones.
                if (sending_.capacity() > kKeptCapacity)
                    std::vector<char>().swap(sending_);
                std::move(done)(ec, ec ? std::size_t{0} : size);
            });
    }

    static constexpr std::size_t kKeptCapacity = 256 * 1024;

    beast::tcp_stream next_;
    bool held_ = false;
    std::vector<char> pending_;  // held frames, in order
    std::vector<char> sending_;  // the gathered write in flight
    std::uint64_t written_ = 0;
};

// Closing the WebSocket tears down the TCP stream below.
template <class TeardownHandler>
void async_teardown(beast::role_type role, GatheringStream& stream, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(beast::role_type role, GatheringStream& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

} // namespace web::detail
