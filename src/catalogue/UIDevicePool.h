#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class UIDevice;

// Copies of client devices whose storage is reused once every holder has let go of them.
//
// The refresh pass publishes a new version of every device it sees each second, and the old version is
// dropped soon after by whichever reader held it last (the record saver, the live summaries). A copy
// assigned over a released device keeps that device's texts and lists where they fit, instead of
// allocating them afresh here and freeing them on the other thread.
//
// Most passes change a device's times only: version N+1 is version N with new times. When version N+1 is
// copied again, the storage of version N, released meanwhile and untouched since, already holds all of it
// but the times, so only those are written (copyOf of a shared device).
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
    // The same for a published device. When `current` is a copy of this pool marked by markTimesOnly, and
    // the storage of the version it was marked against is released and not reused since, that storage
    // takes the times of `current` instead of a whole copy.
    std::shared_ptr<UIDevice> copyOf(const std::shared_ptr<const UIDevice>& current);
    // Marks `device` as differing from `previous` in nothing but its times (UIDevice::markTimesOnlySince)
    // and, when both are copies of this pool, remembers which storage `previous` is for the next copy.
    void markTimesOnly(const std::shared_ptr<UIDevice>& device, const std::shared_ptr<const UIDevice>& previous);

    // How many released devices are kept at most (at least 0).
    void setLimit(std::size_t limit);
    // Released devices kept now.
    std::size_t kept() const;

private:
    UIDevicePool() = default;
    struct Release;
    std::shared_ptr<UIDevice> handOut(UIDevice* device);
    void giveBack(UIDevice* device, std::uint64_t serial) noexcept;

    // Guards `free_` and `limit_`; a leaf lock (devices are built and freed outside it).
    mutable std::mutex mutex_;
    // Released devices and the serial each had: a storage handed out again gets a new one.
    std::unordered_map<UIDevice*, std::uint64_t> free_;
    std::size_t limit_ = 256;
};
