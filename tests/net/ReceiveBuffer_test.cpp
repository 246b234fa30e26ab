// The receive buffer a socket asks the kernel for, for protocols that take bursts of replies.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "net/BoostUdpSocket.h"

namespace {

constexpr size_t kAsked = 2 * 1024 * 1024;

size_t systemLimit() {
    size_t value = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> value;
    return value;
}

// What the kernel grants: twice the request, or twice the system limit without CAP_NET_ADMIN.
size_t expectedGrant() {
    if (geteuid() == 0) return 2 * kAsked;
    return 2 * std::min(kAsked, systemLimit());
}

TEST(ReceiveBuffer, AskedBeforeOpenIsAppliedAtOpenAndKeptForTheNextOpen) {
    BoostUdpSocket socket;
    EXPECT_EQ(socket.setReceiveBufferSize(kAsked), 0u) << "not open yet";
    socket.open(0);
    // Asking again on the open socket reports what the open applied.
    EXPECT_EQ(socket.setReceiveBufferSize(kAsked), expectedGrant());
    socket.close();
    EXPECT_EQ(socket.setReceiveBufferSize(kAsked), 0u);
    socket.open(0);
    EXPECT_EQ(socket.setReceiveBufferSize(kAsked), expectedGrant());
}

}  // namespace
