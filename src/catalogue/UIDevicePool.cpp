#include "catalogue/UIDevicePool.h"

#include "rest/UIDevice.h"

struct UIDevicePool::Release {
    std::weak_ptr<UIDevicePool> pool;
    void operator()(UIDevice* device) const noexcept {
        if (const std::shared_ptr<UIDevicePool> owner = pool.lock()) {
            owner->giveBack(device);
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
    for (UIDevice* device : free_) delete device;
}

std::shared_ptr<UIDevice> UIDevicePool::copyOf(const UIDevice& source) {
    UIDevice* reused = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            reused = free_.back();
            free_.pop_back();
        }
    }
    if (reused == nullptr) return std::shared_ptr<UIDevice>(new UIDevice(source), Release{weak_from_this()});
    try {
        // Every member is assigned: nothing of the device it held stays.
        *reused = source;
    } catch (...) {
        delete reused;
        throw;
    }
    return std::shared_ptr<UIDevice>(reused, Release{weak_from_this()});
}

void UIDevicePool::setLimit(std::size_t limit) {
    std::vector<UIDevice*> dropped;
    {
        const std::lock_guard lock(mutex_);
        limit_ = limit;
        if (free_.size() > limit_) {
            dropped.assign(free_.begin() + static_cast<std::ptrdiff_t>(limit_), free_.end());
            free_.resize(limit_);
        }
        free_.reserve(limit_);
    }
    for (UIDevice* device : dropped) delete device;
}

std::size_t UIDevicePool::kept() const {
    const std::lock_guard lock(mutex_);
    return free_.size();
}

void UIDevicePool::giveBack(UIDevice* device) noexcept {
    {
        const std::lock_guard lock(mutex_);
        // The storage is reserved up to the limit: keeping one never allocates.
        if (free_.size() < limit_ && free_.size() < free_.capacity()) {
            free_.push_back(device);
            return;
        }
    }
    delete device;
}
