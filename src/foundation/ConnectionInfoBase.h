#pragma once

namespace util {

// The polymorphic base of every connection record (where a datagram came from and arrived). It has no
// data: device stores keep a record of a device's last datagram beside its protocol record and may hold
// it through this base.
class ConnectionInfoBase {
public:
    ConnectionInfoBase() = default;
    ConnectionInfoBase(const ConnectionInfoBase&) = default;
    ConnectionInfoBase& operator=(const ConnectionInfoBase&) = default;
    virtual ~ConnectionInfoBase() = default;

    // No data, so any two are equal; lets derived records default their own comparison.
    bool operator==(const ConnectionInfoBase&) const = default;
};

}  // namespace util
