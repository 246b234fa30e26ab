#include "foundation/AcnCid.h"

#include <ostream>

const AcnCid& AcnCid::invalid() {
    static const AcnCid kInvalid;
    return kInvalid;
}

std::string AcnCid::toString() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(41);  // "CID{" + 36 + "}"
    text += "CID{";
    for (size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        text += kDigits[bytes[index] >> 4];
        text += kDigits[bytes[index] & 0x0F];
    }
    text += '}';
    return text;
}

std::ostream& operator<<(std::ostream& out, const AcnCid& cid) {
    // Written as one string, so width, fill and base of the stream do not leak into the digits and no
    // flag is changed.
    return out << cid.toString();
}

std::string toLogString(const AcnCid& cid) { return cid.toString(); }
