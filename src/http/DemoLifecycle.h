#pragma once
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ks {

// Demo mode cannot run on this installation (the demo program is not beside the server).
class DemoUnsupportedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Another start or stop is in progress, or this start was overtaken by a stop.
class DemoConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The demo program failed to start or did not become ready.
class DemoStartFailedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The demo lifecycle as the demo routes see it (made by the server area). Each call returns the state
// document: "state" ("stopped", "starting", "running", "failed"), "supported", and as the state has them
// "baseUrl", "instance", "reason", "error", "runtime".
//
// Threads: state() is called on the I/O thread and must answer at once (it never waits for a child);
// start() and stop() block for seconds and run on the server's workers.
class IDemoLifecycleService {
public:
    virtual ~IDemoLifecycleService() = default;
    virtual nlohmann::json state() = 0;
    // Starts the demo, or reports the running one (takeOver: another client takes it over).
    virtual nlohmann::json start(bool takeOver) = 0;
    virtual nlohmann::json stop(const std::string& reason) = 0;
};

} // namespace ks
