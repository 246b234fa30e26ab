#include "simulator/GatedUdpSocket.h"

#include <algorithm>

GatedUdpSocket::GatedUdpSocket(NXUdpSocket& inner, std::unique_ptr<NXUdpSocket> owned,
                               const std::function<bool()>& closed)
    : inner_(inner), owned_(std::move(owned)), closed_(closed) {
    inner_.registerCallback([this](ConnectionInfo& info, std::span<const uint8_t> data) {
        if (closed_()) return;
        if (callback_) callback_(info, data);
    });
}

GatedUdpSocket::~GatedUdpSocket() {
    inner_.close();
    inner_.registerCallback({});
    owned_.reset();
}

GatedUdpFactory::~GatedUdpFactory() {
    while (!sockets_.empty()) sockets_.pop_back();
}

NXUdpSocket& GatedUdpFactory::createSocket() {
    NXUdpSocket& inner = inner_.createSocket();
    std::unique_ptr<NXUdpSocket> owned = inner_.takeSocket(&inner);
    sockets_.push_back(std::make_unique<GatedUdpSocket>(inner, std::move(owned), closed_));
    return *sockets_.back();
}

std::unique_ptr<NXUdpSocket> GatedUdpFactory::takeSocket(NXUdpSocket* socket) {
    const auto it = std::find_if(sockets_.begin(), sockets_.end(),
                                 [socket](const auto& owned) { return owned.get() == socket; });
    if (it == sockets_.end()) return {};
    std::unique_ptr<NXUdpSocket> taken = std::move(*it);
    sockets_.erase(it);
    return taken;
}
