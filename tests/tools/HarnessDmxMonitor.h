#pragma once
// The live DMX monitor of http-harness: with --controller-interface NAME the harness runs the production
// controller on that link (as controller-run does, ticked on its own thread and watched by the tick
// watchdog, whose stall warnings go to --log-file), a DmxUniverseMonitor over
// it that publishes through the harness's WebSocket side, and the universe history of the monitor in a
// database of its own.
//
//   --controller-interface NAME  the link the controller uses (sACN, Art-Net, Sig-Net on it)
//   --history-db PATH            the database the slot history goes to (default http-harness.db)
//   --rig-id ID                  the open rig's id, written with each history row (default "harness-rig")
//   --history-stable-ms N        how long a slot level must hold before it is recorded (default 10000)
//   --scope-file PATH            the universes clients may monitor: numbers separated by spaces, commas or
//                                new lines; re-read when it changes (a missing file allows every universe)
//
// DMX universe topics and "network/dmx-overview" are subscribed through a network WebSocket handler
// whose five requests answer empty records.
#include <boost/program_options.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ks::http {
class HttpServer;
}
namespace ks::ws {
class IWsHandler;
}

namespace harness {

struct DmxMonitorOptions {
    std::string interfaceName;
    std::string historyDb = "http-harness.db";
    std::string rigId = "harness-rig";
    int64_t historyStableMs = 10000;
    std::string scopeFile;
};

void addDmxMonitorOptions(boost::program_options::options_description& options);
// Empty without --controller-interface; throws std::invalid_argument for unusable values.
std::optional<DmxMonitorOptions> readDmxMonitorOptions(const boost::program_options::variables_map& values);

// Owns the controller, its tick thread, the history database, the monitor and the scope watcher.
// Construct before the HttpServer (the server needs `networkWs`), `attach` once the server exists, and
// destroy after the server has stopped serving.
class HarnessDmxMonitor {
public:
    // Throws std::runtime_error when the link or the database is not usable.
    explicit HarnessDmxMonitor(const DmxMonitorOptions& options);
    ~HarnessDmxMonitor();
    HarnessDmxMonitor(const HarnessDmxMonitor&) = delete;
    HarnessDmxMonitor& operator=(const HarnessDmxMonitor&) = delete;

    std::shared_ptr<ks::ws::IWsHandler> networkWs() const;
    // Builds the monitor over the server's subscription store and broadcaster, starts it and hands it to
    // the network handler.
    void attach(ks::http::HttpServer& server);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace harness
