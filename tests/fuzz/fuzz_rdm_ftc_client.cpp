// Fuzzes E137_4::Client against a device whose every answer comes from the input: list, download and
// upload must end with an exception or a result, never crash, hang or grow without bound.
//
// Input: a stream of answers. Each starts with one control byte: 0xFF = no answer; otherwise bits 0-1
// are the RDM response type and the next byte the length of the parameter data that follows (cut to
// what is left). When the input runs out the device stops answering.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmFileTransferClient.h"

namespace {

struct Script {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    size_t calls = 0;

    std::optional<E137_4::ClientResponse> next() {
        ++calls;
        if (at >= size)
            return std::nullopt;
        const uint8_t control = data[at++];
        if (control == 0xFF)
            return std::nullopt;
        E137_4::ClientResponse response;
        response.responseType = control & 3;
        size_t length = at < size ? data[at++] : 0;
        if (length > size - at)
            length = size - at;
        response.data.assign(data + at, data + at + length);
        if (response.data.size() >= 2)
            response.nackReason = static_cast<rdm::ResponseNACKReasonCode>((response.data[0] << 8) | response.data[1]);
        at += length;
        return response;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NXManualSystemTime clock(0, 1);
    Script script{data, size};
    E137_4::ClientLimits limits;
    limits.maxPackets = 4000;
    limits.maxTransferBytes = 256 * 1024;
    E137_4::Client client([&](rdm::RDMCommandClass, rdm::RDMParameterID, std::span<const uint8_t>) { return script.next(); },
                          [&](std::chrono::milliseconds duration) {
                              if (duration.count() > 100)  // slices are at most 100 ms
                                  __builtin_trap();
                              clock.advance(duration);
                          },
                          limits, &clock);
    const std::vector<uint8_t> file(700, 0x42);
    size_t progressCalls = 0;
    const auto progress = [&](const E137_4::TransferProgress&) { ++progressCalls; };
    const auto cancel = [&](uint8_t session) { return session == 0 || session == 255 || progressCalls > 5000; };

    try {
        (void)client.listFiles();
    } catch (const std::exception&) {
    }
    try {
        const auto bytes = client.download(1, {}, progress, cancel);
        if (bytes.size() > limits.maxTransferBytes)
            __builtin_trap();
    } catch (const std::exception&) {
    }
    try {
        (void)client.upload(1, file, progress, cancel);
    } catch (const std::exception&) {
    }
    // Every call is bounded by its own packet limit and deadline.
    if (script.calls > 3 * (limits.maxPackets + 1))
        __builtin_trap();
    if (clock.getMonotonicTimeInMicroseconds() > 3 * (int64_t(limits.transferDeadlineMs) * 1000 + 100'000) + 1)
        __builtin_trap();
    return 0;
}
