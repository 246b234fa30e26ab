/*
 * Builds capture records in memory and writes them to a file in batches. The two write calls take
 * the writer's mutex, settle the time stamp and pass the datagram to appendLocked, which charges
 * the budget, lays out the headers and appends the whole record to `pending_`; writePending moves
 * that buffer to the file. A process-wide list of open writers lets flushAll() reach them all. A
 * writer joins the list after a successful open() and leaves it before its file changes or closes,
 * with its own mutex not held at either moment.
 */
#include "net/SimplePcapWriter.h"

#include <cstring>

#include <arpa/inet.h>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

// 65507 bytes; with the 28 header bytes the IPv4 total length reaches 65535, the most its 16-bit
// field can hold.
constexpr size_t kMaxUdpPayload = 65535 - 20 - 8;

void put16(uint8_t* at, uint16_t networkValue) { std::memcpy(at, &networkValue, 2); }
void put32(uint8_t* at, uint32_t networkValue) { std::memcpy(at, &networkValue, 4); }

// The header's ten 16-bit words in network order.
void serialise(const SimplePcapWriter::IPv4Header& header, uint8_t* out) {
    // Written field by field, so neither the struct's padding nor its host-order numbers reach the
    // file. `out` needs room for 20 bytes.
    out[0] = header.versionAndHeaderLength;
    out[1] = header.typeOfService;
    put16(out + 2, htons(header.totalLength));
    put16(out + 4, htons(header.identification));
    put16(out + 6, htons(header.flagsAndFragmentOffset));
    out[8] = header.timeToLive;
    out[9] = header.protocol;
    put16(out + 10, htons(header.headerChecksum));
    put32(out + 12, htonl(header.sourceAddress));
    put32(out + 16, htonl(header.destinationAddress));
}

// RFC 791: the ones' complement of the ones' complement sum of the 16-bit words in network order.
uint16_t checksumOf(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    // The carries gather in the upper half and are folded back in below: a sum of 0x2ABCD becomes
    // 0xABCD + 2 = 0xABCF, and its complement is 0x5430.
    for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

}  // namespace

namespace {

// The writers with a file open, for flushAll(). Lock order: this mutex before a writer's own.
std::mutex& openWritersMutex() {
    // A local static is built on first use, so a writer that is itself a static object finds the
    // mutex ready.
    static std::mutex mutex;
    return mutex;
}
std::vector<SimplePcapWriter*>& openWriters() {
    static std::vector<SimplePcapWriter*> writers;
    return writers;
}
void listOpen(SimplePcapWriter* writer, bool open) {
    std::lock_guard lock(openWritersMutex());
    auto& writers = openWriters();
    // Removing first keeps a writer from being listed twice; for one that is not listed it does
    // nothing.
    std::erase(writers, writer);
    if (open) writers.push_back(writer);
}

}  // namespace

// Without the close() the list would keep a pointer to a destroyed writer, and flushAll() would
// follow it.
SimplePcapWriter::~SimplePcapWriter() { close(); }

void SimplePcapWriter::flushAll() {
    // Held for the whole loop: a writer that is closing waits in listOpen until the loop ends, so
    // the pointers stay valid.
    std::lock_guard lock(openWritersMutex());
    for (SimplePcapWriter* writer : openWriters()) writer->flush();
}

uint16_t SimplePcapWriter::hostToNet16(uint16_t value) { return htons(value); }
uint32_t SimplePcapWriter::hostToNet32(uint32_t value) { return htonl(value); }

uint16_t SimplePcapWriter::calculateIPv4Checksum(const IPv4Header& header) {
    const size_t length = size_t(header.versionAndHeaderLength & 0x0F) * 4;
    if (length == 0) return 0xFFFF;
    IPv4Header copy = header;
    copy.headerChecksum = 0;
    // 60 bytes is the longest header the four-bit length can claim, 15 x 4.
    uint8_t bytes[60] = {};
    serialise(copy, bytes);  // options, if the length claims any, count as zero words
    return checksumOf(bytes, length);
}

bool SimplePcapWriter::open(const std::string& path) {
    // Off the list while the file changes (flushAll never waits on this writer's lock meanwhile).
    listOpen(this, false);
    {
        std::lock_guard lock(mutex_);
        // Reopening first completes the earlier file, so its waiting records do not end up in the
        // new one.
        if (file_.is_open()) {
            writePending();
            file_.close();
        }
        pending_.clear();
        headerWritten_ = false;
        file_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!file_.is_open()) {
            NXLogging::logPlain(NXLogging::LogLevel::warning, "Failed to open PCAP file: " + path);
            return false;
        }
        writeFileHeader();
    }
    // Only after the writer's mutex is released: taking the list mutex under it would reverse the
    // lock order and could deadlock with flushAll().
    listOpen(this, true);
    return true;
}

bool SimplePcapWriter::isOpen() const {
    std::lock_guard lock(mutex_);
    return file_.is_open();
}

void SimplePcapWriter::writeFileHeader() {
    if (headerWritten_) return;
    struct {
        uint32_t magic = kMagic;
        uint16_t major = 2;
        uint16_t minor = 4;
        int32_t zone = 0;
        uint32_t accuracy = 0;
        uint32_t snapshotLength = kSnapshotLength;
        uint32_t linkType = kLinkTypeEthernet;
    } header;
    // 4 + 2 + 2 + 4 x 4 = 24 bytes: the struct goes to the file as it lies in memory, so padding
    // would shift the fields.
    static_assert(sizeof header == 24);
    file_.write(reinterpret_cast<const char*>(&header), sizeof header);
    file_.flush();
    headerWritten_ = true;
}

void SimplePcapWriter::writeUdpPacket(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                                      std::span<const uint8_t> payload, uint8_t ttl, std::chrono::microseconds timestamp) {
    if (payload.size() > kMaxUdpPayload) return;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        if (!file_.is_open()) return;
        int64_t micros = timestamp.count();
        if (micros == 0) micros = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
        taken = appendLocked(source, destination, sourcePort, destinationPort, payload, ttl, micros);
    }
    // Logged after the block has released the mutex, so other threads need not wait for the log
    // line.
    if (!taken) reportRefusal();
}

bool SimplePcapWriter::writeUdpPacketUntil(IPv4 source, IPv4 destination, uint16_t sourcePort,
                                           uint16_t destinationPort, std::span<const uint8_t> payload, uint8_t ttl,
                                           std::chrono::microseconds until) {
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        // True although nothing is recorded: false is kept for the end of the window.
        if (!file_.is_open()) return true;
        // Read under the lock, as writeUdpPacket does: the records' times rise in file order.
        const int64_t micros = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
        // `until` itself still belongs to the window: with 5000000, a reading of 5000000 is
        // recorded and 5000001 ends it. Tested before the payload size, so an oversized datagram
        // ends the window too.
        if (micros > until.count()) {
            writePending();
            return false;
        }
        if (payload.size() > kMaxUdpPayload) return true;
        taken = appendLocked(source, destination, sourcePort, destinationPort, payload, ttl, micros);
    }
    if (!taken) reportRefusal();
    return true;
}

void SimplePcapWriter::setBudget(std::shared_ptr<PcapByteBudget> budget) {
    std::lock_guard lock(mutex_);
    budget_ = std::move(budget);
}

void SimplePcapWriter::reportRefusal() {
    // The flag lives in the shared budget, so of all the writers that use it one logs the line.
    if (!budget_ || !budget_->firstRefusal()) return;
    NXLogging::logPlain(NXLogging::LogLevel::warning, "Packet capture stopped: the capture files reached their limit of " +
                                                          std::to_string(budget_->limit()) + " bytes");
}

bool SimplePcapWriter::appendLocked(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                                    std::span<const uint8_t> payload, uint8_t ttl, int64_t micros) {
    uint8_t frame[16 + kFrameOverhead] = {};
    // The charge is 16 + 42 = 58 bytes plus the payload, so 100 payload bytes take 158. It comes
    // before anything is appended; a refused record leaves no trace in the buffer.
    if (budget_ && !budget_->take(sizeof frame + payload.size())) {
        writePending();  // what waits goes out: the capture ends as at the end of its window
        return false;
    }
    const uint32_t capturedLength = uint32_t(payload.size() + kFrameOverhead);
    // 1500000 µs becomes 1 s and 500000 µs. Both lengths are equal because no payload is cut.
    const uint32_t record[4] = {uint32_t(micros / 1000000), uint32_t(micros % 1000000), capturedLength, capturedLength};
    std::memcpy(frame, record, sizeof record);

    uint8_t* ethernet = frame + 16;  // both MAC addresses zero
    ethernet[12] = 0x08;
    ethernet[13] = 0x00;

    IPv4Header ip;
    ip.totalLength = uint16_t(payload.size() + 28);
    ip.timeToLive = ttl;
    ip.sourceAddress = source.value;
    ip.destinationAddress = destination.value;
    // Summed as written, its checksum field still 0: what calculateIPv4Checksum gives, without a copy.
    serialise(ip, ethernet + 14);
    // Must follow serialise, which fills the bytes summed here. With 4 payload bytes, a ttl of 64
    // and zero addresses the words add up to 0x4500 + 0x0020 + 0x4011 = 0x8531, so 0x7ACE is
    // stored.
    put16(ethernet + 24, htons(checksumOf(ethernet + 14, 20)));

    uint8_t* udp = ethernet + 34;
    put16(udp, htons(sourcePort));
    put16(udp + 2, htons(destinationPort));
    put16(udp + 4, htons(uint16_t(payload.size() + 8)));
    // udp[6..7]: checksum 0, none

    const auto now = std::chrono::steady_clock::now();
    if (pending_.empty()) {
        // Room for the worst case, a buffer just below the flush threshold plus the largest
        // record, so appending does not reallocate.
        pending_.reserve(kFlushBytes + sizeof frame + kMaxUdpPayload);
        pendingSince_ = now;
    }
    const size_t at = pending_.size();
    pending_.resize(at + sizeof frame + payload.size());
    std::memcpy(pending_.data() + at, frame, sizeof frame);
    // An empty span may have a null pointer, which memcpy must not get even for 0 bytes.
    if (!payload.empty()) std::memcpy(pending_.data() + at + sizeof frame, payload.data(), payload.size());
    // The age comes from the steady clock, not from the record's stamp, which a caller may choose
    // freely. A record with the largest payload, 65565 bytes, goes out at once.
    if (pending_.size() >= kFlushBytes || now - pendingSince_ >= kFlushInterval) writePending();
    return true;
}

void SimplePcapWriter::writePending() {
    if (pending_.empty()) return;
    file_.write(pending_.data(), std::streamsize(pending_.size()));
    file_.flush();
    pending_.clear();
}

void SimplePcapWriter::flush() {
    std::lock_guard lock(mutex_);
    if (file_.is_open()) writePending();
}

void SimplePcapWriter::close() {
    // Before the writer's own mutex, as the lock order demands; this also waits for a flushAll()
    // in progress.
    listOpen(this, false);
    std::lock_guard lock(mutex_);
    if (file_.is_open()) {
        writePending();
        file_.close();
        headerWritten_ = false;
    }
}
