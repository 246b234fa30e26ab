#include "foundation/ThreadSignalStack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "foundation/NXLogging.h"

namespace {

std::size_t pageBytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::size_t stackBytes(std::size_t page) {
    std::size_t bytes = ThreadSignalStack::kMinimumBytes;
    // glibc's SIGSTKSZ follows the CPU's register state (AVX-512 needs more than the old constant).
    const long recommended = ::sysconf(_SC_SIGSTKSZ);
    if (recommended > 0)
        bytes = std::max(bytes, static_cast<std::size_t>(recommended));
    return (bytes + page - 1) / page * page;
}

void warnNoStack(const char* step) {
    NXLOG_WARNING()
        .kv("step", step)
        .errorMessage(std::strerror(errno))
        .message("No alternate signal stack for this thread: an overflow here leaves no crash record");
}

} // namespace

ThreadSignalStack::ThreadSignalStack() {
    const std::size_t page = pageBytes();
    const std::size_t bytes = stackBytes(page);
    void* mapping = ::mmap(nullptr, page + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        warnNoStack("mmap");
        return;
    }
    // Stacks grow down: the page below the stack is the one a runaway handler reaches.
    if (::mprotect(mapping, page, PROT_NONE) != 0) {
        warnNoStack("mprotect");
        ::munmap(mapping, page + bytes);
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = bytes;
    if (::sigaltstack(&stack, &previous_) != 0) {
        warnNoStack("sigaltstack");
        ::munmap(mapping, page + bytes);
        return;
    }
    mapping_ = mapping;
    mappingBytes_ = page + bytes;
}

ThreadSignalStack::~ThreadSignalStack() {
    if (mapping_ == nullptr)
        return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != static_cast<char*>(mapping_) + pageBytes()) {
        // Replaced by someone who may put ours back later: keeping the mapping costs its size once; unmapping
        // it could leave the thread a stack that is gone.
        return;
    }
    stack_t previous = previous_;
    previous.ss_flags &= SS_DISABLE;
    ::sigaltstack(&previous, nullptr);
    ::munmap(mapping_, mappingBytes_);
}

bool ThreadSignalStack::threadHasOne() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}
