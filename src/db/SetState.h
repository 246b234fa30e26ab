#pragma once
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ks::sets {

// The one process-wide recursive mutex of every network-set operation: the set repository, the set
// service, the set exchange and the demo set writer each hold it for a whole operation, so captures,
// renames, recalls and imports never interleave. Made on first use; lives until the process exits.
//
// Lock order: taken before the store lock (and before the set service's own state mutex), never while
// the store lock is held.
std::recursive_mutex& setStateMutex();

// A set operation conflicts with the stored or current state, for example a name already used in the
// rig. The message is meant for the user.
class NetworkSetConflictError : public std::runtime_error {
public:
    explicit NetworkSetConflictError(const std::string& message) : std::runtime_error(message) {}
};

// A capture would take a network whose devices are still being identified; carries how many are.
class NetworkSetDiscoveryPendingError : public NetworkSetConflictError {
public:
    NetworkSetDiscoveryPendingError(const std::string& message, std::uint64_t identifyingDevices)
        : NetworkSetConflictError(message), identifyingDevices_(identifyingDevices) {}
    std::uint64_t identifyingDevices() const { return identifyingDevices_; }

private:
    std::uint64_t identifyingDevices_;
};

// The set (or the fixture, review or operation named) is not in the open rig.
class NetworkSetNotFoundError : public std::runtime_error {
public:
    explicit NetworkSetNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

// The operation needs the live network and no active rig runtime is ready.
class NetworkSetRuntimeUnavailableError : public std::runtime_error {
public:
    explicit NetworkSetRuntimeUnavailableError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace ks::sets
