#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "simulator/WebUiRecords.h"

// The small HTTP/1.1 server a stand-alone simulated device runs for itself (its gateway listener, later
// its web UI): one thread, one connection at a time, one request per connection. Every request body goes
// to a file first (a private 0700 directory, files created exclusively with mode 0600 under random
// names), so a large firmware upload never sits in memory. Then the request goes to the owner's handlers
// and exactly one reply is written before the connection closes.
//
// Routes, in order: the Host/Origin check (with checkHostAndOrigin); POST "/upload.cgi" to `uploadCgiHandler` (with kaldorUploadRoutes; other methods 405);
// `apiHandler` for every other request; then a non-GET is 405; then the built-in pages the route switches
// enable (assets from the embedded web UI pack with serveWebAssets); else 404. With enforceLimits a header must arrive within 10 s, an ordinary body is at most
// 1 MiB (a declared larger one is answered 413 before it is read) and read within 30 s; the upload body
// may take 1.5 GiB and 600 s.
//
// Threads: the server thread runs the accept loop, every read and write and every handler call. `start`
// and `stop` come from other threads. `stop` closes the listening socket and cancels the connection in
// progress; a handler that waits must be ended by its owner before (the server cannot interrupt it).
// A handler that throws gets 500 "Internal Server Error\n" and one error line; the server carries on.
class WebServer {
public:
    using UploadCgiResult = ks::webui::AuthResponse;
    using TextProvider = std::function<std::string()>;
    using UploadCgiHandler = std::function<UploadCgiResult(const std::string& contentType,
                                                           const std::string& bodyFilePath, const std::string& peer)>;
    using ApiHandler = std::function<std::optional<UploadCgiResult>(const ks::webui::AuthRequest&)>;

    struct RouteConfig {
        bool serveWebAssets = false;
        bool serveRawConfig = false;
        bool serveDevicesJson = false;
        bool kaldorUploadRoutes = false;
        bool enforceLimits = false;
        // Host and Origin must name this machine (web's rule); others get 403 {"error": "Forbidden"}
        // before any handler runs. The web UI server sets it: its pages can change the device.
        bool checkHostAndOrigin = false;
    };

    static constexpr uint64_t kMaxBodyBytes = 1'610'612'736;      // 1.5 GiB: the upload route
    static constexpr uint64_t kLimitedBodyBytes = 1'048'576;      // ordinary bodies with enforceLimits
    static constexpr uint32_t kHeaderLimitBytes = 8192;

    WebServer(std::string bindAddress, uint16_t port, TextProvider rawConfigProvider, TextProvider devicesJsonProvider,
              UploadCgiHandler uploadCgiHandler, TextProvider updateTipsPageProvider,
              TextProvider uploadInfoPageProvider, ApiHandler apiHandler, RouteConfig routes, std::string name);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the server thread (which binds and listens); always true. Nothing when already running.
    bool start();
    // Ends the server thread and joins it; nothing when not running. Not from the server thread.
    void stop();
    bool isRunning() const { return running_.load(); }
    // The port the server listens on once it does (the configured one, or the system's pick for 0); 0
    // before that and after a failed bind.
    uint16_t boundPort() const { return boundPort_.load(); }
    // The private directory of the body files (for tests).
    std::string bodyDirectory() const;

    struct Impl;

private:
    void run();

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
    std::atomic<uint16_t> boundPort_{0};
    std::thread thread_;
};
