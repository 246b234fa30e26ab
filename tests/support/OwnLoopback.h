#pragma once
// A loopback of the test's own: for tests of programs that listen on a fixed port of 127.0.0.1 (the demo
// on 3090, as in production), so that two test runs on one host (two CI jobs, a developer's run beside
// one) never meet on that port. As root the calling thread moves into a fresh network namespace whose
// loopback is up; the programs it starts from then on inherit it. The guard's end moves the thread back.
// Without root the tests run on the host's loopback, except under CI (see Peers.h), where that is a
// failure with its reason: `reason()` says why no namespace was made.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvtest {

class OwnLoopback {
public:
    OwnLoopback() {
        if (::geteuid() != 0) {
            reason_ = "root is needed to give the test a loopback of its own";
            return;
        }
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            reason_ = std::string("cannot open the thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            ::close(original_);
            original_ = -1;
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (!up) reason_ = std::string("cannot bring the new loopback up: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        if (!up) {  // back to the host's loopback
            (void)::setns(original_, CLONE_NEWNET);
            ::close(original_);
            original_ = -1;
        }
    }
    ~OwnLoopback() {
        if (original_ < 0) return;
        (void)::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
    OwnLoopback(const OwnLoopback&) = delete;
    OwnLoopback& operator=(const OwnLoopback&) = delete;

    // Empty when the thread is in a namespace of its own with its loopback up.
    const std::string& reason() const { return reason_; }

private:
    int original_ = -1;
    std::string reason_;
};

}  // namespace korvtest
