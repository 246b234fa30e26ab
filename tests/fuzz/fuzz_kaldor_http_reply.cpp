// The gateway reply reader on arbitrary bytes, fed in two pieces split where the first byte says: it
// must end in a clear state, never crash, and never exceed its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kaldor/HttpReplyParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t split = data[0] % size;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Small caps so that the fuzzer reaches them.
    kaldor_http::HttpReplyParser parser(512, 4096);
    parser.feed(bytes.substr(0, split));
    parser.feed(bytes.substr(std::min(split, bytes.size())));
    parser.finish();
    if (parser.body().size() > 4096)
        std::abort();
    if (parser.state() == kaldor_http::HttpReplyParser::State::Headers ||
        parser.state() == kaldor_http::HttpReplyParser::State::Body)
        std::abort(); // finish() always settles the reply
    return 0;
}
