#pragma once
// The receive path of the one Sig-Net socket (UDP 5683) of a process or simulated device: drops oversized
// datagrams, parses frame and URI, logs every discard, and hands each accepted packet to the listeners
// that subscribed to the packet's URI class. Authentication and replay checks are the listeners' own
// business (each verifies the classes it subscribed to).
//
// Threads: handlePacket runs on the socket's receive thread; listener callbacks run there, one after the
// other, with no lock of the dispatcher held, so a callback may subscribe or unsubscribe. subscribe and
// unsubscribe may be called from any thread. A listener removed during a delivery still gets the packet
// being delivered; one added during a delivery gets the packets after it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "foundation/ConnectionInfo.h"
#include "signet/Datagram.h"
#include "signet/Types.h"
#include "signet/Uri.h"

class NXUdpSocket;

namespace signet {

// What a listener receives. Every member refers to data owned by the dispatcher's caller: valid only
// during the callback.
struct DispatchContext {
    const ConnectionInfo& connection;  // source, destination, local port and link of the datagram
    Bytes datagram;                    // the raw datagram
    const ParsedPacket& packet;        // points into `datagram`
    const ParsedUri& uri;
};

class Dispatcher {
public:
    using Callback = std::function<void(const DispatchContext&)>;

    struct Listener {
        std::uint64_t id = 0;
        std::vector<UriClass> classes;
        Callback callback;
    };

    // The handle a subscriber keeps; destroying it (or reset()) removes the listener. Move-only. The
    // dispatcher must outlive every non-empty subscription.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Dispatcher* dispatcher, std::uint64_t id) : dispatcher_(dispatcher), id_(id) {}
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset();
        bool empty() const { return dispatcher_ == nullptr; }
        std::uint64_t id() const { return id_; }

    private:
        Dispatcher* dispatcher_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Who hands the socket's datagrams to handlePacket: the dispatcher's own socket callback, or the
    // owner (who registers a callback of its own, for example to take a device lock first).
    enum class Feed { BySocketCallback, ByOwner };

    // `socket` is not owned; it may be null (a dispatcher fed only through handlePacket). The node
    // service sends and joins groups through it.
    explicit Dispatcher(NXUdpSocket* socket, Feed feed = Feed::BySocketCallback);
    // Removes the socket callback when one was registered. Close the socket first: a datagram being
    // delivered on the receive thread must not meet a destroyed dispatcher.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Registers the receive callback with the socket once (not when fed by the owner); later calls do
    // nothing.
    void bind();
    // An empty callback gives an empty subscription and adds nothing. An empty class list is accepted
    // (such a listener never receives anything). Binds first when not yet bound.
    Subscription subscribe(std::span<const UriClass> classes, Callback callback);
    Subscription subscribe(std::initializer_list<UriClass> classes, Callback callback) {
        return subscribe(std::span<const UriClass>(classes.begin(), classes.size()), std::move(callback));
    }
    // Removes every listener with this id; an unknown id does nothing.
    void unsubscribe(std::uint64_t id);
    static bool accepts(const Listener& listener, UriClass uriClass);

    // The receive path; called by the socket callback. Exceptions of listeners are caught and logged
    // per listener; the other listeners still get the packet.
    void handlePacket(const ConnectionInfo& connection, Bytes datagram);

    std::size_t listenerCount() const;

    // The socket's owner freed it behind the dispatcher (the socket manager closed the port): the pointer
    // is dropped, so neither the destructor nor a later user reaches it. Call while no delivery runs.
    void forgetSocket() { socket = nullptr; }

    // The socket of port 5683 (not owned): node services send and join groups through it. Set at
    // construction; only forgetSocket changes it.
    NXUdpSocket* socket;
    // Discards logged at warning instead of debug, and URIs checked for canonical form.
    std::atomic<bool> signedDebugWarningsEnabled{false};

private:
    mutable std::mutex mutex_;  // guards listeners_, nextListenerId_
    std::vector<Listener> listeners_;
    std::uint64_t nextListenerId_ = 1;
    std::atomic<bool> bound_{false};
    const Feed feed_;
};

}  // namespace signet
