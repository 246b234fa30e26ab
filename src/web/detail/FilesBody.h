#pragma once
#include "web/detail/Core.h"

#include <boost/beast/core/file.hpp>
#include <boost/optional.hpp>

#include <array>
#include <vector>

namespace web::detail {

// A response body read from several files one after another (a log and its rolled parts), each up to
// the size it had when it was opened, so that the Content-Length holds while a file grows. Nothing of it
// is held in memory beyond one buffer: the bytes are read as the socket takes them.
struct FilesBody {
    struct Part {
        beast::file_posix file;
        std::uint64_t size = 0;
    };
    struct value_type {
        std::vector<Part> parts;
        std::uint64_t size = 0; // of all parts
    };
    static std::uint64_t size(const value_type& body) { return body.size; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            for (; index_ < body_.parts.size(); ++index_, readOfPart_ = 0) {
                auto& part = body_.parts[index_];
                if (readOfPart_ >= part.size)
                    continue;
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), part.size - readOfPart_));
                const std::size_t got = part.file.read(buffer_.data(), want, ec);
                if (ec)
                    return boost::none;
                if (got == 0) { // the file shrank after it was opened: the declared length cannot be kept
                    ec = http::error::short_read;
                    return boost::none;
                }
                readOfPart_ += got;
                const bool more = readOfPart_ < part.size || index_ + 1 < body_.parts.size();
                return {{const_buffers_type(buffer_.data(), got), more}};
            }
            return boost::none;
        }

    private:
        value_type& body_;
        std::size_t index_ = 0;
        std::uint64_t readOfPart_ = 0;
        std::array<char, 16 * 1024> buffer_{};
    };
};

} // namespace web::detail
