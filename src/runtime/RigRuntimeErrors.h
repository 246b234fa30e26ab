#pragma once
#include <stdexcept>

// The refusals of the rig runtime service; the rig runtime routes map them to HTTP answers.

// No session user: "A session user is required" (403).
class RigRuntimeForbiddenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rig to open does not exist: "rig_not_found" (404).
class RigRuntimeNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The runtime is locked to the platform, or not in the right condition ("runtime_busy") (409).
class RigRuntimeConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The runtime, or an active rig's discovery, failed to start: "Runtime startup failed" (500).
class RigRuntimeStartFailedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
