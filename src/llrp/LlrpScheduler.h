#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/IPv4.h"
#include "llrp/ILlrpScheduler.h"

class NXNetworkLinkInterface;
class NXUdpSocket;

namespace NX::LLRP {

// The scheduler over the socket of port 5569 and, optionally, the one host link it is bound to. Its owner
// sets both when it opens the port and clears them before it closes it; the scheduler owns neither.
//
// Threads: sends come from socket receive threads, the owner's tick and command threads, and from
// callbacks that keep a SendTarget (see target()). One small mutex covers every send and the change of
// socket or link, so clearing the socket waits for a send in progress and no send reaches a closed
// socket. Nothing but the socket is called under it.
class LlrpScheduler : public ILlrpScheduler {
public:
    // What a send goes through; shared with anyone who may send later (for example a response that a
    // wire-timing hook sends from another thread). Empty once the owner cleared the socket.
    class SendTarget {
    public:
        void sendTo(IPv4 address, const uint8_t* data, uint16_t length) const;
        void sendMulticast(IPv4 group, const uint8_t* data, uint16_t length) const;

    private:
        friend class LlrpScheduler;
        // Guards `socket_` and `link_`; held across one send, so clearing the socket waits for it. A leaf lock.
        mutable std::mutex mutex_;
        NXUdpSocket* socket_ = nullptr;
        NXNetworkLinkInterface* link_ = nullptr;
    };

    LlrpScheduler() : target_(std::make_shared<SendTarget>()) {}
    LlrpScheduler(const LlrpScheduler&) = delete;
    LlrpScheduler& operator=(const LlrpScheduler&) = delete;

    // Set both together (null socket: sends do nothing).
    void setSocket(NXUdpSocket* socket, NXNetworkLinkInterface* link);
    bool hasSocket() const;
    NXNetworkLinkInterface* link() const;

    void sendNow(const ConnectionInfo& source, const uint8_t* data, uint16_t length) const override;
    void sendRequest(const uint8_t* data, uint16_t length) const override;
    void sendResponse(const uint8_t* data, uint16_t length) const override;
    // Keeps the send target alive; sends nothing once the socket was cleared.
    std::function<void(std::span<const uint8_t>)> responseSender() const override;
    // With a bound link: on that link only. Otherwise on every enabled host link with a usable address
    // (not 0.0.0.0 or 255.255.255.255, mask not 0); when none of those sends succeeded (also without a link
    // manager or usable link), once more without naming a link.
    void sendMulticast(IPv4 group, const uint8_t* data, uint16_t length) const;

    std::shared_ptr<const SendTarget> target() const { return target_; }

private:
    std::shared_ptr<SendTarget> target_;
};

}  // namespace NX::LLRP
