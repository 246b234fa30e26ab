/*
 * Reads JSON requests line by line from a named pipe on a worker thread, runs them one after
 * another against the network-set service and prints a result line for each it runs. run() cuts
 * the byte stream into lines, and runSetRequest picks the operation by "op" and turns exceptions
 * into a JSON error value, so a bad request does not end the thread. Two atomic flags link the
 * threads: stop() sets stopping_, which run() and waitSettled poll, and the worker sets done_ as
 * it leaves.
 */
#include "ControllerRunSets.h"
#include "ControllerRunText.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "controllers/INetworkController.h"
#include "db/NetworkSetRepository.h"
#include "db/SetState.h"
#include "mvr/Import.h"
#include "mvr/SetExchangeService.h"
#include "sets/NetworkSetService.h"

namespace controllerrun {

namespace {

using nlohmann::json;

// Also bounds how long stop() waits on a quiet pipe: about 200 ms.
constexpr int kPollMs = 200;  // how often the reader looks at the stop flag while the pipe is quiet

json errorLine(const char* type, const std::exception& error) {
    return {{"error", type}, {"message", error.what()}};
}

// Ends on settled discovery, the deadline or the stop flag, whichever comes first. The answer is
// the discovery state in all three cases: a timeout is not reported as an error. With `seconds` at
// 0 or below it does not wait.
json waitSettled(NetworkSetService& service, INetworkController& network, double seconds,
                 const std::atomic<bool>& stopping) {
    // Pacing of a test tool: waits on the real clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping.load() && !network.getDiscoveryProgress().settled && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return service.discoveryState();
}

// The MVR file imported as a new plan Set of the rig, stored as the server stores an upload.
json createPlanSet(const SetRequestTarget& target, const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::invalid_argument("the MVR file could not be read");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ks::mvr::Imported imported = ks::mvr::importArchive(bytes);
    const std::optional<json> created =
        target.repository.createSet(target.rigId, name, 2, "complete", imported.snapshot);
    if (!created) throw std::invalid_argument("the plan Set could not be stored");
    // Reads the new Set back through the service, so the answer has the form of getSet and not
    // that of the repository's record.
    return target.service.getSet(created->at("id").get<std::string>());
}

// The Set's MVR export as the export route makes it, written to `file` when nothing blocks it.
json exportMvr(const SetRequestTarget& target, const std::string& setId, const json& excluded, const std::string& file) {
    // Only this operation needs the exchange; the others work on a target without one.
    if (target.exchange == nullptr) throw std::invalid_argument("no MVR exchange");
    // The current revision is loaded here, so the request need not carry one, unlike
    // reassociateDevices and assignMvrDevices.
    json prepared = target.exchange->prepareExport(
        setId, {{"revision", target.exchange->load(setId).at("revision")}, {"excluded", excluded}});
    // Without a token the preparation goes back unchanged and `file` is not touched.
    if (prepared.contains("token")) {
        const std::string bytes = target.exchange->download(prepared.at("token").get<std::string>());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::invalid_argument("the MVR file could not be written");
        prepared.erase("token");
        prepared["file"] = file;
    }
    return prepared;
}

}  // namespace

json runSetRequest(const SetRequestTarget& target, const json& request, const std::atomic<bool>& stopping) {
    NetworkSetService& service = target.service;
    try {
        const std::string op = request.at("op").get<std::string>();
        // These readers fill in a default for a missing argument and leave it to the service to
        // judge. An argument of the wrong type throws instead: {"op":"getSet","setId":5} comes
        // back with "error":"json".
        const auto text = [&](const char* key) { return request.value(key, std::string()); };
        const auto keys = [&] { return request.value("selectedUniverseKeys", json::array()); };
        const auto flag = [&](const char* key) { return request.value(key, false); };
        if (op == "listSets") return service.listSets();
        if (op == "getSet") return service.getSet(text("setId"));
        if (op == "deleteSet") {
            service.deleteSet(text("setId"));
            return {{"status", "ok"}, {"message", "Set deleted"}};
        }
        if (op == "renameSet") {
            std::optional<std::string> abbreviation;
            // An absent, null or non-string abbreviation stays an empty optional; an empty string
            // is passed on as a given value.
            if (request.contains("abbreviation") && request["abbreviation"].is_string())
                abbreviation = request["abbreviation"].get<std::string>();
            return service.renameSet(text("setId"), text("name"), abbreviation);
        }
        if (op == "discoveryState") return service.discoveryState();
        if (op == "captureBaseline") return service.captureBaseline();
        if (op == "captureSet")
            return service.captureSet(text("name"), keys(), flag("allowUnsettled"), flag("includeOffline"));
        if (op == "replaceSnapshot")
            return service.replaceSnapshot(text("setId"), keys(), flag("allowUnsettled"), flag("includeOffline"));
        if (op == "reassociateDevices")
            return service.reassociateDevices(text("setId"), text("revision"), request.value("pairs", json::array()));
        if (op == "compareSet") return service.compareSet(text("setId"));
        if (op == "recallSet")
            return service.recallSet(text("setId"), text("comparisonToken"), flag("applyAvailableChangesAnyway"),
                                     request.value("selection", json()));
        if (op == "getOperation") return service.getOperation(text("operationId"));
        if (op == "matchMvrSet") return service.matchMvrSet(text("setId"));
        if (op == "assignMvrDevices")
            return service.assignMvrDevices(text("setId"), text("revision"), request.value("assignments", json::object()));
        if (op == "reviewMvrApply") return service.reviewMvrApply(text("setId"), flag("writeLabels"));
        if (op == "applyMvr") return service.applyMvr(text("setId"), text("token"));
        if (op == "createPlanSet") return createPlanSet(target, text("file"), text("name"));
        if (op == "exportMvr")
            return exportMvr(target, text("setId"), request.value("excluded", json::array()), text("file"));
        // This operation alone gets the stop flag. The others run to their end before stop() can
        // return.
        if (op == "waitSettled")
            return waitSettled(service, target.network, request.value("seconds", 30.0), stopping);
        throw std::invalid_argument("unknown set operation " + op);
    } catch (const ks::sets::NetworkSetDiscoveryPendingError& error) {
        // The first handler that fits is taken, so std::exception has to stay last or it would
        // swallow the named types.
        json line = errorLine("NetworkSetDiscoveryPendingError", error);
        line["identifyingDevices"] = error.identifyingDevices();
        return line;
    } catch (const ks::sets::NetworkSetConflictError& error) {
        return errorLine("NetworkSetConflictError", error);
    } catch (const ks::sets::NetworkSetNotFoundError& error) {
        return errorLine("NetworkSetNotFoundError", error);
    } catch (const ks::sets::NetworkSetRuntimeUnavailableError& error) {
        return errorLine("NetworkSetRuntimeUnavailableError", error);
    } catch (const std::invalid_argument& error) {
        return errorLine("invalid_argument", error);
    } catch (const json::exception& error) {
        // Reached by a missing "op", a request that is not an object and arguments of the wrong
        // type.
        return errorLine("json", error);
    } catch (const std::exception& error) {
        return errorLine("error", error);
    }
}

// The target holds references and a raw pointer, so the service, network, repository and exchange
// must outlive the driver.
SetRequestDriver::SetRequestDriver(SetRequestTarget target, std::string fifoPath)
    : target_(std::move(target)), fifoPath_(std::move(fifoPath)) {}

SetRequestDriver::~SetRequestDriver() { stop(); }

void SetRequestDriver::start() {
    // A second start() while a worker exists does nothing; assigning over a joinable std::thread
    // would end the process.
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

void SetRequestDriver::stop() {
    // The flag is never reset, so a driver started again after stop() reads no requests.
    stopping_.store(true);
    if (worker_.joinable()) worker_.join();
}

void SetRequestDriver::run() {
    // Non-blocking, so that the stop flag is seen while no writer has opened the pipe yet; poll reports
    // the hang-up only after a writer has come and gone.
    const int fd = ::open(fifoPath_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::cerr << "controller-run: the set request pipe could not be opened\n";
        // Set on this path too, or a caller waiting for done() would wait forever.
        done_.store(true);
        return;
    }
    // Keeps the bytes after the last newline, as a read can end in the middle of a line:
    // {"op":"list from one read and Sets"} with its newline from the next make one request.
    std::string pending;
    char buffer[4096];
    bool ended = false;
    while (!stopping_.load() && !ended) {
        pollfd entry{fd, POLLIN, 0};
        // 0 is a timeout and a negative result a failed or interrupted poll; both lead back to the
        // stop flag.
        if (::poll(&entry, 1, kPollMs) <= 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            ended = true;  // the last writer closed the pipe
        } else if (errno != EAGAIN && errno != EINTR) {
            ended = true;
        }
        // Runs after the end of the pipe too, so complete lines from the last read are still
        // answered. The flag is checked between requests, so stop() drops those still waiting.
        for (size_t end; !stopping_.load() && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            json result;
            try {
                result = runSetRequest(target_, json::parse(line), stopping_);
            } catch (const json::exception& error) {
                result = errorLine("json", error);
            }
            // One write per line: the lines of the refresh thread never cut into it.
            controllerrun::printLine(json{{"set", result}}.dump());
        }
    }
    ::close(fd);
    // Comes after the last printed answer, so whoever sees done() finds the output complete. A
    // stopped loop sets it as well.
    done_.store(true);
}

}  // namespace controllerrun
