#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class UIDevice;

// Copies of client devices whose storage is reused once every holder has let go of them.
//
// The refresh pass publishes a new version of every device it sees each second, and the old version is
// dropped soon after by whichever reader held it last (the record saver, the live summaries). A copy
// assigned over a released device keeps that device's texts and lists where they fit, instead of
// allocating them afresh here and freeing them on the other thread.
//
// A copy is an ordinary published device: its holders cannot tell it from one made with make_shared.
// Up to the limit (setLimit) released devices are kept; more are deleted. A copy that outlives the pool is deleted.
// Threads: any thread may release a copy; the pool's mutex is held only to take or keep one device.
class UIDevicePool : public std::enable_shared_from_this<UIDevicePool> {
public:
    static std::shared_ptr<UIDevicePool> create();
    ~UIDevicePool();

    // A new device equal to `source` (as a copy of it would be).
    std::shared_ptr<UIDevice> copyOf(const UIDevice& source);

    // How many released devices are kept at most (at least 0).
    void setLimit(std::size_t limit);
    // Released devices kept now.
    std::size_t kept() const;

private:
    UIDevicePool() = default;
    struct Release;
    void giveBack(UIDevice* device) noexcept;

    mutable std::mutex mutex_;
    std::vector<UIDevice*> free_;
    std::size_t limit_ = 256;
};
