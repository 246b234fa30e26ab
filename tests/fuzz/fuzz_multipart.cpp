// Multipart bodies and request paths from the network. The parser must never crash, and a body must give
// the same parts and outcome however it is split into pieces.
#include "web/MultipartParser.h"
#include "web/UrlCodec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Parses one body twice, whole and in pieces, and aborts if the outcomes differ. parse() turns the
// callbacks into a list of text events and joins the data chunks of a part into one entry, so
// chunk borders do not show in the comparison. The first two input bytes set boundary length and
// step, then come the boundary and the body.
struct Result {
    std::vector<std::string> events;
    bool ok = false;
};

Result parse(const std::string& boundary, const std::string& body, std::size_t step) {
    Result result;
    web::MultipartParser::Callbacks callbacks;
    callbacks.onPartBegin = [&](const web::MultipartHeader& h) {
        result.events.push_back("B" + h.name + "|" + h.filename + "|" + h.contentType);
        result.events.emplace_back("D");
    };
    callbacks.onPartData = [&](std::string_view chunk) {
        if (chunk.empty() || result.events.empty())
            std::abort();
        result.events.back().append(chunk);
    };
    callbacks.onPartEnd = [&] { result.events.emplace_back("E"); };
    web::MultipartParser parser(boundary, callbacks);
    for (std::size_t pos = 0; pos < body.size(); pos += step)
        parser.feed(std::string_view(body).substr(pos, step));
    result.ok = !parser.finish();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t boundaryLength = 1 + data[0] % 16;
    // Ranges from 1 to 64; a step of 0 would keep the loop in parse() from ending.
    const std::size_t step = 1 + data[1] % 64;
    if (input.size() < 2 + boundaryLength)
        return 0;
    const std::string boundary = input.substr(2, boundaryLength);
    const std::string body = input.substr(2 + boundaryLength);

    // One more than the size feeds everything at once and is not 0 even for an empty body.
    const auto whole = parse(boundary, body, body.size() + 1);
    const auto pieces = parse(boundary, body, step);
    // Events count only when parsing succeeded, as a failing parse may have reported more or less
    // before it stopped.
    if (whole.ok != pieces.ok || (whole.ok && whole.events != pieces.events))
        std::abort();

    (void)web::MultipartParser::boundaryFromContentType(input);
    (void)web::decodePath(input);
    (void)web::parseQuery(input);
    return 0;
}
