#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "foundation/ConnectionInfo.h"

// How every LLRP handler sends. None of the operations reports success; a failed send is not retried
// (the requester's own timeout and the next probe cycle cover it).
namespace NX::LLRP {

class ILlrpScheduler {
public:
    virtual ~ILlrpScheduler() = default;
    // To the source address of `source`, port 5569, through every binding of the socket.
    virtual void sendNow(const ConnectionInfo& source, const uint8_t* data, uint16_t length) const = 0;
    // To the request group 239.255.250.133.
    virtual void sendRequest(const uint8_t* data, uint16_t length) const = 0;
    // To the response group 239.255.250.134.
    virtual void sendResponse(const uint8_t* data, uint16_t length) const = 0;

    // A function that sends a datagram like sendResponse and may be kept and called later, from any
    // thread; it sends nothing once the scheduler's owner has closed the socket (LlrpScheduler). This
    // default calls sendResponse of this object, which must then outlive the function.
    virtual std::function<void(std::span<const uint8_t>)> responseSender() const {
        return [this](std::span<const uint8_t> datagram) {
            sendResponse(datagram.data(), uint16_t(datagram.size()));
        };
    }
};

}  // namespace NX::LLRP
