#include "catalogue/UIDevicePool.h"

#include <atomic>
#include <vector>

#include "rest/UIDevice.h"

namespace {

// Every copy handed out by any pool has its own serial: a released storage is known by its address and
// the serial it had, so a storage reused and released again in the meantime is never mistaken for it.
std::uint64_t nextSerial() {
    static std::atomic<std::uint64_t> serials{0};
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

struct UIDevicePool::Release {
    std::weak_ptr<UIDevicePool> pool;
    std::uint64_t serial = 0;
    // The copy of this pool that this one differs from in its times only (markTimesOnly), when any.
    const UIDevice* timesOnlySince = nullptr;
    std::uint64_t timesOnlySinceSerial = 0;

    void operator()(UIDevice* device) const noexcept {
        if (const std::shared_ptr<UIDevicePool> owner = pool.lock()) {
            owner->giveBack(device, serial);
        } else {
            delete device;
        }
    }
};

std::shared_ptr<UIDevicePool> UIDevicePool::create() {
    std::shared_ptr<UIDevicePool> pool(new UIDevicePool());
    pool->free_.reserve(pool->limit_);
    return pool;
}

UIDevicePool::~UIDevicePool() {
    for (const auto& [device, serial] : free_) delete device;
}

std::shared_ptr<UIDevice> UIDevicePool::handOut(UIDevice* device) {
    return std::shared_ptr<UIDevice>(device, Release{weak_from_this(), nextSerial()});
}

std::shared_ptr<UIDevice> UIDevicePool::copyOf(const UIDevice& source) {
    UIDevice* reused = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            reused = free_.begin()->first;
            free_.erase(free_.begin());
        }
    }
    if (reused == nullptr) return handOut(new UIDevice(source));
    try {
        // Every member is assigned: nothing of the device it held stays.
        *reused = source;
    } catch (...) {
        delete reused;
        throw;
    }
    return handOut(reused);
}

std::shared_ptr<UIDevice> UIDevicePool::copyOf(const std::shared_ptr<const UIDevice>& current) {
    UIDevice* reused = nullptr;
    if (const Release* release = std::get_deleter<Release>(current);
        release != nullptr && release->timesOnlySinceSerial != 0 &&
        current->differsOnlyInTimesFrom(release->timesOnlySince)) {
        const std::lock_guard lock(mutex_);
        const auto found = free_.find(const_cast<UIDevice*>(release->timesOnlySince));
        if (found != free_.end() && found->second == release->timesOnlySinceSerial) {
            reused = found->first;
            free_.erase(found);
        }
    }
    if (reused == nullptr) return copyOf(*current);
    // The version `current` was copied from and left as it was but for the times: those are all that
    // differ. Copies start unmarked.
    try {
        const std::string shown = current->lastSeenView();
        reused->setLastSeen(shown);
        reused->setLastPolled(current->followsPassTime() ? shown : current->lastPolledView());
    } catch (...) {
        delete reused;
        throw;
    }
    reused->unmarkTimesOnly();
    return handOut(reused);
}

void UIDevicePool::markTimesOnly(const std::shared_ptr<UIDevice>& device, const std::shared_ptr<const UIDevice>& previous) {
    device->markTimesOnlySince(*previous);
    Release* release = std::get_deleter<Release>(device);
    if (release == nullptr) return;
    const Release* before = std::get_deleter<Release>(previous);
    release->timesOnlySince = previous.get();
    release->timesOnlySinceSerial = before != nullptr && before->pool.lock().get() == this ? before->serial : 0;
}

void UIDevicePool::setLimit(std::size_t limit) {
    std::vector<UIDevice*> dropped;
    {
        const std::lock_guard lock(mutex_);
        limit_ = limit;
        while (free_.size() > limit_) {
            dropped.push_back(free_.begin()->first);
            free_.erase(free_.begin());
        }
        free_.reserve(limit_);
    }
    for (UIDevice* device : dropped) delete device;
}

std::size_t UIDevicePool::kept() const {
    const std::lock_guard lock(mutex_);
    return free_.size();
}

void UIDevicePool::giveBack(UIDevice* device, std::uint64_t serial) noexcept {
    {
        const std::lock_guard lock(mutex_);
        if (free_.size() < limit_) {
            try {
                // The table has room for the limit: keeping one allocates its entry only, never a rehash.
                free_.emplace(device, serial);
                return;
            } catch (...) {
                // No memory for the entry: the device is deleted instead.
            }
        }
    }
    delete device;
}
