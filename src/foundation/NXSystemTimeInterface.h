#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

// The process time source. Every component reads time through it, never from std::chrono clocks
// directly, so that the demo server can install its pausable venue clock and pausing the venue pauses
// every timeout and schedule.
//
// Two readings:
// - wall-clock time (getCurrentTimeInMicroseconds): microseconds since the Unix epoch, follows changes of
//   the system time. Only for stored timestamps and history.
// - monotonic time (getMonotonicTimeInMicroseconds): microseconds from an arbitrary origin, never goes
//   back. For timeouts, ages, schedules and send pacing. A duration is never measured from two wall-clock
//   readings; where only wall-clock times are at hand (stored rows), monotonicSpanBetween measures it.
//
// Registration: the first time source constructed registers itself and is returned by getInstance() until
// it is destroyed, even when others are created after it. One time source serves the whole process: the
// program (or the test harness) creates it before the threads that read it start and destroys it after
// they stopped; without one, current() answers built-in system clocks that are never destroyed. Threads
// keep what current() answered across long waits, so nothing with a shorter life than the process (a rig,
// its controller) creates a registered source: it reads current() instead. Implementations must be safe
// to read from any thread.
class NXSystemTimeInterface {
public:
    NXSystemTimeInterface();
    virtual ~NXSystemTimeInterface();
    NXSystemTimeInterface(const NXSystemTimeInterface&) = delete;
    NXSystemTimeInterface& operator=(const NXSystemTimeInterface&) = delete;

    virtual int64_t getCurrentTimeInMicroseconds() const = 0;
    virtual std::chrono::microseconds getCurrentTime() const {
        return std::chrono::microseconds(getCurrentTimeInMicroseconds());
    }

    virtual int64_t getMonotonicTimeInMicroseconds() const = 0;
    std::chrono::microseconds getMonotonicTime() const {
        return std::chrono::microseconds(getMonotonicTimeInMicroseconds());
    }

    // Conversions between the two readings. A source whose monotonic time can stand still while the wall
    // clock runs (the demo's pausable clock) knows the spans it stood still and answers for them; the
    // built-in answers treat both readings as running together.
    //
    // The wall-clock time at which the monotonic reading was `monotonicMicros`.
    virtual int64_t wallTimeAtMonotonic(int64_t monotonicMicros) const;
    // The monotonic time that passed between two wall-clock readings: their difference, less the spans in
    // which monotonic time stood still (negative when `toWallMicros` is the earlier).
    virtual int64_t monotonicSpanBetween(int64_t fromWallMicros, int64_t toWallMicros) const;

    // The registered time source, or null (with an error line in the log) when none exists.
    static NXSystemTimeInterface* getInstance();
    // The registered time source, or else the built-in system clocks. Never fails; use this where a
    // component has no time source of its own injected.
    static const NXSystemTimeInterface& current();

protected:
    struct Unregistered {};
    // A time source that does not take part in registration.
    explicit NXSystemTimeInterface(Unregistered) : registered_(false) {}

private:
    static std::atomic<NXSystemTimeInterface*> instance;
    bool registered_ = true;
};

// The production time source: CLOCK_REALTIME for wall-clock time, CLOCK_MONOTONIC for monotonic time.
class NXLinuxSystemTime : public NXSystemTimeInterface {
public:
    NXLinuxSystemTime() = default;
    int64_t getCurrentTimeInMicroseconds() const override;
    int64_t getMonotonicTimeInMicroseconds() const override;

protected:
    explicit NXLinuxSystemTime(Unregistered tag) : NXSystemTimeInterface(tag) {}
};

// The system clocks as a time source of their own, for a program or a test to create as its process source.
class NXConcreteSystemTime : public NXLinuxSystemTime {
public:
    NXConcreteSystemTime() = default;
    ~NXConcreteSystemTime() override = default;
};

// A time source that moves only when told to: for tests and simulations. Both readings start at the
// values given and move together with advance(); each can also be set on its own. Safe from any thread.
class NXManualSystemTime : public NXSystemTimeInterface {
public:
    explicit NXManualSystemTime(int64_t wallClockMicroseconds = 0, int64_t monotonicMicroseconds = 0)
        : wallClock_(wallClockMicroseconds), monotonic_(monotonicMicroseconds) {}

    int64_t getCurrentTimeInMicroseconds() const override { return wallClock_.load(); }
    int64_t getMonotonicTimeInMicroseconds() const override { return monotonic_.load(); }

    void setCurrentTimeInMicroseconds(int64_t value) { wallClock_.store(value); }
    // Refuses (returns false) to move monotonic time backwards.
    bool setMonotonicTimeInMicroseconds(int64_t value);
    void advance(std::chrono::microseconds step);

private:
    std::atomic<int64_t> wallClock_;
    std::atomic<int64_t> monotonic_;
};
