#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/IPv4.h"

// The bytes that several capture files may take together (records with their headers): a flood fills
// at most that much disk. Any thread, lock-free.
class PcapByteBudget {
public:
    explicit PcapByteBudget(uint64_t bytes) : limit_(bytes) {}
    // True when `bytes` more fit; they are then counted.
    bool take(uint64_t bytes) {
        uint64_t used = used_.load(std::memory_order_relaxed);
        while (used + bytes <= limit_)
            if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
        return false;
    }
    // True the first time only: whoever was refused first says so.
    bool firstRefusal() { return !reported_.exchange(true); }
    uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    uint64_t limit() const { return limit_; }

private:
    const uint64_t limit_;
    std::atomic<uint64_t> used_{0};
    std::atomic<bool> reported_{false};
};

// Writes a classic libpcap capture (microsecond time stamps, native byte order, Ethernet link type) of
// UDP datagrams, synthesising the Ethernet (zero MACs) and IPv4 (20 bytes, checksummed) headers. The UDP
// checksum is written as 0, "no checksum".
//
// Records gather in memory and go to the file in one write once kFlushBytes have gathered or, at the next
// record, the oldest waiting one is kFlushInterval old; flush() and close() write out whatever waits, so a
// capture that is stopped keeps every record. flushAll() writes out what every open writer of the process
// holds (before its files are read or sent while it runs). With a budget, a record that does not fit in
// it is not recorded (the first refusal of a budget is logged once).
//
// Threads: any thread; one mutex serialises whole records, so records never interleave.
class SimplePcapWriter {
public:
    struct IPv4Header {
        uint8_t versionAndHeaderLength = 0x45;
        uint8_t typeOfService = 0;
        uint16_t totalLength = 0;
        uint16_t identification = 0;
        uint16_t flagsAndFragmentOffset = 0;
        uint8_t timeToLive = 64;
        uint8_t protocol = 17;
        uint16_t headerChecksum = 0;
        uint32_t sourceAddress = 0;       // host order
        uint32_t destinationAddress = 0;  // host order
    };

    static constexpr uint32_t kMagic = 0xA1B2C3D4;
    static constexpr uint32_t kSnapshotLength = 65535;
    static constexpr uint32_t kLinkTypeEthernet = 1;
    static constexpr size_t kFrameOverhead = 14 + 20 + 8;  // Ethernet + IPv4 + UDP headers
    static constexpr size_t kFlushBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kFlushInterval{1000};

    SimplePcapWriter() = default;
    ~SimplePcapWriter();
    SimplePcapWriter(const SimplePcapWriter&) = delete;
    SimplePcapWriter& operator=(const SimplePcapWriter&) = delete;

    // Creates (truncates) the file and writes the global header. Logs "Failed to open PCAP file: <path>"
    // and answers false when the file cannot be created.
    bool open(const std::string& path);
    bool isOpen() const;
    // One record; nothing when the file is not open. A timestamp of 0 takes the monotonic clock's now.
    // Datagrams too long for an IPv4 packet (over 65507 bytes) are not recorded.
    void writeUdpPacket(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                        std::span<const uint8_t> payload, uint8_t ttl, std::chrono::microseconds timestamp);
    // The same with the monotonic clock's now while that is not past `until` (monotonic µs); past it,
    // nothing is recorded and what waits is written out, as flush() does (a capture window that ended).
    // One reading of the clock decides both. False once `until` has passed (the window ended).
    bool writeUdpPacketUntil(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                             std::span<const uint8_t> payload, uint8_t ttl, std::chrono::microseconds until);
    // Writes the records that wait in memory to the file.
    void flush();
    // Shared with other writers; null: no bound. Set before the first record.
    void setBudget(std::shared_ptr<PcapByteBudget> budget);
    // Writes what waits, then closes the file.
    void close();
    // flush() on every writer of the process that has a file open.
    static void flushAll();

    // RFC 791 header checksum over (header length x 4) bytes with the checksum field taken as 0; 0xFFFF for
    // a header length of 0. Write the number in network byte order.
    static uint16_t calculateIPv4Checksum(const IPv4Header& header);
    static uint16_t hostToNet16(uint16_t value);
    static uint32_t hostToNet32(uint32_t value);

private:
    void writeFileHeader();
    void writePending();  // under mutex_
    // One record stamped `micros`, under mutex_ with the file open and the payload within bounds; false
    // when the budget refused it.
    bool appendLocked(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                      std::span<const uint8_t> payload, uint8_t ttl, int64_t micros);
    // After a refusal, with mutex_ released.
    void reportRefusal();

    // Guards the file, `headerWritten_` and `pending_`; a leaf lock (appendLocked runs under it).
    mutable std::mutex mutex_;
    std::ofstream file_;
    bool headerWritten_ = false;
    std::vector<char> pending_;  // records not yet written to the file
    std::shared_ptr<PcapByteBudget> budget_;
    std::chrono::steady_clock::time_point pendingSince_{};  // when the oldest of them was made
};
