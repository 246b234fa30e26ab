/*
 * Renders a device identity as log text and reports identities that carry an address but no UUID.
 * The constructor and the address setters store the value first and build the warning through
 * toString() afterwards, so the text already shows the new address. Such an identity is kept as it
 * is; the warning is the sole reaction.
 */
#include "devicemodel/UnifiedDeviceId.h"

#include <ostream>

#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"

UUIDv4 randomUuid() { return StringFunctions::randomUuidV4(); }

std::string uuidText(const UUIDv4& uuid) { return StringFunctions::uuidToString(uuid); }

// The first dash of the long form stands at index 8, so the cut takes in whole bytes and no dash.
std::string uuidShortText(const UUIDv4& uuid) { return uuidText(uuid).substr(0, 8); }

namespace {

void warn(const std::string& text) { NXLogging::logPlain(NXLogging::LogLevel::warning, text); }

}  // namespace

UnifiedDeviceId::UnifiedDeviceId(const UUIDv4& uuid, const IPv4& ip, const RdmUid& rdmUid, const AcnCid& cid)
    : uuid_(uuid), ip_(ip), rdmUid_(rdmUid), cid_(cid) {
    // A fully empty id stays silent. The level is asked before the text is built, so a disabled
    // level costs no string work.
    if (!hasValidUuid() && (hasValidIp() || hasValidRdmUid() || hasValidCid()) &&
        NXLogging::isEnabled(NXLogging::LogLevel::warning))
        warn("Invalid UnifiedDeviceId: created without UUID: " + toString());
}

void UnifiedDeviceId::setIp(const IPv4& ip) {
    ip_ = ip;
    // Only the UUID is tested, so clearing the IP of an id without UUID warns as well.
    if (!hasValidUuid() && NXLogging::isEnabled(NXLogging::LogLevel::warning))
        warn("Invalid UnifiedDeviceId: Setting IP on " + toString() + ": new IP=" + ip.toString());
}

void UnifiedDeviceId::setRdmUid(const RdmUid& uid) {
    rdmUid_ = uid;
    if (!hasValidUuid() && NXLogging::isEnabled(NXLogging::LogLevel::warning))
        warn("Invalid UnifiedDeviceId: Setting RdmUid on " + toString() + ": new RdmUid=" + uid.toString());
}

void UnifiedDeviceId::setCid(const AcnCid& cid) {
    cid_ = cid;
    if (!hasValidUuid() && NXLogging::isEnabled(NXLogging::LogLevel::warning))
        warn("Invalid UnifiedDeviceId: Setting CID on " + toString() + ": new CID=" + cid.toString());
}

std::string UnifiedDeviceId::toString() const {
    std::string text = "UnifiedDeviceId{";
    bool first = true;
    // The comma goes in front of a field, not behind it: with only an IP and a CID the text starts
    // "{ip=" and has one ", " before "cid=".
    auto field = [&](const char* name, const std::string& value) {
        if (!first)
            text += ", ";
        first = false;
        text += name;
        text += value;
    };
    if (hasValidUuid())
        field("uuid=", uuidShortText(uuid_));
    if (hasValidIp())
        field("ip=", ip_.toString());
    if (hasValidRdmUid())
        field("rdmUid=", rdmUid_.toString());
    if (hasValidCid())
        field("cid=", cid_.toString());
    text += '}';
    return text;
}

std::ostream& operator<<(std::ostream& out, const UnifiedDeviceId& id) { return out << id.toString(); }

std::string toLogString(const UnifiedDeviceId& id) { return id.toString(); }
