// The unified device manager under concurrent use, as the tick thread, the receive threads and the
// services use it: every change under the tick mutex, lookups also from a thread that holds only the
// manager's own lock. After random adds, re-keys, links and removals the indexes and links must still
// describe exactly the stored devices. Run it under ASan and TSan as well (make test-asan, test-tsan).
#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "FakeRecords.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"

namespace {

using namespace devicemodel_test;

constexpr int kThreads = 4;
constexpr int kOperationsPerThread = 25000;  // 10^5 in all
// The check walks the whole store under the tick mutex, so each thread runs it ten times in its
// 25000 operations rather than after each one.
constexpr int kCheckEvery = 2500;

// What the workers share. They touch the manager and the UUID list only while they hold the tick
// mutex.
struct Shared {
    // The cap lies above the 100000 operations of the run, so an add is never refused for lack of
    // room.
    UnifiedDeviceManager manager{1'000'000};
    TickMutex tick;
    // UUIDs handed out so far (some since deleted or reassigned); guarded by the tick mutex.
    std::vector<UUIDv4> known;
    FakeArtNetRecord artnet;
    FakeRdmRecord rdm;
};

// Plain ints are enough: each worker writes its own set, and the test adds them up after the
// threads have been joined.
struct Counts {
    int added = 0, rekeyed = 0, linked = 0, deleted = 0, removedByIp = 0;
};

// Every check runs with the tick mutex held, so the picture is consistent.
void checkInvariants(Shared& shared, const std::string& where) {
    UnifiedDeviceManager& manager = shared.manager;
    std::set<const UnifiedDevice*> stored;
    // Returning true keeps the visit going. The set of addresses is the reference that the indexes
    // and links are compared with below.
    manager.visitDevices([&](const UnifiedDevice& device) {
        stored.insert(&device);
        return true;
    });
    // A device visited twice would make the set smaller than the count.
    ASSERT_EQ(stored.size(), manager.getDeviceCount()) << where;

    // An ASSERT inside a lambda leaves only that lambda, so after a failure in one index the
    // others are still checked.
    auto checkIndex = [&](const auto& index, const char* name) {
        for (const auto& [key, device] : index)
            ASSERT_TRUE(stored.contains(device)) << where << ": " << name << " index holds a removed device";
    };
    checkIndex(manager.getUuidDevices(), "UUID");
    checkIndex(manager.getRdmDevices(), "RDM");
    checkIndex(manager.getIpDevices(), "IP");
    checkIndex(manager.getCidDevices(), "CID");

    // Lookups answer the first entry of each key, exactly as the ordered index lists it.
    auto checkLookups = [&](const auto& index, auto find, const char* name) {
        for (const auto& [key, device] : index)
            ASSERT_EQ(find(key), index.findEntry(key)->second) << where << ": " << name << " lookup disagrees";
    };
    checkLookups(manager.getUuidDevices(), [&](const UUIDv4& k) { return manager.findDeviceByUuid(k); }, "UUID");
    checkLookups(manager.getRdmDevices(), [&](const RdmUid& k) { return manager.findDeviceByRdmUid(k); }, "RDM");
    checkLookups(manager.getIpDevices(), [&](const IPv4& k) { return manager.findDeviceByIp(k); }, "IP");
    checkLookups(manager.getCidDevices(), [&](const AcnCid& k) { return manager.findDeviceByCid(k); }, "CID");

    // The other direction: the index checks above catch entries of removed devices, this one
    // catches a stored device that the index has lost. Several devices may share a key, so the
    // whole range is searched.
    const auto uuidIndex = manager.getUuidDevices();
    for (const UnifiedDevice* device : stored) {
        auto [first, last] = uuidIndex.equal_range(device->getId().getUuid());
        const bool indexed = std::any_of(first, last, [&](const auto& entry) { return entry.second == device; });
        ASSERT_TRUE(indexed) << where << ": device not in the UUID index under its UUID";
    }

    const UnifiedDevice* root = &manager.getRootDevice();
    // The root is a valid link target but is not among the visited devices, so it needs its own
    // case.
    auto linkOk = [&](const UnifiedDevice* link) { return !link || link == root || stored.contains(link); };
    auto checkLinks = [&](const UnifiedDevice& device) {
        ASSERT_TRUE(linkOk(device.getParent())) << where << ": parent link to a removed device";
        // Both views of a target are checked: the pointer kept in the entry, and the device the
        // entry resolves to when asked.
        for (const auto& [port, info] : device.getPorts()) {
            ASSERT_TRUE(linkOk(info.targetDevice)) << where << ": cached port target is a removed device";
            ASSERT_TRUE(linkOk(info.getTargetDevice())) << where << ": port target is a removed device";
        }
        UnifiedDevice* children[512];
        size_t count = 0;
        device.getChildren(children, 512, count);
        for (size_t i = 0; i < count; ++i)
            ASSERT_TRUE(linkOk(children[i])) << where << ": child link to a removed device";
    };
    checkLinks(*root);
    for (const UnifiedDevice* device : stored)
        checkLinks(*device);
}

// One thread's share of the load: it draws random operations on the shared manager and remembers
// how many took effect.
class Worker {
public:
    // The seed depends only on the index, so each worker draws from the same number sequence in
    // every run; how the threads interleave still varies.
    Worker(Shared& shared, int index) : shared_(shared), index_(index), random_(0x5eed0000u + unsigned(index)) {}

    void run() {
        for (int op = 1; op <= kOperationsPerThread; ++op) {
            // Taken anew for each operation, so the threads can interleave between any two steps,
            // and held through the check so that no other worker changes the store meanwhile.
            TickLock lock(shared_.tick);
            step();
            if (op % kCheckEvery == 0) {
                checkInvariants(shared_, "thread " + std::to_string(index_) + " op " + std::to_string(op));
                shared_.manager.buildStatusReport();  // walks and tree over whatever links exist
            }
        }
    }

    Counts counts;

private:
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

    // Unique without coordination: the first byte tells the workers apart and the last four hold a
    // serial number. The third UUID of worker 2 starts with 0x12 and ends in 00 00 00 03.
    UUIDv4 freshUuid() {
        UUIDv4 uuid{};
        uuid[0] = uint8_t(0x10 + index_);
        const uint32_t serial = ++serial_;
        uuid[12] = uint8_t(serial >> 24);
        uuid[13] = uint8_t(serial >> 16);
        uuid[14] = uint8_t(serial >> 8);
        uuid[15] = uint8_t(serial);
        return uuid;
    }
    // The pools of addresses are small on purpose, 240 IPs, 300 UIDs and 60 CIDs, so that devices
    // often collide on a key and adds get refused.
    IPv4 someIp() { return IPv4::fromOctets(10, 0, uint8_t(pick(2)), uint8_t(1 + pick(120))); }
    RdmUid someUid() { return RdmUid(0x7ff7, uint32_t(1 + pick(300))); }
    AcnCid someCid() { return testCid(uint8_t(1 + pick(60))); }

    // A stored device picked at random, or null (the pick had gone; it is forgotten).
    UnifiedDevice* someDevice() {
        auto& known = shared_.known;
        if (known.empty())
            return nullptr;
        const size_t at = size_t(pick(int(known.size())));
        if (UnifiedDevice* device = shared_.manager.findDeviceByUuid(known[at]))
            return device;
        // Drops the stale UUID by moving the last one into its place; the order of the list has no
        // meaning.
        known[at] = known.back();
        known.pop_back();
        return nullptr;
    }

    void step() {
        UnifiedDeviceManager& manager = shared_.manager;
        // Of 100 draws about 30 add, 20 re-key, 25 link, 15 delete and 10 remove by IP.
        const int choice = pick(100);
        if (choice < 30) {  // add
            // One in three devices gets no IP, half get no UID and three in four no CID, so the
            // indexes cover different subsets of the store.
            UnifiedDevice device(UnifiedDeviceId(freshUuid(), pick(3) ? someIp() : IPv4(),
                                                 pick(2) ? someUid() : RdmUid(), pick(4) ? AcnCid() : someCid()));
            if (pick(2))
                device.addDevice(UnifiedDevice::ARTNET, &shared_.artnet);
            else
                device.addDevice(UnifiedDevice::RDM, &shared_.rdm);
            // Copied before the device is moved into the manager.
            const UUIDv4 uuid = device.getId().getUuid();
            if (manager.addDevice(std::move(device))) {
                shared_.known.push_back(uuid);
                ++counts.added;
            }
        } else if (choice < 50) {  // re-key, as the bridges do
            UnifiedDevice* device = someDevice();
            if (!device)
                return;
            // A copy, since the setters below change the device's own id while the index updates
            // still need the old key.
            const UnifiedDeviceId id = device->getId();
            switch (pick(4)) {
            case 0: {
                // One time in five the address is cleared, which must take the device out of the
                // IP index.
                const IPv4 ip = pick(5) ? someIp() : IPv4();
                device->setIpId(ip);
                manager.updateDeviceIpIndex(device, id.getIp(), ip);
                break;
            }
            case 1: {
                const RdmUid uid = someUid();
                device->setRdmId(uid);
                manager.updateDeviceRdmIndex(device, id.getRdmUid(), uid);
                break;
            }
            case 2: {
                const AcnCid cid = someCid();
                device->setCidId(cid);
                manager.updateDeviceCidIndex(device, id.getCid(), cid);
                break;
            }
            default: {
                // The old UUID stays in the list; someDevice() drops it when a later pick finds no
                // device under it.
                const UUIDv4 uuid = freshUuid();
                if (manager.reassignUuid(id.getUuid(), uuid))
                    shared_.known.push_back(uuid);
                break;
            }
            }
            // Counts each attempt on a device that was found, even if the manager refused the
            // change.
            ++counts.rekeyed;
        } else if (choice < 75) {  // link
            // The two picks are independent, so a device can be offered as its own child or close
            // a loop. Only links that addChild() accepts are counted.
            UnifiedDevice* child = someDevice();
            UnifiedDevice* parent = pick(4) ? someDevice() : &manager.getRootDevice();
            if (child && parent && parent->addChild(PortNumber(pick(8)), child))
                ++counts.linked;
        } else if (choice < 90) {  // delete
            UnifiedDevice* device = someDevice();
            // Half of the deletions name the parent and half pass null; both ways must remove the
            // links to the device.
            if (device && manager.deleteDevice(pick(2) ? device->getParent() : nullptr, device))
                ++counts.deleted;
        } else if (manager.removeDeviceByIp(someIp())) {
            ++counts.removedByIp;
        }
    }

    Shared& shared_;
    int index_;
    std::mt19937 random_;
    uint32_t serial_ = 0;
};

TEST(UnifiedDeviceManagerStress, RandomOperationsFromFourThreadsKeepTheInvariants) {
    Shared shared;
    std::vector<Worker> workers;
    for (int i = 0; i < kThreads; ++i)
        workers.emplace_back(shared, i);

    // Lookups that hold only the manager's own lock, as services do between ticks.
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    // The reader ignores what it finds: without the tick mutex a device may be deleted as soon as
    // the lookup has returned, so the pointer must not be followed.
    std::thread reader([&] {
        std::mt19937 random(7);
        while (!stop.load()) {
            // Gives 0 to 120. The workers number hosts, UIDs and CIDs from 1, so 0 covers the
            // miss.
            const uint8_t low = uint8_t(random() % 121);
            shared.manager.findDeviceByIp(IPv4::fromOctets(10, 0, 0, low));
            shared.manager.findDeviceByRdmUid(RdmUid(0x7ff7, low));
            shared.manager.findDeviceByCid(testCid(low));
            shared.manager.findDeviceByUuid(UUIDv4{});
            lookups.fetch_add(1);
        }
    });

    std::vector<std::thread> threads;
    // Started only after all workers are in the vector: each thread refers to its element, and a
    // growing vector would move them.
    for (auto& worker : workers)
        threads.emplace_back([&worker] { worker.run(); });
    for (auto& thread : threads)
        thread.join();
    // Stopped after the workers are done, so that lookups overlap with the changes to the very
    // end.
    stop = true;
    reader.join();

    {
        TickLock lock(shared.tick);
        checkInvariants(shared, "end");
    }
    Counts total;
    for (const auto& worker : workers) {
        total.added += worker.counts.added;
        total.rekeyed += worker.counts.rekeyed;
        total.linked += worker.counts.linked;
        total.deleted += worker.counts.deleted;
        total.removedByIp += worker.counts.removedByIp;
    }
    // The mix really exercised every operation.
    EXPECT_GT(total.added, 5000);
    // The floors lie far below the expected numbers; they catch a mix in which an operation nearly
    // always fails.
    EXPECT_GT(total.rekeyed, 5000);
    EXPECT_GT(total.linked, 2000);
    EXPECT_GT(total.deleted, 1000);
    EXPECT_GT(total.removedByIp, 500);
    EXPECT_GT(lookups.load(), 0);
    RecordProperty("added", total.added);
    RecordProperty("linked", total.linked);
    RecordProperty("devices_left", int(shared.manager.getDeviceCount()));
}

TEST(TickMutex, KnowsItsHolder) {
    TickMutex tick;
    EXPECT_FALSE(tick.isHeldByCurrentThread());
    {
        TickLock lock(tick);
        EXPECT_TRUE(tick.isHeldByCurrentThread());
        // Starts as true, so the test fails if the other thread never writes its answer. That
        // thread must neither count as the holder nor get the mutex.
        bool heldElsewhere = true;
        std::thread([&] { heldElsewhere = tick.isHeldByCurrentThread() || tick.try_lock(); }).join();
        EXPECT_FALSE(heldElsewhere);
    }
    EXPECT_FALSE(tick.isHeldByCurrentThread());
    EXPECT_TRUE(tick.try_lock());
    tick.unlock();
}

#ifndef NDEBUG
TEST(TickMutexDeathTest, TakingItTwiceOnOneThreadAborts) {
    // This style runs the death test in a freshly started process instead of a mere fork, which
    // matters in a program whose tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TickMutex tick;
            TickLock first(tick);
            TickLock second(tick);
        },
        "");
}
#endif

}  // namespace
