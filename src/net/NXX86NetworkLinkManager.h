#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXX86NetworkLink.h"

// The host's link manager: enumerates the interfaces (getifaddrs, with AF_PACKET entries for MAC
// addresses and /proc/net/route and /proc/net/ipv6_route for default gateways), keeps one long-lived link
// object per interface name, publishes the links that carry a usable IPv4 address (in byte-wise name
// order), logs every change it sees and keeps the set of interface names the user has disabled.
//
// Link objects are never removed while the manager lives, so pointers handed out stay valid until it is
// destroyed; whoever holds them (sockets, protocol managers) must be gone by then.
//
// Threads: one mutex guards the link table, the present names, the published list and the disabled
// names; every public operation takes it for its whole length and calls nothing but the logger under it.
// The tick thread updates (at most once per second); REST request threads enable, disable and read the
// disabled names; interface-aware sockets take snapshots from whichever thread refreshes them.
//
// An update reads the host again only when its change watch reports something (for the host: a
// route-netlink event of a link, an address or a route of the calling thread's namespace) or the last
// full read is kFullReadInterval old; an idle host costs one non-blocking receive per update.
class NXX86NetworkLinkManager : public NXNetworkLinkManagerInterface, public NXNetworkLinkPersistenceInterface {
public:
    using Enumerator = std::function<std::vector<NXX86NetworkLink>()>;

    // What tells an update whether the links may have changed since the last one asked.
    class ChangeWatch {
    public:
        virtual ~ChangeWatch() = default;
        // True when something may have changed since the previous call, and whenever the watch cannot
        // tell (its first call, a lost event, a socket it could not open).
        virtual bool changedSinceLastCall() = 0;
    };
    // The host's watch: a route-netlink socket subscribed to link, IPv4/IPv6 address and route events of
    // the calling thread's namespace, opened at its first call and again when a call comes from another
    // namespace.
    static std::unique_ptr<ChangeWatch> makeHostChangeWatch();
    // The longest a watched manager goes without a full read: the fallback for a change no event told.
    static constexpr std::chrono::microseconds kFullReadInterval = std::chrono::seconds(30);

    struct GatewayInfo {
        std::string ipv4;
        std::string ipv6;
    };

    // Registers itself (setInstance). With an enumerator, its links are used as returned (tests, simulated
    // hosts; every update reads them again); without one the host is enumerated, watched by
    // makeHostChangeWatch. Nothing is enumerated yet.
    explicit NXX86NetworkLinkManager(Enumerator enumerator = {});
    // Updates read the enumerator only when `watch` reports a change or kFullReadInterval has passed
    // (monotonic time of the process time source); a null watch reads on every update.
    NXX86NetworkLinkManager(Enumerator enumerator, std::unique_ptr<ChangeWatch> watch);
    ~NXX86NetworkLinkManager() override;
    NXX86NetworkLinkManager(const NXX86NetworkLinkManager&) = delete;
    NXX86NetworkLinkManager& operator=(const NXX86NetworkLinkManager&) = delete;

    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override;
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override;
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override;
    // False (and no change) for a null link, a link of another class or one without a name. The change
    // reaches sockets at their next binding refresh.
    bool setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) override;
    bool isNetworkLinkEnabled(NXNetworkLinkInterface* link) const override;
    void updateNetworkLinks() override;
    // Without copying the list: the receive threads ask once per DMX packet. Each thread keeps the
    // answers for a few addresses until the links change (linksVersion).
    bool isLinkAddress(IPv4 address) override;
    // Set anew by every change of the published links, of a link's address or mask and of the disabled
    // names; an update that finds the host as it was keeps it. 0 until a link has been found: until then
    // every snapshot enumerates the host again.
    uint64_t linksVersion() const override;

    // Replaces the disabled set with the non-empty names given.
    void loadDisabledInterfaceNames(const std::vector<std::string>& names) override;
    // Sorted byte-wise.
    std::vector<std::string> getDisabledInterfaceNames() const override;

    // The host's interfaces as getifaddrs lists them (down and loopback interfaces included), with
    // gateways, sorted by interface index. Empty when getifaddrs fails. Runs in the calling thread's
    // network namespace.
    static std::vector<NXX86NetworkLink> enumerateInterfacesPlatformPosix();
    // Default gateways per interface name, from the routing tables of the calling thread's namespace.
    static std::unordered_map<std::string, GatewayInfo> getDefaultGateways();
    // The default routes of a /proc/net/route text: interface name -> gateway in dotted decimal.
    static std::unordered_map<std::string, std::string> parseIpv4DefaultGateways(std::string_view routeTable);
    // The default routes of a /proc/net/ipv6_route text: interface name -> gateway in IPv6 text form.
    static std::unordered_map<std::string, std::string> parseIpv6DefaultGateways(std::string_view routeTable);

private:
    void updateNetworkLinksLocked();
    void rebuildPointerListLocked();
    bool isNetworkLinkEnabledLocked(NXNetworkLinkInterface* link) const;
    std::vector<NXNetworkLinkInterface*> snapshotLocked(bool enabledOnly);

    // Every link ever present, by name; std::map keeps the byte-wise order the published list uses.
    std::map<std::string, std::unique_ptr<NXX86NetworkLink>> links_;
    std::unordered_set<std::string> presentNames_;
    std::vector<NXNetworkLinkInterface*> linkList_;
    std::unordered_set<std::string> disabledNames_;
    // Guards the link tables (present, listed, disabled names, the next full read); only the logger is
    // called under it. Link objects read their own addresses without it.
    mutable std::mutex mutex_;
    Enumerator enumerator_;
    std::unique_ptr<ChangeWatch> watch_;
    std::chrono::microseconds nextFullRead_{0};
    friend class NXX86NetworkLink;
    // Sets linksVersion_ anew; from the links kept here too (their address or mask changed), with or
    // without the mutex.
    void noteLinksChanged();

    // Unique across managers, never 0; see linksVersion(). The answers of isLinkAddress that a thread
    // keeps hold while it stays the same.
    std::atomic<uint64_t> linksVersion_{0};
    // Whether links_ holds a link (it never shrinks). Written under the mutex.
    std::atomic<bool> hasLinks_{false};
};
