#pragma once
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "foundation/AcnCid.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

// A random version-4 UUID, byte 0 first in its text form. All sixteen bytes zero means "no UUID".
using UUIDv4 = std::array<uint8_t, 16>;

// A fresh random version-4 UUID (RFC 4122 variant) from OpenSSL's generator (RAND_bytes). Safe to call
// from any thread; every protocol bridge calls it when it creates a unified device.
UUIDv4 randomUuid();

// The 36-character lower-case text of a UUID (8-4-4-4-12).
std::string uuidText(const UUIDv4& uuid);
// The first four bytes as eight lower-case hex digits: the short form used in log lines and reports.
std::string uuidShortText(const UUIDv4& uuid);
inline bool isValidUuid(const UUIDv4& uuid) { return uuid != UUIDv4{}; }

// The identity of one physical device inside the server: its UUID, plus the protocol addresses it was
// seen under (IPv4, RDM UID, ACN CID). Only the UUID decides equality and order; the addresses are the
// keys by which the unified device manager finds devices. A plain value type.
//
// An id with addresses but no UUID is accepted but reported (one warning line) by the four-field
// constructor and by setIp, setRdmUid and setCid.
class UnifiedDeviceId {
public:
    UnifiedDeviceId() = default;
    UnifiedDeviceId(const UUIDv4& uuid, const IPv4& ip, const RdmUid& rdmUid, const AcnCid& cid);

    const UUIDv4& getUuid() const { return uuid_; }
    const IPv4& getIp() const { return ip_; }
    const RdmUid& getRdmUid() const { return rdmUid_; }
    const AcnCid& getCid() const { return cid_; }

    void setUuid(const UUIDv4& uuid) { uuid_ = uuid; }
    void setIp(const IPv4& ip);
    void setRdmUid(const RdmUid& uid);
    void setCid(const AcnCid& cid);

    bool hasValidUuid() const { return isValidUuid(uuid_); }
    bool hasValidIp() const { return ip_.value != 0; }
    bool hasValidRdmUid() const { return !rdmUid_.isEmpty(); }
    bool hasValidCid() const { return cid_ != AcnCid::invalid(); }

    // "UnifiedDeviceId{uuid=1a2b3c4d, ip=10.0.0.5, rdmUid=7ff7:1, cid=CID{...}}" with only the valid
    // fields; an empty id is "UnifiedDeviceId{}".
    std::string toString() const;

    // By UUID only (byte-wise, unsigned, byte 0 first); the addresses are not compared.
    friend bool operator==(const UnifiedDeviceId& a, const UnifiedDeviceId& b) { return a.uuid_ == b.uuid_; }
    friend bool operator<(const UnifiedDeviceId& a, const UnifiedDeviceId& b) { return a.uuid_ < b.uuid_; }

private:
    UUIDv4 uuid_{};
    IPv4 ip_{};
    RdmUid rdmUid_{};
    AcnCid cid_{};
};

// Writes toString(); the stream's format flags are not changed.
std::ostream& operator<<(std::ostream& out, const UnifiedDeviceId& id);
std::string toLogString(const UnifiedDeviceId& id);
