#include "artnet/ArtNetDeviceInfo.h"

#include <algorithm>
#include <cstring>

#include "devicemodel/OwnArtNetIdentity.h"
#include "dmx/UniverseAddress.h"
#include "dmx/UniverseManager.h"

namespace {

// User bytes (224-225) of every reply this system builds.
constexpr uint8_t kUserHi = 0x12;
constexpr uint8_t kUserLo = 0x67;

}  // namespace

// --- ArtNetPort

ArtNetPort ArtNetPort::makeOutput(ArtNetPortAddress address) {
    ArtNetPort port;
    port.portState = PortState::Output;
    port.portType = 0x80;  // can output, DMX512
    port.baseAddress = address & 0x7FF0;
    port.addressOut = address & 0x000F;
    return port;
}

ArtNetPort ArtNetPort::makeInput(ArtNetPortAddress address) {
    ArtNetPort port;
    port.portState = PortState::Input;
    port.portType = 0x40;  // can input, DMX512
    port.baseAddress = address & 0x7FF0;
    port.addressIn = address & 0x000F;
    return port;
}

void ArtNetPort::setAddressOut(ArtNetPortAddress address) {
    if (UniverseManager* manager = UniverseManager::instance()) {
        const UniverseAddress from(uint32_t(uint16_t(addressOut | baseAddress)) << 16 | UniverseAddress::kKindArtNet);
        const UniverseAddress to(uint32_t(uint16_t(baseAddress | address)) << 16 | UniverseAddress::kKindArtNet);
        manager->changeInputUniverse(from, to);
    }
    addressOut = ArtNetPortAddress((addressOut & 0xFFF0) | (address & 0x000F));
}

// --- pages

void writePortToPage(ArtPollReplyMembers& page, size_t i, const ArtNetPort& port) {
    page.setPortType(i, port.portType);
    page.setGoodInput(i, port.goodInput);
    page.setGoodOutputA(i, port.goodOutputA);
    page.setGoodOutputB(i, port.goodOutputB);
    page.setSwIn(i, uint8_t(port.addressIn & 0x0F));
    page.setSwOut(i, uint8_t(port.addressOut & 0x0F));
}

ArtPollReplyMembers::ArtPollReplyMembers(const ArtNetDeviceInfo& info, uint8_t bindIndex,
                                         const std::array<ArtNetPort, 4>& ports)
    : ArtPollReplyMembers() {
    setIpAddress(info.networkIp);
    setBindIp(info.networkIp);
    setVersInfo(info.firmwareVersion);
    setNetSwitch(uint8_t((info.universeBase >> 8) & 0x7F));
    setSubSwitch(uint8_t((info.universeBase >> 4) & 0x0F));
    setOemCode(info.oemCode);
    setStatus1(info.status1);
    setEstaManufacturer(info.estaManufacturer);
    setShortName(info.shortName);
    setLongName(info.longName);
    uint16_t used = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].portState != PortState::None) ++used;
        writePortToPage(*this, i, ports[i]);
    }
    setNumPorts(used);
    setAcnPriority(info.acnPriority);
    setStyle(info.style);
    setMacAddress(info.macAddress);
    setBindIndex(bindIndex);
    setStatus2(info.status2);
    setStatus3(info.status3);
    setDefaultResponderUid(info.defaultResponderUid);
    bytes[224] = kUserHi;
    bytes[225] = kUserLo;
    setRefreshRate(info.refreshRate);
}

// --- ArtNetDeviceInfo

ArtNetDeviceInfo ArtNetDeviceInfo::makeLocal() {
    ArtNetDeviceInfo info;
    info.estaManufacturer = OwnIdentity::kEstaManufacturerId;
    info.oemCode = OwnIdentity::kArtNetOemCode;
    info.bindIndex = 1;
    info.status1 = uint8_t((uint8_t(IndicatorState::Normal) << 6) | 0x02);  // indicator normal, RDM capable
    info.status2 = 0x08;                                                     // 15-bit Port-Address
    return info;
}

std::string ArtNetDeviceInfo::displayName() const { return longNameText(); }

util::HardwareIdentity ArtNetDeviceInfo::hardwareIdentity() const {
    util::HardwareIdentity identity;
    identity.mac = macAddress;
    identity.estaManufacturer = estaManufacturer;
    identity.oemCode = oemCode;
    return identity;
}

ArtPollReplyMembers* ArtNetDeviceInfo::findPage(uint8_t key) {
    auto* entry = pollReplies.findEntry(key);
    return entry ? &entry->second : nullptr;
}

const ArtPollReplyMembers* ArtNetDeviceInfo::findPage(uint8_t key) const {
    const auto* entry = pollReplies.findEntry(key);
    return entry ? &entry->second : nullptr;
}

bool ArtNetDeviceInfo::addPort(const ArtNetPort& port, uint8_t key) {
    ArtPollReplyMembers* page = findPage(key);
    if (!page) {
        ArtPollReplyMembers fresh(*this, key, std::array<ArtNetPort, 4>{});
        fresh.setNetSwitch(uint8_t((port.baseAddress >> 8) & 0x7F));
        fresh.setSubSwitch(uint8_t((port.baseAddress >> 4) & 0x0F));
        pollReplies.insert(key, fresh);
        page = findPage(key);
    }
    if (page->isPortInUse(0)) return false;
    writePortToPage(*page, 0, port);
    page->setNumPorts(1);
    return true;
}

bool ArtNetDeviceInfo::setPortAddress(uint8_t key, uint8_t port, bool output, ArtNetPortAddress address) {
    ArtPollReplyMembers* page = findPage(key);
    if (!page || port >= page->portCount()) return false;
    page->setNetSwitch(uint8_t((address >> 8) & 0x7F));
    page->setSubSwitch(uint8_t((address >> 4) & 0x0F));
    if (output)
        page->setSwOut(port, uint8_t(address & 0x0F));
    else
        page->setSwIn(port, uint8_t(address & 0x0F));
    return true;
}

size_t ArtNetDeviceInfo::getAllPorts(std::span<ArtNetPort> out) const {
    size_t written = 0;
    for (const auto& [key, page] : pollReplies) {
        for (size_t i = 0; i < page.portCount(); ++i) {
            if (written >= out.size()) return written;
            ArtNetPort& port = out[written++];
            const uint8_t type = page.portType(i);
            port.portState = (type & 0x80) ? PortState::Output : (type & 0x40) ? PortState::Input : PortState::None;
            port.addressIn = page.swIn(i) & 0x0F;
            port.addressOut = page.swOut(i) & 0x0F;
            port.portType = type;
            port.goodInput = page.goodInput(i);
            port.goodOutputA = page.goodOutputA(i);
            port.goodOutputB = page.goodOutputB(i);
            port.baseAddress = page.baseAddress();
        }
    }
    return written;
}

std::optional<std::pair<uint8_t, uint8_t>> ArtNetDeviceInfo::resolvePortLocation(size_t index) const {
    size_t first = 0;
    for (const auto& [key, page] : pollReplies) {
        const size_t count = page.portCount();
        if (index < first + count) return std::make_pair(uint8_t(index - first), key);
        first += count;
    }
    return std::nullopt;
}

void ArtNetDeviceInfo::processPollReply(const ArtPollReplyMembers& reply) {
    const uint8_t key = reply.bindIndex();
    if (key < bindIndex) bindIndex = key;
    pollReplies.erase(key);
    pollReplies.insert(key, reply);

    const bool describesNode = key == 0 || key == 1 ||
                               (!pollReplies.contains(0) && !pollReplies.contains(1) && key == bindIndex);
    if (!describesNode) return;

    std::memcpy(shortName, reply.shortNameField(), sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = 0;
    std::memcpy(longName, reply.longNameField(), sizeof(longName) - 1);
    longName[sizeof(longName) - 1] = 0;
    status1 = reply.status1();
    status2 = reply.status2();
    status3 = reply.status3();
    acnPriority = reply.acnPriority();
    universeBase = ArtNetPortAddress(((reply.netSwitch() & 0x7F) << 8) | ((reply.subSwitch() & 0x0F) << 4) |
                                     (universeBase & 0x000F));
    estaManufacturer = reply.estaManufacturer();
    oemCode = reply.oemCode();
    firmwareVersion = reply.versInfo();
    style = reply.style();
    refreshRate = reply.refreshRate();
    defaultResponderUid = reply.defaultResponderUid();
    networkIp = reply.ipAddress();
    macAddress = reply.macAddress();
}
