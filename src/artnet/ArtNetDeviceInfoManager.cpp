/*
 * Applies changes to the record of one local node and builds the ArtPollReply pages that describe
 * it. A notify call passes through its hook before the matching setter runs, so a derived manager
 * can veto a request before info_ changes. An edit shows up in the pages at the next
 * createPollReplies call, which overlays the record on copies of the stored pages.
 */
#include "artnet/ArtNetDeviceInfoManager.h"

#include <algorithm>
#include <cstring>

namespace {

// Clears the whole field first, so no tail of a longer old name survives and an empty name leaves
// all zeros. The last byte stays zero: 20 characters into an 18-byte field keep 17. Needs capacity
// of at least 1, and a name that does not overlap the field.
void copyName(char* field, size_t capacity, std::span<const char> name) {
    const size_t count = std::min(name.size(), capacity - 1);
    std::memset(field, 0, capacity);
    if (count) std::memcpy(field, name.data(), count);
}

}  // namespace

void ArtNetDeviceInfoManager::notifyNetChanged(uint8_t net) {
    if (netChangeRequest(net)) setNet(net);
}

void ArtNetDeviceInfoManager::setNet(uint8_t net) {
    // Net 0x12 on base 0x0030 gives 0x1230; the sub-net bits stay.
    info_.universeBase = ArtNetPortAddress((info_.universeBase & ~0x7F00) | ((net & 0x7F) << 8));
}

void ArtNetDeviceInfoManager::notifySubNetChanged(uint8_t sub) {
    if (subNetChangeRequest(sub)) setSubNet(sub);
}

void ArtNetDeviceInfoManager::setSubNet(uint8_t sub) {
    // Sub-net 5 on base 0x1230 gives 0x1250. The mask on sub keeps larger values from spilling
    // into the net.
    info_.universeBase = ArtNetPortAddress((info_.universeBase & ~0x00F0) | ((sub & 0x0F) << 4));
}

void ArtNetDeviceInfoManager::notifyPortAddressChanged(uint8_t bindIndex, uint8_t port, bool output,
                                                       ArtNetPortAddress address) {
    if (portAddressChangeRequest(bindIndex, port, output, address))
        info_.setPortAddress(bindIndex, port, output, address);
}

void ArtNetDeviceInfoManager::notifyShortNameChanged(std::span<const char> name) {
    if (shortNameChangeRequest(name)) setShortName(name);
}

void ArtNetDeviceInfoManager::setShortName(std::span<const char> name) {
    copyName(info_.shortName, sizeof(info_.shortName), name);
}

void ArtNetDeviceInfoManager::notifyPortNameChanged(uint8_t bindIndex, std::span<const char> name) {
    // createPollReplies overwrites the short name of this page from the record, so a name stored
    // in the page itself would be lost.
    if (bindIndex == info_.bindIndex) {
        notifyShortNameChanged(name);
        return;
    }
    ArtPollReplyMembers* page = info_.findPage(bindIndex);
    // The page is looked up first, so the hook is not asked about a page that does not exist.
    if (!page || !portNameChangeRequest(bindIndex, name)) return;
    char field[18];
    copyName(field, sizeof(field), name);
    page->setShortName(field);
}

void ArtNetDeviceInfoManager::notifyLongNameChanged(std::span<const char> name) {
    if (longNameChangeRequest(name)) setLongName(name);
}

void ArtNetDeviceInfoManager::setLongName(std::span<const char> name) {
    copyName(info_.longName, sizeof(info_.longName), name);
}

void ArtNetDeviceInfoManager::resetInputStatus() {
    // For example, 0x94 becomes 0x80.
    for (auto& [key, page] : info_.pollReplies)
        for (size_t i = 0; i < ArtPollReplyMembers::kMaxPorts; ++i) page.setGoodInput(i, page.goodInput(i) & 0x8B);
}

size_t ArtNetDeviceInfoManager::createPollReplies(std::span<ArtPollReplyMembers> out) const {
    if (out.size() < info_.pollReplies.size()) return 0;
    size_t count = 0;
    for (const auto& [key, page] : info_.pollReplies) {
        ArtPollReplyMembers& reply = out[count++];
        // Fields not overwritten below, such as the port bytes, go out as the page holds them.
        reply = page;
        reply.setIpAddress(info_.networkIp);
        reply.setBindIp(info_.networkIp);
        reply.setVersInfo(info_.firmwareVersion);
        reply.setOemCode(info_.oemCode);
        reply.setEstaManufacturer(info_.estaManufacturer);
        if (key == info_.bindIndex) reply.setShortName(info_.shortName);
        reply.setLongName(info_.longName);
        reply.setMacAddress(info_.macAddress);
        reply.setAcnPriority(info_.acnPriority);
        reply.setStatus1(info_.status1);
        // dhcpEnabled alone decides bit 1: a stored status2 of 0x02 with DHCP off goes out as
        // 0x08.
        reply.setStatus2(uint8_t((info_.status2 & ~0x02) | (info_.dhcpEnabled ? 0x02 : 0x00) | 0x08));
        reply.setStatus3(info_.status3);
        reply.setDefaultResponderUid(info_.defaultResponderUid);
    }
    return count;
}
