#pragma once
// controller-run's network-set requests (--set-requests FIFO): the server's network-set service over the
// real set repository of --db, the network controller of --db and --device-op's device controller, with
// hooks that report the rig of --rig open and active.
//
// The requests come one JSON object per line from the named pipe (make it with mkfifo; a process spawned in
// a namespace has no standard input). "op" names a public operation of the service, with its arguments
// under the names the set routes use (their defaults too):
//   {"op":"listSets"}   {"op":"getSet","setId":…}   {"op":"deleteSet","setId":…}   {"op":"discoveryState"}
//   {"op":"renameSet","setId":…,"name":…[,"abbreviation":…]}   {"op":"captureBaseline"}
//   {"op":"captureSet","name":…,"selectedUniverseKeys":[…],"allowUnsettled":false,"includeOffline":false}
//   {"op":"replaceSnapshot","setId":…,"selectedUniverseKeys":[…],"allowUnsettled":…,"includeOffline":…}
//   {"op":"reassociateDevices","setId":…,"revision":…,"pairs":[…]}
//   {"op":"compareSet","setId":…}   {"op":"getOperation","operationId":…}
//   {"op":"recallSet","setId":…,"comparisonToken":…,"applyAvailableChangesAnyway":false,"selection":null}
//   {"op":"matchMvrSet","setId":…}   {"op":"assignMvrDevices","setId":…,"revision":…,"assignments":{…}}
//   {"op":"reviewMvrApply","setId":…,"writeLabels":false}   {"op":"applyMvr","setId":…,"token":…}
//   {"op":"createPlanSet","file":…,"name":…}  (imports the MVR file and stores it as a plan Set of the rig;
//                                             answers the Set as getSet reads it)
//   {"op":"exportMvr","setId":…,"file":…,"excluded":[…]}  (prepares the Set's MVR export at its current
//                                             revision and writes the file; answers the preparation, its
//                                             token replaced by "file" when the export was made)
//   {"op":"waitSettled","seconds":S}  (waits until discovery has settled, S seconds at most; answers the
//                                      discovery state)
// Each request prints one line {"set": result} to standard output, or {"set": {"error": type, "message",
// "identifyingDevices"}} (type: the error class, "invalid_argument" or "json"; the count only for a pending
// discovery). The requests are done when the last writer closes the pipe.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

class NetworkSetService;
class INetworkController;
class INetworkSetRepository;
class SetExchangeService;

namespace controllerrun {

// What the requests run against: the service, and beside it the network and the store of the open rig.
struct SetRequestTarget {
    NetworkSetService& service;
    INetworkController& network;
    INetworkSetRepository& repository;
    std::string rigId;
    SetExchangeService* exchange = nullptr;  // the MVR exchange over the same store
};

// One request run against the service: the {"set": …} line's value.
nlohmann::json runSetRequest(const SetRequestTarget& target, const nlohmann::json& request,
                             const std::atomic<bool>& stopping);

class SetRequestDriver {
public:
    SetRequestDriver(SetRequestTarget target, std::string fifoPath);
    ~SetRequestDriver();
    SetRequestDriver(const SetRequestDriver&) = delete;
    SetRequestDriver& operator=(const SetRequestDriver&) = delete;

    // Starts reading the pipe on a thread of its own.
    void start();
    // The pipe was closed by its last writer (or could not be opened) and every request is answered.
    bool done() const { return done_.load(); }
    // Ends the reading thread after the running request.
    void stop();

private:
    void run();

    SetRequestTarget target_;
    std::string fifoPath_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::thread worker_;
};

}  // namespace controllerrun
