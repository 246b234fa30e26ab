#pragma once
#include "foundation/IPv4.h"

#include <string>

// Host-side files a simulated device writes instead of changing the host itself.
//
// Threads: no lock; two writes of one path at once share the temporary name and the last rename wins.
struct ResponderIntegrationFiles {
    // The IP request file: the address and the mask in dotted decimal, one per line, written to
    // path + ".tmp" and renamed over `path` (missing directories are created). True when the file now
    // holds the request; every failure is one error line starting with `context` ("(null)" when null).
    static bool writeIpRequestFile(const std::string& path, IPv4 ip, IPv4 mask, const char* context);
};
