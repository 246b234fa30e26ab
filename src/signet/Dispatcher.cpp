/*
 * Turns raw datagrams into parsed packets and passes them to the callbacks registered for their
 * URI class. A packet goes through a size check, frame parsing and URI parsing, and the first step
 * that fails logs and ends the work. Listeners live in one list under a mutex; subscribe adds to
 * it, and the returned handle takes its entry out again when it is reset or destroyed. Delivery
 * works on copies taken under that mutex, which is released before the first callback runs.
 * Binding to the socket happens at most once, at the latest with the first real subscription.
 */
#include "signet/Dispatcher.h"

#include <algorithm>
#include <exception>
#include <string>

#include "foundation/NXLogging.h"
#include "net/NXUdpSocket.h"

namespace signet {
namespace {

using NXLogging::LogLevel;

std::string from(const ConnectionInfo& connection) {
    return connection.sourceIp.toString() + ":" + std::to_string(connection.sourcePort);
}

LogLevel discard_level(bool warnings) { return warnings ? LogLevel::warning : LogLevel::debug; }

void log(LogLevel level, const std::string& text) { NXLogging::logPlain(level, text); }

// Node and manager URIs carry the TUID in segment 4 of six; node-lost and beacon URIs in segment 4 of
// five or six (with the trailing root endpoint).
std::string canonical_form_diagnosis(std::string_view uri) {
    // Empty segments keep their place, so a doubled slash does not shift the indexes 3 and 4 used
    // below.
    const auto segments = split_uri_segments_preserving_empty(uri);
    // More than four segments means that both segments[3] and segments[4] exist.
    if (segments.size() <= 4) return {};
    const std::string_view resource = segments[3];
    const bool addressed = (resource == URI_MANAGER || resource == URI_NODE) && segments.size() == 6;
    const bool lifecycle =
        (resource == URI_NODE_LOST || resource == URI_NODE_BEACON) && (segments.size() == 5 || segments.size() == 6);
    if (!addressed && !lifecycle) return {};
    return diagnose_tuid_segment(segments[4]);
}

}  // namespace

Dispatcher::Subscription::Subscription(Subscription&& other) noexcept
    : dispatcher_(other.dispatcher_), id_(other.id_) {
    // The source must end up empty: its destructor also calls reset(), which would otherwise
    // remove the listener that this handle now owns.
    other.dispatcher_ = nullptr;
    other.id_ = 0;
}

Dispatcher::Subscription& Dispatcher::Subscription::operator=(Subscription&& other) noexcept {
    // Without this test a self-move would run reset() and lose the subscription.
    if (this != &other) {
        // The listener held so far is removed before its id is overwritten; afterwards nothing
        // would remember it.
        reset();
        dispatcher_ = other.dispatcher_;
        id_ = other.id_;
        other.dispatcher_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

void Dispatcher::Subscription::reset() {
    // unsubscribe locks mutex_, which is not recursive. A handle can be dropped inside a callback
    // because handlePacket has released the lock by then.
    if (dispatcher_) dispatcher_->unsubscribe(id_);
    dispatcher_ = nullptr;
    id_ = 0;
}

Dispatcher::Dispatcher(NXUdpSocket* socket_, Feed feed) : socket(socket_), feed_(feed) {}

Dispatcher::~Dispatcher() {
    // The registered lambda holds a raw `this`, so it is replaced by an empty function before the
    // object goes away.
    if (bound_.load() && socket && feed_ == Feed::BySocketCallback) socket->registerCallback({});
}

void Dispatcher::bind() {
    bool expected = false;
    // The exchange lets a single caller through even when several threads subscribe at once. With
    // Feed::ByOwner the flag is set too, but nothing is registered, and the destructor tests the
    // feed for the same reason.
    if (!bound_.compare_exchange_strong(expected, true)) return;
    if (socket && feed_ == Feed::BySocketCallback) {
        socket->registerCallback([this](ConnectionInfo& connection, std::span<const std::uint8_t> datagram) {
            handlePacket(connection, datagram);
        });
    }
}

Dispatcher::Subscription Dispatcher::subscribe(std::span<const UriClass> classes, Callback callback) {
    if (!callback) return {};
    // Done before the lock is taken, so the socket is not called with mutex_ held. A packet that
    // arrives between this line and the push_back finds no new listener yet and passes it by.
    bind();
    std::lock_guard lock(mutex_);
    // Ids start at 1 and count up, so the 0 of an empty handle matches no listener.
    const std::uint64_t id = nextListenerId_++;
    listeners_.push_back(Listener{id, std::vector<UriClass>(classes.begin(), classes.end()), std::move(callback)});
    return Subscription(this, id);
}

void Dispatcher::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const Listener& listener) { return listener.id == id; });
}

bool Dispatcher::accepts(const Listener& listener, UriClass uriClass) {
    return std::find(listener.classes.begin(), listener.classes.end(), uriClass) != listener.classes.end();
}

std::size_t Dispatcher::listenerCount() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

void Dispatcher::handlePacket(const ConnectionInfo& connection, Bytes datagram) {
    // Read once, so a packet is handled under one setting even if the flag changes meanwhile.
    // Relaxed order is enough because no other data is published through the flag.
    const bool warnings = signedDebugWarningsEnabled.load(std::memory_order_relaxed);
    // A datagram of exactly MAX_DATAGRAM_SIZE bytes still passes. This discard stays at debug
    // level whatever the warnings flag says.
    if (datagram.size() > MAX_DATAGRAM_SIZE) {
        if (NXLogging::isEnabled(LogLevel::debug)) {
            log(LogLevel::debug, "SigNet: dispatcher discarded oversized packet from " + from(connection) +
                                     ", bytes=" + std::to_string(datagram.size()));
        }
        return;
    }
    const auto packet = parse_packet(datagram);
    if (!packet) {
        // The level is tested first so that the text is not built for a message nobody will see.
        if (NXLogging::isEnabled(discard_level(warnings))) {
            log(discard_level(warnings), "SigNet: dispatcher discarded packet from " + from(connection) +
                                             " because packet parsing failed, bytes=" +
                                             std::to_string(datagram.size()));
        }
        return;
    }
    const auto uri = parse_uri(packet->uri);
    if (!uri) {
        if (NXLogging::isEnabled(discard_level(warnings))) {
            log(discard_level(warnings), "SigNet: dispatcher discarded packet from " + from(connection) +
                                             " uri=" + escaped_uri(packet->uri) + " because URI parsing failed: " +
                                             diagnose_uri_parse_failure(packet->uri));
        }
        return;
    }
    // The check only reports; the packet goes on to the listeners either way.
    if (warnings) {
        const std::string diagnosis = canonical_form_diagnosis(packet->uri);
        if (!diagnosis.empty()) {
            log(LogLevel::warning, "SigNet: dispatcher accepted non-canonical URI from " + from(connection) +
                                       " uri=" + escaped_uri(packet->uri) + ": " + diagnosis);
        }
    }

    std::vector<Callback> callbacks;
    {
        // Copying the callbacks keeps them callable after the lock is gone, even if their
        // listeners are removed meanwhile. The copies keep the order of subscription.
        std::lock_guard lock(mutex_);
        for (const Listener& listener : listeners_) {
            if (accepts(listener, uri->uri_class)) callbacks.push_back(listener.callback);
        }
    }
    if (callbacks.empty()) {
        if (NXLogging::isEnabled(LogLevel::verbose)) {
            log(LogLevel::verbose, "SigNet: dispatcher ignored packet from " + from(connection) + " uri=" +
                                       packet->uri + " because no subscriber accepts this URI class");
        }
        return;
    }

    // The context refers to the local packet and uri, which live until this function returns, so a
    // callback that needs data later has to copy it.
    const DispatchContext context{connection, datagram, *packet, *uri};
    for (const Callback& callback : callbacks) {
        try {
            callback(context);
        } catch (const std::exception& e) {
            log(LogLevel::error, "SigNet: dispatcher listener failed on packet from " + from(connection) +
                                     " uri=" + escaped_uri(packet->uri) + ": " + e.what());
        } catch (...) {
            log(LogLevel::error, "SigNet: dispatcher listener failed on packet from " + from(connection) +
                                     " uri=" + escaped_uri(packet->uri) + ": unknown exception");
        }
    }
}

}  // namespace signet
