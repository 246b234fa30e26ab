/*
 * Tests that InterfaceAwareUdpSocket keeps one binding per enabled host link, or a wildcard
 * binding when there is none, and that NXSocketManager manages such sockets by port. FakeFactory
 * hands out FakeSocket objects that touch no network and write what is asked of them into a shared
 * Journal, whose entries and order the tests check. A typical test changes the host with setHost,
 * calls refreshBindings to make the socket react, and calls waitForDroppedBindings before it
 * counts closes, because those happen on another thread. Time is a manual clock, so retry and poll
 * intervals pass only when a test advances it. The replay tests use the real pcap factories
 * instead of the fakes.
 */
#include "net/InterfaceAwareUdpSocket.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "PcapTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/PcapCapturingUdpSocket.h"
#include "net/PcapReplaySocket.h"
#include "support/Eventually.h"

namespace {

using nettest::kMask24;
using nettest::kPort;
using namespace std::chrono_literals;
using nettest::countContaining;

// What happened to the fake sockets, in order: "open <link>", "close <link>", "send <link>", ...
struct Journal {
    // Guards events, since bindings may be closed on another thread while the test thread reads
    // the journal.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    size_t count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; }));
    }
    // Returns a copy, so iterators a test takes into it stay valid while other threads go on
    // adding entries.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A null link stands for the wildcard binding, in the journal as well as in boundLinks().
std::string linkName(NXNetworkLinkInterface* link) { return link ? link->getInterfaceName() : "wildcard"; }

class FakeSocket : public NXUdpSocket {
public:
    // An empty failOpen lets every open succeed. The function is stored per socket, so a later
    // change of the factory's failOpen reaches only sockets created after it; a test that wants to
    // switch existing sockets captures a flag by reference.
    FakeSocket(Journal& journal, std::function<bool(NXNetworkLinkInterface*)> failOpen)
        : journal_(journal), failOpen_(std::move(failOpen)) {}
    // Reads the name through link_, so a link that was opened on must still exist when the socket
    // is destroyed.
    ~FakeSocket() override { journal_.add("destroy " + linkName(link_)); }

    void open(uint16_t port) override { open(port, nullptr); }
    void open(uint16_t port, NXNetworkLinkInterface* link) override {
        // Set before the failure check, so that a socket whose open threw still writes its
        // "destroy" entry under the right link name.
        link_ = link;
        port_ = port;
        // A failed open leaves open_ false, so a later close() of this socket adds no "close"
        // entry.
        if (failOpen_ && failOpen_(link)) {
            journal_.add("fail " + linkName(link));
            throw std::runtime_error("Address already in use");
        }
        journal_.add("open " + linkName(link));
        open_ = true;
    }
    void close() override {
        // One "close" entry per successful open: a second close(), or one from a destructor, stays
        // silent. The exact close counts in the tests depend on this.
        if (open_) journal_.add("close " + linkName(link_));
        open_ = false;
    }
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface* link) override {
        // Logs the link passed as argument, not link_, so the entry shows what the socket under
        // test handed down.
        journal_.add("send " + linkName(link));
        return sendResult;
    }
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override {
        journal_.add("join " + group.toString() + " " + linkName(link));
    }
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override {
        journal_.add("leave " + group.toString() + " " + linkName(link));
    }
    // This and refreshPortConflict() return the same live flag. The fake does not remember the
    // state at open; a test flips conflict to play the other process coming or going.
    bool hadPortConflictAtOpen() const override { return conflict; }
    bool refreshPortConflict() override { return conflict; }
    void setReceiveCoalescing(std::chrono::microseconds window) override {
        // Uses link_, which is null until open(). A 2 ms window set before the open therefore
        // reads "coalesce 2000 wildcard", and one set afterwards "coalesce 2000 eth0".
        journal_.add("coalesce " + std::to_string(window.count()) + " " + linkName(link_));
    }
    void registerCallback(const ReceiveCallback& callback) override {
        std::lock_guard lock(callbackMutex_);
        callback_ = callback;
    }
    // Delivers a datagram as a receive thread would.
    void deliver(IPv4 destination, bool known) {
        ReceiveCallback callback;
        {
            // The callback is copied under the lock but called outside it, so it may register
            // another callback without locking callbackMutex_ twice. It also means that the fake
            // itself gives no barrier: a copy taken earlier can still run after registerCallback()
            // returned. The waiting the barrier tests look for has to come from
            // InterfaceAwareUdpSocket.
            std::lock_guard lock(callbackMutex_);
            callback = callback_;
        }
        ConnectionInfo info;
        info.sourceIp = IPv4::fromOctets(10, 9, 9, 9);
        info.destinationIp = destination;
        info.hasDestinationIp = known;
        info.localPort = port_;
        // The binding's own link. The socket under test may replace it before it forwards the
        // datagram.
        info.link = link_;
        const uint8_t data[] = {1};
        // With no callback registered the datagram is dropped.
        if (callback) callback(info, data);
    }

    bool sendResult = true;
    std::atomic<bool> conflict{false};
    NXNetworkLinkInterface* link_ = nullptr;

private:
    Journal& journal_;
    std::function<bool(NXNetworkLinkInterface*)> failOpen_;
    bool open_ = false;
    uint16_t port_ = 0;
    std::mutex callbackMutex_;
};

// Owns the sockets it creates until takeSocket() hands them over. The public fields set how
// sockets created from then on behave.
class FakeFactory : public UdpSocketFactory {
public:
    explicit FakeFactory(Journal& journal) : journal_(journal) {}
    bool canCreateSocket() override { return canCreate; }
    NXUdpSocket& createSocket() override {
        ++created;
        sockets_.push_back(std::make_unique<FakeSocket>(journal_, failOpen));
        all.push_back(sockets_.back().get());
        // Copied at creation; changing conflictOnNewSockets later leaves existing sockets as they
        // are.
        sockets_.back()->conflict = conflictOnNewSockets;
        return *sockets_.back();
    }
    // Passes ownership to the caller, who then decides when the socket dies. An unknown pointer,
    // or handOver being false, gives an empty result and the factory keeps what it has. The raw
    // pointer stays in the list of all sockets even after the handover.
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override {
        if (!handOver) return {};
        auto it = std::find_if(sockets_.begin(), sockets_.end(), [&](const auto& s) { return s.get() == socket; });
        if (it == sockets_.end()) return {};
        std::unique_ptr<NXUdpSocket> taken = std::move(*it);
        sockets_.erase(it);
        return taken;
    }
    // Searches from the newest socket back, so a link that was bound twice yields its latest
    // socket. Each entry passed on the way is dereferenced, so sockets newer than the wanted one
    // must be alive too. A socket that was not opened yet has a null link and matches "wildcard".
    // Returns null if nothing matches.
    FakeSocket* socketFor(const std::string& name) {
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (linkName((*it)->link_) == name) return *it;
        return nullptr;
    }

    bool canCreate = true;
    bool handOver = true;
    bool conflictOnNewSockets = false;
    int created = 0;
    std::function<bool(NXNetworkLinkInterface*)> failOpen;
    std::vector<FakeSocket*> all;  // every socket ever made (may dangle once destroyed: look up only live ones)

private:
    Journal& journal_;
    std::vector<std::unique_ptr<FakeSocket>> sockets_;
};

NXX86NetworkLink makeLink(const std::string& name, IPv4 address) {
    NXX86NetworkLink link(name);
    link.setIpAddress(address);
    link.setSubnetMask(kMask24);
    return link;
}

// The host's link manager, counting the walks of its enabled links.
class CountingLinkManager : public NXX86NetworkLinkManager {
public:
    using NXX86NetworkLinkManager::NXX86NetworkLinkManager;
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override {
        ++enabledSnapshots;
        return NXX86NetworkLinkManager::snapshotEnabledNetworkLinks();
    }
    // Lets LinkChanges prove that idle refreshes leave the links alone: the count must stand still
    // while nothing changes and grow by exactly one after a change.
    std::atomic<int> enabledSnapshots{0};
};

// Member order matters: factory keeps a reference to journal, and manager's callback reads
// hostLinks, so both are constructed before their users. The callback returns a copy of hostLinks
// whenever the manager asks for the host's links.
class InterfaceAwareTest : public ::testing::Test {
protected:
    InterfaceAwareTest() : factory(journal), manager([this] { return hostLinks; }) {}
    // The tests move time with clock.advance(), which has an effect only if this clock is the
    // instance the rest of the program reads. If it is not, the test stops here.
    void SetUp() override { ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock); }

    // Searches the full list and not just the enabled links, because the "enabled" case has to
    // find eth0 while it is disabled. Returns null for an unknown name, which most callers would
    // then take for the wildcard.
    NXNetworkLinkInterface* link(const std::string& name) {
        for (auto* l : manager.snapshotNetworkLinks())
            if (l->getInterfaceName() == name) return l;
        return nullptr;
    }
    // Stores the list first, since updateNetworkLinks() reads it back through the callback given
    // to manager. Bindings do not follow until the socket's refreshBindings() is called.
    void setHost(std::vector<NXX86NetworkLink> links) {
        hostLinks = std::move(links);
        manager.updateNetworkLinks();
    }

    // Gives the bindings by name in their own order, so expected results can be written down in a
    // table before any link object exists.
    std::vector<std::string> boundNames(const InterfaceAwareUdpSocket& socket) {
        std::vector<std::string> names;
        for (NXNetworkLinkInterface* l : socket.boundLinks()) names.push_back(linkName(l));
        return names;
    }

    NXManualSystemTime clock{0, 1'000'000'000};
    Journal journal;
    FakeFactory factory;
    std::vector<NXX86NetworkLink> hostLinks;
    CountingLinkManager manager;
};

// The steps build on each other: every one starts from the bindings the previous one left, and the
// journal counts add up from the start of the test.
TEST_F(InterfaceAwareTest, FollowsTheLinkList) {
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    EXPECT_EQ(socket.boundLinks(), (std::vector<NXNetworkLinkInterface*>{nullptr}));

    // A link comes up: its binding is opened before the wildcard binding is closed.
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    socket.refreshBindings();
    // Dropped bindings are closed on another thread. Without this wait the "close wildcard" entry
    // might not be in the journal yet.
    socket.waitForDroppedBindings();
    EXPECT_EQ(socket.boundLinks(), (std::vector<NXNetworkLinkInterface*>{link("eth0")}));
    auto events = journal.all();
    auto opened = std::find(events.begin(), events.end(), "open eth0");
    auto closed = std::find(events.begin(), events.end(), "close wildcard");
    // Both entries must exist before their positions are compared, as an end iterator would say
    // nothing about the order.
    ASSERT_NE(opened, events.end());
    ASSERT_NE(closed, events.end());
    EXPECT_LT(opened, closed);

    // Nothing changed: no socket is made.
    const int created = factory.created;
    socket.refreshBindings();
    socket.refreshBindings();
    EXPECT_EQ(factory.created, created);

    // A second link: eth0 keeps its socket.
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    socket.refreshBindings();
    socket.waitForDroppedBindings();
    // Exactly one more socket, for eth1. Rebinding everything would have made two and closed eth0.
    EXPECT_EQ(factory.created, created + 1);
    EXPECT_EQ(journal.count("close eth0"), 0u);

    // eth0 changes its address: new binding, old one closed.
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 11)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    socket.refreshBindings();
    socket.waitForDroppedBindings();
    EXPECT_EQ(journal.count("open eth0"), 2u);
    EXPECT_EQ(journal.count("close eth0"), 1u);

    // eth1 disabled, then eth0 disappears.
    manager.setNetworkLinkEnabled(link("eth1"), false);
    socket.refreshBindings();
    socket.waitForDroppedBindings();
    EXPECT_EQ(journal.count("close eth1"), 1u);
    // eth1 is still in the host's list but stays disabled across the update, so without eth0 no
    // enabled link remains and the wildcard comes back.
    setHost({makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    socket.refreshBindings();
    socket.waitForDroppedBindings();
    // The first close came from the address change, the second from eth0 disappearing.
    EXPECT_EQ(journal.count("close eth0"), 2u);
    EXPECT_EQ(socket.boundLinks(), (std::vector<NXNetworkLinkInterface*>{nullptr}));  // back to the wildcard
}

// One kind of change of the host links, and the bindings it leads to.
class LinkChanges;
struct LinkChangeCase {
    const char* name;
    std::function<void(LinkChanges&)> before;  // before the socket opens; may be empty
    std::function<void(LinkChanges&)> change;
    std::vector<std::string> boundAfter;
    // Sockets created by the refresh after the change, not the number of bindings. With eth0 and
    // eth1 bound, a new address on one gives 1 because the other keeps its socket, and disabling
    // one gives 0.
    int newSockets;
};

// GoogleTest finds this by argument type and prints the case name; otherwise a failure would show
// the raw bytes of the struct.
void PrintTo(const LinkChangeCase& c, std::ostream* os) { *os << c.name; }

// The using declarations make protected fixture members public, so that the lambdas in the case
// table, which are not members of the class, can call them.
class LinkChanges : public InterfaceAwareTest, public ::testing::WithParamInterface<LinkChangeCase> {
public:
    using InterfaceAwareTest::link;
    using InterfaceAwareTest::manager;
    using InterfaceAwareTest::setHost;
};

// The starting links of every case. Passing the same constant again in a change, as "linkGone"
// does with kEth1, presents that link unaltered, so its socket is expected to stay.
const NXX86NetworkLink kEth0 = makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10));
const NXX86NetworkLink kEth1 = makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5));

TEST_P(LinkChanges, StableLinksAreNotWalkedAndEachChangeRebindsAtTheNextRefresh) {
    const LinkChangeCase& c = GetParam();
    setHost({kEth0, kEth1});
    // Runs before the open, so that "enabled" starts with eth0 unbound and turning it on counts as
    // a change.
    if (c.before) c.before(*this);
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    socket.subscribeMulticast(IPv4::fromOctets(239, 255, 0, 1), nullptr);

    // Ticks, sends, polls and link updates that find the host as it was: the links are not walked.
    const int walked = manager.enabledSnapshots;
    const uint8_t data[] = {1};
    for (int pass = 0; pass < 3; ++pass) {
        // Reads the host's list again and finds it the same; an update alone must not make the
        // next refresh walk the links.
        manager.updateNetworkLinks();
        socket.refreshBindings();
        socket.sendPacket(IPv4::fromOctets(10, 0, 0, 255), kPort, data, nullptr);
        socket.refreshPortConflict();
        clock.advance(4s);  // past the port-conflict poll interval
    }
    // A later subscription has to work on the existing bindings, again without a walk.
    socket.subscribeMulticast(IPv4::fromOctets(239, 255, 0, 2), nullptr);
    EXPECT_EQ(manager.enabledSnapshots, walked);
    const int created = factory.created;

    // Only the host changes here. The walk and the rebinding belong to the refresh that follows,
    // which is why the count is taken after it.
    c.change(*this);
    socket.refreshBindings();
    socket.waitForDroppedBindings();
    EXPECT_EQ(boundNames(socket), c.boundAfter);
    EXPECT_EQ(factory.created, created + c.newSockets);
    // One walk for one change, also when the bindings turn out the same, as in the "mask" case.
    EXPECT_EQ(manager.enabledSnapshots, walked + 1);

    // Stable again.
    socket.refreshBindings();
    socket.refreshBindings();
    EXPECT_EQ(manager.enabledSnapshots, walked + 1);
}

// Takes the link by value, so kEth0 itself keeps its mask for the other cases.
NXX86NetworkLink withMask(NXX86NetworkLink link, IPv4 mask) {
    link.setSubnetMask(mask);
    return link;
}

// Each row gives the bindings and the new sockets expected from a start with eth0 and eth1. "mask"
// needs a walk but no socket, because the addresses stay the same. "lastLinkGone" needs one
// socket, for the wildcard. The last lambda builds the test names, so the names in the rows must
// be unique and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Host, LinkChanges,
    ::testing::Values(
        LinkChangeCase{"address",
                       {},
                       [](LinkChanges& t) { t.setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 11)), kEth1}); },
                       {"eth0", "eth1"}, 1},
        LinkChangeCase{"addressSetOnTheLink",
                       {},
                       [](LinkChanges& t) { t.link("eth1")->setIpAddress(IPv4::fromOctets(10, 0, 0, 6)); },
                       {"eth0", "eth1"}, 1},
        LinkChangeCase{"mask",
                       {},
                       [](LinkChanges& t) { t.setHost({withMask(kEth0, IPv4::fromOctets(255, 255, 0, 0)), kEth1}); },
                       {"eth0", "eth1"}, 0},
        LinkChangeCase{"disabled",
                       {},
                       [](LinkChanges& t) { t.manager.setNetworkLinkEnabled(t.link("eth1"), false); },
                       {"eth0"}, 0},
        LinkChangeCase{"enabled",
                       [](LinkChanges& t) { t.manager.setNetworkLinkEnabled(t.link("eth0"), false); },
                       [](LinkChanges& t) { t.manager.setNetworkLinkEnabled(t.link("eth0"), true); },
                       {"eth0", "eth1"}, 1},
        LinkChangeCase{"disabledNamesLoaded",
                       {},
                       [](LinkChanges& t) { t.manager.loadDisabledInterfaceNames({"eth0"}); },
                       {"eth1"}, 0},
        LinkChangeCase{"newLink",
                       {},
                       [](LinkChanges& t) {
                           t.setHost({kEth0, kEth1, makeLink("eth2", IPv4::fromOctets(172, 16, 0, 1))});
                       },
                       {"eth0", "eth1", "eth2"}, 1},
        LinkChangeCase{"linkGone", {}, [](LinkChanges& t) { t.setHost({kEth1}); }, {"eth1"}, 0},
        LinkChangeCase{"lastLinkGone", {}, [](LinkChanges& t) { t.setHost({}); }, {"wildcard"}, 1}),
    [](const ::testing::TestParamInfo<LinkChangeCase>& info) { return std::string(info.param.name); });

// A fake whose close waits for its receive thread, as a real socket does.
class ThreadedFakeSocket : public FakeSocket {
public:
    using FakeSocket::FakeSocket;
    // Joins before the members go away: destroying a std::thread that is still joinable ends the
    // program. A virtual call in a destructor runs this class's close(), not that of a further
    // derived class.
    ~ThreadedFakeSocket() override { close(); }
    // Starts a receive thread that delivers one datagram (the callback may block).
    void startReceiving() {
        receiver_ = std::thread([this] { deliver(IPv4::fromOctets(192, 168, 1, 10), true); });
    }
    void close() override {
        // Holds the thread of the latest close(), so a test must read it before the destructor
        // closes the socket once more.
        closedOn = std::this_thread::get_id();
        // False if no receive thread was started or if it was joined already, which makes a
        // repeated close() harmless. The join blocks until the callback returns.
        if (receiver_.joinable()) receiver_.join();
        FakeSocket::close();
    }
    std::atomic<std::thread::id> closedOn{};

private:
    std::thread receiver_;
};

// Does not override takeSocket(), so the sockets stay in this vector until the factory is
// destroyed. The test relies on that when it reads closedOn after the binding was dropped.
class ThreadedFakeFactory : public UdpSocketFactory {
public:
    explicit ThreadedFakeFactory(Journal& journal) : journal_(journal) {}
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        // A null failOpen becomes an empty function, so every open succeeds.
        sockets.push_back(std::make_unique<ThreadedFakeSocket>(journal_, nullptr));
        return *sockets.back();
    }
    std::vector<std::unique_ptr<ThreadedFakeSocket>> sockets;

private:
    Journal& journal_;
};

// The tick refreshes bindings while it holds the lock that a binding's receive thread waits for: the
// dropped binding must be closed elsewhere, once that thread has returned.
TEST_F(InterfaceAwareTest, DroppedBindingIsClosedOffTheRefreshingThread) {
    ThreadedFakeFactory threaded(journal);
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(threaded, kPort);
    std::mutex tickMutex;
    std::atomic<bool> delivered{false};
    socket.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) {
        std::lock_guard lock(tickMutex);  // as sACN delivery takes the tick mutex
        delivered = true;
    });
    socket.open(kPort);
    ASSERT_EQ(threaded.sockets.size(), 1u);
    ThreadedFakeSocket* eth0 = threaded.sockets[0].get();

    {
        std::lock_guard tick(tickMutex);
        eth0->startReceiving();  // blocks in the callback until the tick ends
        setHost({});             // the link goes away
        socket.refreshBindings();  // would deadlock if it joined the receive thread here
        // The wildcard binding is already in place although the receive thread of the old one has
        // not finished.
        EXPECT_EQ(socket.boundLinks(), (std::vector<NXNetworkLinkInterface*>{nullptr}));
    }
    // Must come after the lock scope. The closing thread joins the receive thread, which needs
    // tickMutex, so waiting while holding the mutex would block for good.
    socket.waitForDroppedBindings();
    EXPECT_TRUE(delivered.load());
    // A socket that was not closed would pass this too, since a default id differs from any
    // running thread's. The journal count below shows that the close did happen.
    EXPECT_NE(eth0->closedOn.load(), std::this_thread::get_id());
    EXPECT_EQ(journal.count("close eth0"), 1u);
}

TEST_F(InterfaceAwareTest, RetriesAFailedBindAfterASecondAndReportsTheRecovery) {
    CapturedLog log;
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    bool eth1Fails = true;
    // Captures eth1Fails by reference, so setting it to false later also affects sockets that
    // already carry a copy of this function.
    factory.failOpen = [&](NXNetworkLinkInterface* l) { return l && l->getInterfaceName() == "eth1" && eth1Fails; };
    std::vector<std::string> failures;
    int restored = 0;
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.setBindingFailureCallback([&](uint16_t port, const std::string& reason) {
        EXPECT_EQ(port, kPort);
        failures.push_back(reason);
    });
    socket.setBindingRestoredCallback([&](uint16_t) { ++restored; });
    socket.open(kPort);
    // eth0 is bound although eth1 failed. One failing link neither stops the others nor brings in
    // the wildcard.
    EXPECT_EQ(socket.boundLinks().size(), 1u);
    EXPECT_EQ(failures, (std::vector<std::string>{"Address already in use"}));

    socket.refreshBindings();  // too early for a retry
    // The manual clock has not moved, so no second attempt was made.
    EXPECT_EQ(journal.count("fail eth1"), 1u);
    clock.advance(1s);
    socket.refreshBindings();
    EXPECT_EQ(journal.count("fail eth1"), 2u);
    // The callback hears every failed attempt, the first and the retry, while the log checked at
    // the end has a single line for both.
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_EQ(restored, 0);

    eth1Fails = false;
    clock.advance(1s);
    socket.refreshBindings();
    // The first refresh binds eth1 and reports the recovery; the second shows that it is not
    // reported again.
    socket.refreshBindings();
    EXPECT_EQ(socket.boundLinks().size(), 2u);
    EXPECT_EQ(restored, 1);
    // One warning for the whole episode.
    EXPECT_EQ(countContaining(log.lines(), "NXSocketManager deferred UDP bind for port 6454 and link 10.0.0.5: Address already in use"),
              1u);
}

TEST_F(InterfaceAwareTest, WhenNothingBindsEveryRefreshRetries) {
    CapturedLog log;
    // Fails for the null link too, so not even the wildcard binding opens.
    factory.failOpen = [](NXNetworkLinkInterface*) { return true; };
    int failures = 0;
    NXSocketManager sockets(factory, 0);
    sockets.setBindingFailureCallback([&](uint16_t, const std::string&) { ++failures; });
    NXUdpSocket* socket = sockets.openUdpSocket(kPort);
    // In this mode the manager returns a socket although nothing is bound yet; the bind is retried
    // by later refreshes.
    ASSERT_NE(socket, nullptr);
    auto* aware = sockets.interfaceAwareSockets().at(0);
    aware->refreshBindings();
    aware->refreshBindings();
    // One failure from the open and one from each refresh. The clock stands still, so the
    // one-second retry delay does not apply while nothing is bound.
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(countContaining(log.lines(), "NXSocketManager deferred UDP bind for port 6454 and link 0.0.0.0"), 1u);
    const uint8_t data[] = {1};
    EXPECT_FALSE(socket->sendPacket(IPv4::fromOctets(10, 0, 0, 1), 6454, data, nullptr));

    factory.canCreate = false;
    aware->refreshBindings();
    EXPECT_EQ(countContaining(log.lines(), "NXSocketManager could not create UDP socket for port 6454 and link 0.0.0.0"), 1u);
}

TEST_F(InterfaceAwareTest, SendsThroughEveryBindingOrTheNamedOne) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    const uint8_t data[] = {1};
    EXPECT_TRUE(socket.sendPacket(IPv4::fromOctets(10, 0, 0, 255), 6454, data, nullptr));
    EXPECT_EQ(journal.count("send eth0"), 1u);
    EXPECT_EQ(journal.count("send eth1"), 1u);

    factory.socketFor("eth0")->sendResult = false;
    // A send without a link goes to every binding and succeeds if at least one of them does.
    EXPECT_TRUE(socket.sendPacket(IPv4::fromOctets(10, 0, 0, 255), 6454, data, nullptr));  // eth1 succeeded
    EXPECT_FALSE(socket.sendPacket(IPv4::fromOctets(10, 0, 0, 255), 6454, data, link("eth0")));
    EXPECT_TRUE(socket.sendPacketWithMulticastTtl(IPv4::fromOctets(239, 0, 0, 1), 6454, data, 4, link("eth1")));
    // Two sends to all bindings plus the one with a TTL. The fake has no TTL method of its own, so
    // that call reaches it through sendPacket().
    EXPECT_EQ(journal.count("send eth1"), 3u);

    // A link without a binding makes the send fail; it does not fall back to the other bindings.
    NXX86NetworkLink stranger = makeLink("eth9", IPv4::fromOctets(172, 16, 0, 1));
    EXPECT_FALSE(socket.sendPacket(IPv4::fromOctets(172, 16, 0, 2), 6454, data, &stranger));
}

TEST_F(InterfaceAwareTest, MulticastSubscriptionsReachEveryMatchingBinding) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    const IPv4 all = IPv4::fromOctets(239, 255, 0, 1);
    const IPv4 own = IPv4::fromOctets(239, 255, 0, 2);
    socket.subscribeMulticast(all, nullptr);
    socket.subscribeMulticast(all, nullptr);
    socket.subscribeMulticast(own, link("eth0"));
    EXPECT_EQ(journal.count("join 239.255.0.1 eth0"), 2u);  // each call joins again; the list keeps one entry

    // A new link gets the groups for every link; eth0's own group stays on eth0.
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    // Nothing is dropped here and joins happen within the refresh, so there is no need to wait.
    socket.refreshBindings();
    EXPECT_EQ(journal.count("join 239.255.0.1 eth1"), 1u);
    EXPECT_EQ(journal.count("join 239.255.0.2 eth1"), 0u);

    // Leaving the null-link entry leaves eth0's own group in the list: a reopen joins only that.
    socket.unsubscribeMulticast(all, nullptr);
    // One leave on each binding, eth0 and eth1.
    EXPECT_EQ(journal.count("leave 239.255.0.1"), 2u);
    socket.close();
    socket.open(kPort);
    // Still the three joins from before the close, two on eth0 and one on eth1: the reopen added
    // none for this group.
    EXPECT_EQ(journal.count("join 239.255.0.1"), 3u);
    // The original subscription plus the one repeated by the reopen.
    EXPECT_EQ(journal.count("join 239.255.0.2 eth0"), 2u);
}

TEST_F(InterfaceAwareTest, ReceiveCoalescingReachesEveryBindingAlsoLaterOnes) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    socket.setReceiveCoalescing(std::chrono::milliseconds(2));
    EXPECT_EQ(journal.count("coalesce 2000 eth0"), 1u);
    // A new binding gets it before it opens, so its receive thread starts with the window in place (the
    // fake knows its link only from the open on).
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    socket.refreshBindings();
    const auto events = journal.all();
    // This entry can only come from the new socket, because eth0 was already open when its window
    // was set.
    const auto coalesced = std::find(events.begin(), events.end(), "coalesce 2000 wildcard");
    ASSERT_NE(coalesced, events.end());
    EXPECT_LT(coalesced, std::find(events.begin(), events.end(), "open eth1"));
}

TEST_F(InterfaceAwareTest, ForwardsWithTheLinkOfTheDestinationAddress) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    nettest::Inbox inbox;
    socket.registerCallback(inbox.callback());
    socket.open(kPort);
    FakeSocket* eth0 = factory.socketFor("eth0");
    eth0->deliver(IPv4::fromOctets(10, 0, 0, 5), true);       // eth1's address, arriving on eth0
    eth0->deliver(IPv4::fromOctets(192, 168, 1, 255), true);  // broadcast: the binding's own link
    eth0->deliver(IPv4::fromOctets(10, 0, 0, 5), false);      // destination unknown: the binding's link
    const auto received = inbox.waitFor(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].info.link, link("eth1"));
    EXPECT_EQ(received[1].info.link, link("eth0"));
    EXPECT_EQ(received[2].info.link, link("eth0"));
}

// Two bindings deliver without pause while the callback is replaced 200 times: once registerCallback
// returned, no delivery to an earlier callback runs or starts, and the last one registered is in use.
TEST_F(InterfaceAwareTest, ReplacingTheCallbackDuringDeliveryIsABarrier) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    std::atomic<int> installed{0};  // index of the last callback whose registerCallback returned
    std::atomic<int> stale{0};
    std::atomic<int> calls{0};
    // Makes callback number index, which counts itself as stale if a later one is already
    // installed. If number 4 runs while installed is 5, the registration of 5 returned too early.
    // The check is made on entry and again after the yield, to catch both a late start and a
    // delivery that was still running. index is captured by value because the parameter is gone
    // when the callback runs.
    const auto callbackNumber = [&](int index) {
        return [&, index](ConnectionInfo&, std::span<const uint8_t>) {
            if (installed.load() > index) ++stale;
            ++calls;
            std::this_thread::yield();
            if (installed.load() > index) ++stale;
        };
    };
    socket.registerCallback(callbackNumber(0));
    socket.open(kPort);
    std::atomic<bool> stop{false};
    std::vector<std::thread> receivers;
    for (const char* name : {"eth0", "eth1"}) {
        // Looked up after the open, which gives the fakes their link names, and before the threads
        // start.
        FakeSocket* bound = factory.socketFor(name);
        receivers.emplace_back([&, bound] {
            while (!stop) bound->deliver(IPv4::fromOctets(192, 168, 1, 10), true);
        });
    }
    while (calls == 0) std::this_thread::yield();
    for (int i = 1; i <= 200; ++i) {
        socket.registerCallback(callbackNumber(i));
        // Set only after registerCallback() returned. Set earlier, it would count deliveries that
        // the barrier still allows to finish.
        installed = i;
    }
    const int before = calls;
    while (calls < before + 10) std::this_thread::yield();  // the last callback registered is in use
    // The threads are stopped and joined before the result is read and before the variables they
    // use go out of scope.
    stop = true;
    for (auto& receiver : receivers) receiver.join();
    EXPECT_EQ(stale.load(), 0);
}

// The owner unregisters while a delivery sleeps in the callback, then destroys the callback's state.
TEST_F(InterfaceAwareTest, UnregisteringWaitsForTheDeliveryInProgress) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    // On the heap, so the test can destroy it at a chosen moment while the callback holds only a
    // raw pointer.
    auto state = std::make_unique<std::vector<int>>(16, 0);
    std::atomic<bool> entered{false};
    std::atomic<bool> unregistered{false};
    std::atomic<int> afterUnregister{0};
    socket.registerCallback([&, raw = state.get()](ConnectionInfo&, std::span<const uint8_t>) {
        entered = true;
        // Keeps the delivery inside the callback long enough for the main thread to unregister in
        // the meantime.
        std::this_thread::sleep_for(150ms);
        (*raw)[3] += 1;  // use after free if the state is gone
        if (unregistered) ++afterUnregister;
    });
    socket.open(kPort);
    FakeSocket* bound = factory.socketFor("eth0");
    std::thread receiver([&] { bound->deliver(IPv4::fromOctets(192, 168, 1, 10), true); });
    while (!entered) std::this_thread::sleep_for(1ms);
    // An empty callback unregisters. The call has to block until the sleeping delivery has
    // returned; otherwise the callback would wake up, find its state destroyed and see
    // unregistered set.
    socket.registerCallback({});
    unregistered = true;
    state.reset();
    receiver.join();
    EXPECT_EQ(afterUnregister.load(), 0);
}

// A callback may replace itself from inside a delivery without waiting for itself.
TEST_F(InterfaceAwareTest, ACallbackMayReplaceItself) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    std::atomic<int> second{0};
    socket.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) {
        // Called from within a delivery, so a barrier that waited for every running delivery would
        // wait for this one and hang.
        socket.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++second; });
    });
    socket.open(kPort);
    FakeSocket* bound = factory.socketFor("eth0");
    bound->deliver(IPv4::fromOctets(192, 168, 1, 10), true);
    bound->deliver(IPv4::fromOctets(192, 168, 1, 10), true);
    // The first datagram only swaps the callback; the second is the one that reaches the new one.
    EXPECT_EQ(second.load(), 1);
}

TEST_F(InterfaceAwareTest, PortConflictIsReportedOnChange) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    factory.conflictOnNewSockets = true;
    std::vector<std::pair<uint16_t, bool>> reports;
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    EXPECT_TRUE(socket.hadPortConflictAtOpen());
    // A callback set on a socket already in conflict hears it at once.
    socket.setPortConflictCallback([&](uint16_t port, bool conflicted) { reports.emplace_back(port, conflicted); });
    EXPECT_EQ(reports, (std::vector<std::pair<uint16_t, bool>>{{kPort, true}}));

    // The other process goes away: seen by the poll, at most every 3 s.
    factory.socketFor("eth0")->conflict = false;
    socket.refreshBindings();
    clock.advance(3s);
    EXPECT_FALSE(socket.refreshPortConflict());
    EXPECT_EQ(reports.back(), (std::pair<uint16_t, bool>{kPort, false}));
    factory.socketFor("eth0")->conflict = true;
    clock.advance(1s);
    EXPECT_FALSE(socket.refreshPortConflict());  // not polled yet
    // Together with the second before, 3 s since the last poll, so the changed flag is read now.
    clock.advance(2s);
    EXPECT_TRUE(socket.refreshPortConflict());

    // close() of a conflicted socket reports the end of the conflict.
    socket.close();
    EXPECT_EQ(reports.back(), (std::pair<uint16_t, bool>{kPort, false}));
    // True when the callback was set, false when the other process left, true when it came back,
    // false on close. Polls that found no change added nothing.
    EXPECT_EQ(reports.size(), 4u);
}

// What a refresh has to do while the links stay as they are is a due time of the socket: the port-conflict
// poll every 3 s from the last one, a bind retry a second after the failure, at once while nothing is bound;
// nothing while closed.
TEST_F(InterfaceAwareTest, TellsWhenItsRefreshNextHasWork) {
    using std::chrono::microseconds;
    const auto now = [&] { return clock.getMonotonicTime(); };
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    EXPECT_EQ(socket.nextRefreshDue(), std::nullopt);
    socket.open(kPort);
    ASSERT_TRUE(socket.nextRefreshDue());
    // Due at or before now, so the first refresh after an open polls without waiting.
    EXPECT_LE(*socket.nextRefreshDue(), now()) << "the first conflict poll is due at once";
    socket.refreshBindings();
    EXPECT_EQ(socket.nextRefreshDue(), now() + InterfaceAwareUdpSocket::kPortConflictPollInterval);
    clock.advance(1s);
    socket.refreshBindings();  // no poll due: it keeps its time
    // The same point in time as before: the poll was set for 3 s ahead and 1 s has passed.
    EXPECT_EQ(socket.nextRefreshDue(), now() + microseconds(2s));

    // A link whose bind fails: its retry comes first.
    factory.failOpen = [](NXNetworkLinkInterface* l) { return l && l->getInterfaceName() == "eth1"; };
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
    socket.refreshBindings();
    // The retry is due in 1 s and the poll in 2 s; the earlier one is reported.
    EXPECT_EQ(socket.nextRefreshDue(), now() + InterfaceAwareUdpSocket::kRetryInterval);

    socket.close();
    EXPECT_EQ(socket.nextRefreshDue(), std::nullopt);

    // Nothing bound: every refresh has work.
    factory.failOpen = [](NXNetworkLinkInterface*) { return true; };
    // A second socket on the same factory and port is fine here, since the fakes bind nothing
    // real.
    InterfaceAwareUdpSocket unbound(factory, kPort);
    unbound.open(kPort);
    ASSERT_TRUE(unbound.boundLinks().empty());
    ASSERT_TRUE(unbound.nextRefreshDue());
    EXPECT_LE(*unbound.nextRefreshDue(), now());
}

// A socket closed while its refreshes had nothing to do binds again as soon as it is reopened.
TEST_F(InterfaceAwareTest, AReopenedSocketBindsAgainAtOnce) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    InterfaceAwareUdpSocket socket(factory, kPort);
    socket.open(kPort);
    socket.refreshBindings();  // the first conflict poll; the next is 3 s away
    ASSERT_EQ(boundNames(socket), std::vector<std::string>{"eth0"});
    socket.close();
    ASSERT_TRUE(socket.boundLinks().empty());
    socket.open(kPort);
    // Bound by open() itself, with no refresh in between.
    EXPECT_EQ(boundNames(socket), std::vector<std::string>{"eth0"});
    EXPECT_EQ(journal.count("open eth0"), 2u);
}

TEST_F(InterfaceAwareTest, SocketManagerOpensEachPortOnceAndClosesThemAll) {
    // On the heap, because deleting the manager is one of the steps under test.
    NXSocketManager* sockets = new NXSocketManager(factory, 0);
    std::vector<uint16_t> ports{5568, 5569, 5683, 6454, 6455, 6456};
    for (uint16_t port : ports) ASSERT_NE(sockets->openUdpSocket(port), nullptr);
    // The port is already open, so the manager refuses a second socket for it.
    EXPECT_EQ(sockets->openUdpSocket(6454), nullptr);
    sockets->closeUdpSocket(6454);
    EXPECT_EQ(sockets->socketForPort(6454), nullptr);
    EXPECT_NE(sockets->openUdpSocket(6454), nullptr);
    EXPECT_EQ(journal.count("close wildcard"), 1u);
    delete sockets;  // every port closed, not only the first four
    // The host has no links, so each port has one wildcard binding: one closed by hand plus six by
    // the destructor makes seven.
    EXPECT_EQ(journal.count("close wildcard"), 1u + ports.size());
    EXPECT_EQ(journal.count("destroy"), 1u + ports.size());
}

// The list the tick walks follows every open and close of a port.
TEST_F(InterfaceAwareTest, SocketManagerListsTheSocketsOfTheOpenPorts) {
    NXSocketManager sockets(factory, 0);
    const auto ports = [&] {
        std::vector<uint16_t> listed;
        for (const InterfaceAwareUdpSocket* socket : sockets.interfaceAwareSockets()) listed.push_back(socket->port());
        return listed;
    };
    // The expected list is in the order of opening. Closing 6454 and opening it again moves it
    // behind 5568, and closing 5569, which was not open, changes nothing.
    const struct {
        bool open;
        uint16_t port;
        std::vector<uint16_t> listed;
    } steps[] = {{true, 6454, {6454}},         {true, 5568, {6454, 5568}}, {false, 6454, {5568}},
                 {true, 6454, {5568, 6454}}, {false, 5569, {5568, 6454}}, {false, 5568, {6454}}};
    for (const auto& step : steps) {
        if (step.open)
            sockets.openUdpSocket(step.port);
        else
            sockets.closeUdpSocket(step.port);
        EXPECT_EQ(ports(), step.listed) << (step.open ? "open " : "close ") << step.port;
        // The list and the lookup by port must lead to the same socket objects.
        for (const InterfaceAwareUdpSocket* socket : sockets.interfaceAwareSockets())
            EXPECT_EQ(sockets.socketForPort(socket->port()), socket);
    }
}

TEST_F(InterfaceAwareTest, SocketManagerPortConflictCallbackReachesOpenSockets) {
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10))});
    factory.conflictOnNewSockets = true;
    NXSocketManager sockets(factory, 0);
    sockets.openUdpSocket(6454);
    std::vector<uint16_t> conflicted;
    sockets.setPortConflictCallback([&](uint16_t port, bool on) {
        if (on) conflicted.push_back(port);
    });
    sockets.openUdpSocket(5568);
    // 6454 was open and in conflict when the callback was set, so it is reported at once. 5568
    // opens later and gets the callback from the manager.
    EXPECT_EQ(conflicted, (std::vector<uint16_t>{6454, 5568}));
}

// A replay stands for the whole network: behind a port it plays its capture once, whatever links the
// host has and however they change, and closing the port gives the capture's memory back. Also when the
// replay factory sits inside the capturing one.
enum class ReplayLinkChange { add, remove, readdress };

// The bool of the parameter tells whether the replay factory is put inside a capturing one.
class ReplayOverLinks : public InterfaceAwareTest,
                        public ::testing::WithParamInterface<std::tuple<ReplayLinkChange, bool>> {};

TEST_P(ReplayOverLinks, PlaysOnceAndFreesTheCaptureOnClose) {
    const auto [change, wrapped] = GetParam();
    const nettest::TempDir dir;
    const std::string path = dir.file("one.pcap");
    // A capture with one datagram at time 0, so every extra playback would show as one more item
    // in the inbox.
    nettest::CaptureBuilder().udp(0, nettest::kNode, 6454, nettest::kLoopback, kPort, {1}).save(path);
    auto replayFactory = std::make_unique<PcapReplayFactory>(path, 1.0);
    // Keeps access to the replay factory after ownership moves on, possibly into the capturing
    // factory. It is valid as long as the local factory lives.
    PcapReplayFactory& replay = *replayFactory;
    // Hides the fixture's fake factory of the same name, so the socket below works on real
    // replays.
    std::unique_ptr<UdpSocketFactory> factory = std::move(replayFactory);
    if (wrapped) factory = std::make_unique<PcapCapturingUdpSocketFactory>(std::move(factory), "korvset_udp");
    setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});

    InterfaceAwareUdpSocket socket(*factory, kPort);
    nettest::Inbox inbox;
    socket.registerCallback(inbox.callback());
    socket.open(kPort);
    ASSERT_EQ(inbox.waitFor(1).size(), 1u);
    // Waits for the replays to end before counting, so a second playback, for example one per
    // link, would already have arrived.
    ASSERT_TRUE(korvtest::eventually([&] { return replay.areAllReplaysFinished(); }));
    EXPECT_EQ(inbox.items().size(), 1u);
    EXPECT_EQ(replay.loadedCaptureCount(), 1u);
    // A send naming a link goes nowhere and succeeds, as every replay send does.
    const uint8_t data[] = {1};
    EXPECT_TRUE(socket.sendPacket(IPv4::fromOctets(192, 168, 1, 255), kPort, data, link("eth0")));

    switch (change) {
    case ReplayLinkChange::add:
        setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5)),
                 makeLink("eth2", IPv4::fromOctets(172, 16, 0, 1))});
        break;
    case ReplayLinkChange::remove:
        setHost({makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5))});
        break;
    case ReplayLinkChange::readdress:
        setHost({makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10)), makeLink("eth1", IPv4::fromOctets(10, 0, 0, 6))});
        break;
    }
    socket.refreshBindings();
    socket.waitForDroppedBindings();
    // A replay started by the change would deliver its datagram at once and then end.
    ASSERT_TRUE(korvtest::eventually([&] { return replay.areAllReplaysFinished(); }));
    EXPECT_EQ(inbox.items().size(), 1u);
    EXPECT_EQ(replay.loadedCaptureCount(), 1u);

    socket.close();
    // The socket object still exists here: close() alone has to release the capture.
    EXPECT_EQ(replay.loadedCaptureCount(), 0u);
}

std::string replayOverLinksName(const ::testing::TestParamInfo<std::tuple<ReplayLinkChange, bool>>& info) {
    static const char* const names[] = {"Add", "Remove", "Readdress"};
    // Uses the enum value as index, so names must keep the order of ReplayLinkChange. Readdress
    // with the capturing factory gives "ReaddressInsideCapture".
    return std::string(names[int(std::get<0>(info.param))]) + (std::get<1>(info.param) ? "InsideCapture" : "");
}

// Three changes, each with and without the capturing factory, give six tests.
INSTANTIATE_TEST_SUITE_P(Changes, ReplayOverLinks,
                         ::testing::Combine(::testing::Values(ReplayLinkChange::add, ReplayLinkChange::remove,
                                                              ReplayLinkChange::readdress),
                                            ::testing::Bool()),
                         replayOverLinksName);

TEST(SocketManagerRawMode, BindFailureFreesThePort) {
    CapturedLog log;
    Journal journal;
    FakeFactory factory(journal);
    bool fail = true;
    factory.failOpen = [&](NXNetworkLinkInterface*) { return fail; };
    NXSocketManager sockets(factory, NXSocketManager::kRawSocketMode);
    std::vector<std::string> failures;
    sockets.setBindingFailureCallback([&](uint16_t, const std::string& reason) { failures.push_back(reason); });
    // In raw mode a failed bind gives no socket at all, unlike the other mode, which returns one
    // and keeps trying.
    EXPECT_EQ(sockets.openUdpSocket(6454), nullptr);
    EXPECT_EQ(failures, (std::vector<std::string>{"Address already in use"}));
    EXPECT_EQ(countContaining(log.lines(), "NXSocketManager could not bind UDP socket for port 6454: Address already in use"), 1u);
    fail = false;
    // Succeeds only because the failure gave the port back; a port that is still taken yields
    // null.
    NXUdpSocket* socket = sockets.openUdpSocket(6454);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(dynamic_cast<InterfaceAwareUdpSocket*>(socket), nullptr);  // the factory's socket itself
    // A factory that cannot create sockets gives null as well.
    factory.canCreate = false;
    EXPECT_EQ(sockets.openUdpSocket(5568), nullptr);
}

}  // namespace
