/*
 * Keeps one link object per interface name and refreshes it from getifaddrs and the route tables
 * under /proc, or from an injected enumerator. An update first asks the watch whether the host
 * changed, then merges what it read into the kept objects, so pointers handed out earlier go on
 * naming the same interface. A change of address, mask, presence or enabled state draws a new
 * version number, by which callers and the per-thread answers of isLinkAddress notice it. Methods
 * ending in Locked expect the caller to hold mutex_.
 */
#include "net/NXX86NetworkLinkManager.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <cerrno>

#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/ProcNet.h"

namespace {

using NXLogging::LogLevel;
using NXLogging::logPlain;

// The fields are views into `line`, so they live only as long as its text. A run of blanks
// separates once: " a \tb " gives "a" and "b".
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        // After trailing blanks both positions stand at the end of the line, and no empty field is
        // added.
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// Empty lines are passed on too, but a final newline starts no further line: "a\n\nb\n" gives "a",
// "" and "b".
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        fn(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// Succeeds only if the whole text is hexadecimal digits that fit T. "0003" gives 3, while "0x3",
// "3 " and, for 32 bits, "100000000" are refused.
template <class T>
bool parseHex(std::string_view text, T& value) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Reads two digits per byte in the order written, so "fe80" with a count of 2 gives 0xfe, 0x80.
// When a later pair fails, the bytes before it have already been written.
bool parseHexBytes(std::string_view text, uint8_t* out, size_t count) {
    if (text.size() != count * 2) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!parseHex(text.substr(i * 2, 2), out[i])) return false;
    }
    return true;
}

IPv4 hostOrder(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET) return IPv4{};
    return IPv4{ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr)};
}

std::string ipv6Text(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET6) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text)) return {};
    return text;
}

bool usableAddress(const NXX86NetworkLink& link) {
    const IPv4 address = link.getIpAddress();
    return address.value != 0 && address.value != 0xFFFFFFFFu && link.getSubnetMask().value != 0;
}

// Shared by all managers of the process, so two managers never carry the same number. The
// per-thread answers below don't record which manager they came from and depend on that.
std::atomic<uint64_t> linksVersions{0};

uint64_t nextLinksVersion() { return linksVersions.fetch_add(1, std::memory_order_relaxed) + 1; }

// What isLinkAddress answered on this thread, by address.
struct LinkAddressAnswer {
    // Versions handed out start at 1, so 0 marks a slot that has not been filled.
    uint64_t version = 0;
    uint32_t address = 0;
    bool isLink = false;
};
thread_local std::array<LinkAddressAnswer, 8> linkAddressAnswers{};

// The network namespace of the calling thread (its inode), 0 when it cannot be read.
ino_t threadNetNamespace() {
    // A single thread can move to another namespace, so the thread's own entry is read rather than
    // the process's.
    struct stat info{};
    if (stat("/proc/thread-self/ns/net", &info) != 0) return 0;
    return info.st_ino;
}

// Link, address and route events of one namespace on a non-blocking route-netlink socket. Only whether
// one came matters: the update reads the whole host again.
class RouteNetlinkWatch final : public NXX86NetworkLinkManager::ChangeWatch {
public:
    ~RouteNetlinkWatch() override { closeSocket(); }

    // Answers true whenever it cannot rule out a change, since a needless read costs only time
    // while a missed one leaves stale links.
    bool changedSinceLastCall() override {
        const ino_t ns = threadNetNamespace();
        // A netlink socket stays in the namespace it was created in, so a thread in another one
        // needs a new socket. What happened before the socket opened is unknown, hence true. If
        // opening fails, fd_ stays -1 and the next call tries again, so until then each update
        // reads the host in full.
        if (fd_ < 0 || ns != namespace_) {
            reopen(ns);
            return true;
        }
        // A bounded drain: a host that changes without pause is read at each update all the same.
        constexpr int kMostReceives = 256;
        bool changed = false;
        // The messages are never parsed, so one cut off by the buffer size does no harm.
        alignas(nlmsghdr) char buffer[8192];
        for (int i = 0; i < kMostReceives; ++i) {
            const ssize_t received = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received > 0) {
                changed = true;
                continue;
            }
            // An interrupted receive uses up one of the 256 rounds, so the loop stays bounded here
            // too.
            if (received < 0 && errno == EINTR) continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
            // ENOBUFS: events were lost; anything else: the socket is of no more use.
            if (received < 0 && errno == ENOBUFS) return true;
            // With the socket closed, the next call opens a fresh one.
            closeSocket();
            return true;
        }
        // The bound was reached with events possibly still queued; the next call goes on draining
        // them.
        return true;
    }

private:
    void reopen(ino_t ns) {
        closeSocket();
        namespace_ = ns;
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return;
        }
        // Stored only once bound, so fd_ >= 0 means a socket that is subscribed to the events.
        fd_ = fd;
    }
    void closeSocket() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    ino_t namespace_ = 0;
};

}  // namespace

std::unique_ptr<NXX86NetworkLinkManager::ChangeWatch> NXX86NetworkLinkManager::makeHostChangeWatch() {
    return std::make_unique<RouteNetlinkWatch>();
}

// The enumerator is copied, not moved, because the order in which the two arguments are evaluated
// is not fixed and the second one tests it. An injected enumerator gets no watch, so
// updateNetworkLinks calls it every time.
NXX86NetworkLinkManager::NXX86NetworkLinkManager(Enumerator enumerator)
    : NXX86NetworkLinkManager(enumerator, enumerator ? nullptr : makeHostChangeWatch()) {}

NXX86NetworkLinkManager::NXX86NetworkLinkManager(Enumerator enumerator, std::unique_ptr<ChangeWatch> watch)
    : enumerator_(std::move(enumerator)), watch_(std::move(watch)) {
    // Gives this manager a version above 0 before others can reach it through the instance
    // pointer.
    noteLinksChanged();
    setInstance(this);
}

// Clears the instance pointer only if it still names this manager; a later manager's registration
// stays. The exchange overwrites its first argument on failure, hence the local copy of `this`.
NXX86NetworkLinkManager::~NXX86NetworkLinkManager() {
    NXNetworkLinkManagerInterface* self = this;
    pInstance.compare_exchange_strong(self, nullptr);
}

const std::vector<NXNetworkLinkInterface*>& NXX86NetworkLinkManager::getNetworkLinks() {
    std::lock_guard lock(mutex_);
    // The first question triggers the first read, without asking the watch or moving the time of
    // the next full read.
    if (links_.empty()) updateNetworkLinksLocked();
    return linkList_;
}

// The vector is a copy, so a later rebuild of linkList_ leaves it alone; the links it points to
// remain the manager's.
std::vector<NXNetworkLinkInterface*> NXX86NetworkLinkManager::snapshotLocked(bool enabledOnly) {
    if (links_.empty()) updateNetworkLinksLocked();
    std::vector<NXNetworkLinkInterface*> result;
    result.reserve(linkList_.size());
    for (NXNetworkLinkInterface* link : linkList_) {
        if (!link) continue;
        if (enabledOnly && !isNetworkLinkEnabledLocked(link)) continue;
        result.push_back(link);
    }
    return result;
}

std::vector<NXNetworkLinkInterface*> NXX86NetworkLinkManager::snapshotNetworkLinks() {
    std::lock_guard lock(mutex_);
    return snapshotLocked(false);
}

bool NXX86NetworkLinkManager::isLinkAddress(IPv4 address) {
    LinkAddressAnswer& answer = linkAddressAnswers[(address.value ^ (address.value >> 8)) % linkAddressAnswers.size()];
    // A matching version means nothing was reported since the answer was stored, so it is returned
    // without taking the mutex.
    if (answer.version == linksVersion_.load(std::memory_order_acquire) && answer.address == address.value)
        return answer.isLink;
    std::lock_guard lock(mutex_);
    if (links_.empty()) updateNetworkLinksLocked();
    // Searches the present links, including those switched off by name.
    const bool isLink = std::any_of(linkList_.begin(), linkList_.end(), [address](const NXNetworkLinkInterface* link) {
        return link && link->getIpAddress() == address;
    });
    // Without links every question enumerates again, as the first one did.
    if (!links_.empty()) answer = LinkAddressAnswer{linksVersion_.load(std::memory_order_relaxed), address.value, isLink};
    return isLink;
}

std::vector<NXNetworkLinkInterface*> NXX86NetworkLinkManager::snapshotEnabledNetworkLinks() {
    std::lock_guard lock(mutex_);
    return snapshotLocked(true);
}

// Returns 0 until a first link has been kept, so a caller that remembers the number sees the first
// successful read as a change.
uint64_t NXX86NetworkLinkManager::linksVersion() const {
    if (!hasLinks_.load(std::memory_order_acquire)) return 0;
    return linksVersion_.load(std::memory_order_acquire);
}

// Takes no lock, because an update gets here through the setters of a kept link while it already
// holds mutex_.
void NXX86NetworkLinkManager::noteLinksChanged() { linksVersion_.store(nextLinksVersion(), std::memory_order_release); }

// The choice is stored by interface name, so it survives the interface disappearing and coming
// back. False means the link is no named host link; true is also returned when the state was
// already as asked, but then the version stays.
bool NXX86NetworkLinkManager::setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) {
    std::lock_guard lock(mutex_);
    auto* hostLink = dynamic_cast<NXX86NetworkLink*>(link);
    if (!hostLink || hostLink->interfaceName().empty()) return false;
    const bool changed = enabled ? disabledNames_.erase(hostLink->interfaceName()) > 0
                                 : disabledNames_.insert(hostLink->interfaceName()).second;
    if (changed) noteLinksChanged();
    return true;
}

bool NXX86NetworkLinkManager::isNetworkLinkEnabled(NXNetworkLinkInterface* link) const {
    std::lock_guard lock(mutex_);
    return isNetworkLinkEnabledLocked(link);
}

bool NXX86NetworkLinkManager::isNetworkLinkEnabledLocked(NXNetworkLinkInterface* link) const {
    auto* hostLink = dynamic_cast<NXX86NetworkLink*>(link);
    // A null pointer or a link of another class cannot be disabled here and counts as enabled.
    if (!hostLink) return true;
    const std::string& name = hostLink->interfaceName();
    // Comparing the pointer limits the next rule to the manager's own object. A copy of the link
    // with the same name is judged by disabledNames_ alone.
    auto kept = links_.find(name);
    // A link that has disappeared counts as disabled.
    if (kept != links_.end() && kept->second.get() == hostLink && !presentNames_.contains(name)) return false;
    if (name.empty()) return true;
    return !disabledNames_.contains(name);
}

void NXX86NetworkLinkManager::updateNetworkLinks() {
    std::lock_guard lock(mutex_);
    if (watch_) {
        // Asked first, so that a change during the read below is reported to the next update.
        const bool changed = watch_->changedSinceLastCall();
        const auto now = NXSystemTimeInterface::current().getMonotonicTime();
        // The read is skipped only if the watch saw nothing, links are already kept and the
        // full-read time has not come. The watch is asked in every case, which also drains its
        // queue.
        if (!changed && !links_.empty() && now < nextFullRead_) return;
        // Counted from this read, whether an event or the clock caused it, so a change that raised
        // no event is still picked up by a later update.
        nextFullRead_ = now + kFullReadInterval;
    }
    updateNetworkLinksLocked();
}

// Replaces the whole set instead of adding to it, and moves the version even when the names are
// the same as before.
void NXX86NetworkLinkManager::loadDisabledInterfaceNames(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    disabledNames_.clear();
    for (const std::string& name : names) {
        if (!name.empty()) disabledNames_.insert(name);
    }
    noteLinksChanged();
}

std::vector<std::string> NXX86NetworkLinkManager::getDisabledInterfaceNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names(disabledNames_.begin(), disabledNames_.end());
    // Sorted so that the same set of names gives the same list each time.
    std::sort(names.begin(), names.end());
    return names;
}

// Merges one enumeration into the kept links. Objects are updated in place and stay in links_ when
// their interface goes away, so old pointers stay valid and a returning interface gets its former
// object back. An empty enumeration makes every present interface disappear.
void NXX86NetworkLinkManager::updateNetworkLinksLocked() {
    std::vector<NXX86NetworkLink> enumerated;
    if (enumerator_) {
        enumerated = enumerator_();
    } else {
        enumerated = enumerateInterfacesPlatformPosix();
        if (enumerated.empty()) {
            // There is no second source of interface data on this platform: the list stays empty.
            logPlain(LogLevel::warning, "Primary interface detection failed, using hwinfo fallback");
        }
    }

    std::unordered_set<std::string> currentNames;
    bool changed = false;
    for (const NXX86NetworkLink& link : enumerated) {
        // An interface that exists but has lost its address is left out of currentNames, so it is
        // treated below as having disappeared.
        if (!usableAddress(link)) continue;
        const std::string& name = link.interfaceName();
        currentNames.insert(name);
        // presentNames_ still holds the previous update's names here; it is replaced only after
        // the comparison for disappeared ones.
        const bool wasPresent = presentNames_.contains(name);

        auto kept = links_.find(name);
        if (kept == links_.end()) {
            auto added = std::make_unique<NXX86NetworkLink>(link);
            // The copy starts without a manager, so it must be set here for later address changes
            // to be reported.
            added->manager_ = this;
            links_.emplace(name, std::move(added));
        } else {
            NXX86NetworkLink& k = *kept->second;
            if (k.getMacAddress() != link.getMacAddress()) {
                logPlain(LogLevel::info, "Interface " + name + " changed MAC address from " +
                                             k.getMacAddress().toString() + " to " + link.getMacAddress().toString());
                // MAC, gateway and multicast changes don't set `changed`: neither the pointer list
                // nor the version depends on them.
                k.setMacAddress(link.getMacAddress());
            }
            if (k.getIpAddress() != link.getIpAddress()) {
                logPlain(LogLevel::info, "Interface " + name + " changed IP address from " +
                                             k.getIpAddress().toString() + " to " + link.getIpAddress().toString());
                // The setter itself moves the version through manager_. If address and mask both
                // change, the version moves three times: once in each setter and once after the
                // list is rebuilt.
                k.setIpAddress(link.getIpAddress());
                changed = true;
            }
            if (k.getSubnetMask() != link.getSubnetMask()) {
                logPlain(LogLevel::info, "Interface " + name + " changed subnet mask from " +
                                             k.getSubnetMask().toString() + " to " + link.getSubnetMask().toString());
                k.setSubnetMask(link.getSubnetMask());
                changed = true;
            }
            if (k.getIpv4Gateway() != link.getIpv4Gateway()) {
                logPlain(LogLevel::info, "Interface " + name + " changed IPv4 gateway from " +
                                             k.getIpv4Gateway().toString() + " to " + link.getIpv4Gateway().toString());
                k.setIpv4Gateway(link.getIpv4Gateway());
            }
            k.setMulticastSupported(link.supportsMulticast());
        }
        // True for a link just created and for a kept one whose interface has returned.
        if (!wasPresent) {
            changed = true;
            logPlain(LogLevel::info, "New interface " + name + " " + link.getDescription() + " IP " +
                                         link.getIpAddress().toString() + " Subnet " +
                                         link.getSubnetMask().toString() + " Mac " + link.getMacAddress().toString());
        }
    }
    // Sorted so that the log lists disappeared interfaces in a stable order.
    std::vector<std::string> gone;
    for (const std::string& name : presentNames_) {
        if (!currentNames.contains(name)) gone.push_back(name);
    }
    std::sort(gone.begin(), gone.end());
    for (const std::string& name : gone) {
        changed = true;
        logPlain(LogLevel::info, "Interface " + name + " disappeared");
    }
    // Must come before the rebuild, which picks its links by presentNames_.
    presentNames_ = std::move(currentNames);
    if (changed) {
        rebuildPointerListLocked();
        // Comes after the rebuild. When an interface only appeared or vanished, no setter has
        // moved the version, and without this step isLinkAddress would go on answering from the
        // old list.
        noteLinksChanged();
    }
    // Stored after the version and with release order, so a thread that sees true in linksVersion
    // also sees the version set above.
    hasLinks_.store(!links_.empty(), std::memory_order_release);
}

void NXX86NetworkLinkManager::rebuildPointerListLocked() {
    linkList_.clear();
    for (auto& [name, link] : links_) {
        if (presentNames_.contains(name)) linkList_.push_back(link.get());
    }
}

// getifaddrs lists an interface once per address and family, so entries are gathered by name first
// and become one link each.
std::vector<NXX86NetworkLink> NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};

    std::map<std::string, NXX86NetworkLink> found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Some interfaces are listed without an address, and the family is read through this
        // pointer below.
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        const std::string name = entry->ifa_name;
        // The first `name` is the key, the second the constructor argument; an existing link is
        // left as it is.
        auto [it, inserted] = found.try_emplace(name, name);
        NXX86NetworkLink& link = it->second;
        // 0 means not yet resolved. if_nametoindex also returns 0 on failure, so the interface's
        // next entry tries again.
        if (link.getInterfaceIndex() == 0) link.setInterfaceIndex(if_nametoindex(name.c_str()));

        switch (entry->ifa_addr->sa_family) {
        case AF_INET:
            // With several IPv4 addresses on one interface the last entry wins. Address and mask
            // are set together, so they come from the same entry.
            link.setIpAddress(hostOrder(entry->ifa_addr));
            // An entry without a netmask leaves the mask 0, so the link is not present.
            link.setSubnetMask(hostOrder(entry->ifa_netmask));
            break;
        case AF_INET6:
            link.setIpv6Address(ipv6Text(entry->ifa_addr));
            link.setIpv6SubnetMask(ipv6Text(entry->ifa_netmask));
            break;
        case AF_PACKET: {
            const auto* hardware = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (hardware->sll_halen > 0) {
                std::array<uint8_t, 6> bytes{};
                // Longer hardware addresses are cut to six bytes and shorter ones are padded with
                // zeros: a length of 20 gives min(20, min(6, 8)) = 6.
                const size_t count = std::min<size_t>(hardware->sll_halen, std::min<size_t>(6, sizeof hardware->sll_addr));
                std::copy_n(hardware->sll_addr, count, bytes.begin());
                link.setMacAddress(MacAddress(bytes));
            }
            break;
        }
        default:
            break;
        }
    }
    // Names and addresses have been copied into the links by now, so nothing points into the list
    // any more.
    freeifaddrs(list);

    const auto gateways = getDefaultGateways();
    std::vector<NXX86NetworkLink> result;
    result.reserve(found.size());
    for (auto& [name, link] : found) {
        auto gateway = gateways.find(name);
        if (gateway != gateways.end()) {
            // An interface with only an IPv6 gateway has an entry with empty IPv4 text; its
            // gateway then stays 0.
            if (!gateway->second.ipv4.empty()) {
                if (auto address = IPv4::tryParse(gateway->second.ipv4)) link.setIpv4Gateway(*address);
            }
            link.setIpv6Gateway(gateway->second.ipv6);
        }
        result.push_back(std::move(link));
    }
    // Index order replaces the map's name order. Being stable, the sort leaves links with equal
    // indices, such as unresolved ones at 0, in name order.
    std::stable_sort(result.begin(), result.end(), [](const NXX86NetworkLink& a, const NXX86NetworkLink& b) {
        return a.getInterfaceIndex() < b.getInterfaceIndex();
    });
    return result;
}

// Joins both tables by interface name. An interface found in only one of them leaves the other
// text empty.
std::unordered_map<std::string, NXX86NetworkLinkManager::GatewayInfo> NXX86NetworkLinkManager::getDefaultGateways() {
    std::unordered_map<std::string, GatewayInfo> result;
    for (auto& [name, gateway] : parseIpv4DefaultGateways(readProcNetFile("route"))) result[name].ipv4 = gateway;
    for (auto& [name, gateway] : parseIpv6DefaultGateways(readProcNetFile("ipv6_route"))) result[name].ipv6 = gateway;
    return result;
}

std::unordered_map<std::string, std::string> NXX86NetworkLinkManager::parseIpv4DefaultGateways(std::string_view routeTable) {
    // Iface Destination Gateway Flags ...: addresses are the kernel's 32-bit network-order values printed
    // as host numbers in hexadecimal, so the parsed number is the in_addr as stored.
    std::unordered_map<std::string, std::string> result;
    bool header = true;
    forEachLine(routeTable, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        const auto fields = splitFields(line);
        if (fields.size() < 4) return;
        uint32_t destination = 0, gateway = 0, flags = 0;
        if (!parseHex(fields[1], destination) || !parseHex(fields[2], gateway) || !parseHex(fields[3], flags)) return;
        // Keeps routes to destination 0 that go through a gateway. With flags 0003 the gateway bit
        // is set, and on a little-endian host gateway 0101A8C0 is stored as the bytes C0 A8 01 01,
        // which is 192.168.1.1.
        if (destination != 0 || !(flags & RTF_GATEWAY)) return;
        in_addr address{};
        address.s_addr = gateway;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address, text, sizeof text) || text[0] == '\0') return;
        // If an interface has several default routes, the last line wins, whatever its metric.
        result[std::string(fields[0])] = text;
    });
    return result;
}

std::unordered_map<std::string, std::string> NXX86NetworkLinkManager::parseIpv6DefaultGateways(std::string_view routeTable) {
    // destination, prefix, source, prefix, next hop, metric, references, use, flags, interface.
    std::unordered_map<std::string, std::string> result;
    // This table has no heading, so its first line is parsed like the others.
    forEachLine(routeTable, [&](std::string_view line) {
        const auto fields = splitFields(line);
        if (fields.size() < 10) return;
        in6_addr destination{}, nextHop{};
        uint32_t flags = 0;
        // IPv6 addresses are printed byte by byte in network order, 32 digits without colons, so
        // they need no byte swapping. A line with any unreadable field is skipped as a whole.
        if (!parseHexBytes(fields[0], destination.s6_addr, 16) || !parseHexBytes(fields[4], nextHop.s6_addr, 16) ||
            !parseHex(fields[8], flags))
            return;
        if (!(flags & RTF_GATEWAY)) return;
        // Any non-zero byte in the destination means a route to a particular network, not the
        // default one.
        if (std::any_of(std::begin(destination.s6_addr), std::end(destination.s6_addr), [](uint8_t b) { return b != 0; }))
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, &nextHop, text, sizeof text) || text[0] == '\0') return;
        result[std::string(fields[9])] = text;
    });
    return result;
}
