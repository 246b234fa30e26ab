#pragma once
#include <string_view>

// Counts of discovery and addressed datagrams per protocol, kept by the controller core's statistics
// collector. The protocol stacks call it where they send or receive; it is null wherever nobody
// installed one (the node side of simulated devices, tests). The Art-Net layer passes the protocol
// "ArtNet" with the kinds "TodRequest", "TodData", "Rdm" and "IpProg"; combinations the collector does
// not know are ignored. The gateway manager reports each HTTP request it completed with the gateway
// data section it read ("index", "settings", "status", …) and whether it succeeded.
//
// Threads: called from the tick thread and from socket receive threads; implementations lock for
// themselves and return quickly.
class IStatisticsReporter {
public:
    virtual ~IStatisticsReporter() = default;
    virtual void recordDetectionSent(std::string_view protocol) = 0;
    virtual void recordDetectionReceived(std::string_view protocol) = 0;
    virtual void recordUnicastSent(std::string_view protocol, std::string_view kind) = 0;
    virtual void recordUnicastReceived(std::string_view protocol, std::string_view kind) = 0;
    // Not counted by reporters that do not care about gateway traffic.
    virtual void recordHttpRequest(std::string_view endpoint, bool success) { (void)endpoint, (void)success; }
};
