#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace ks::core {

// An uploaded gateway image (firmware or web interface), spooled to disk by the HTTP upload route and
// shared read-only between that route, the gateway command runner and the device controller (which reads
// its file name). Whoever made it chooses the deleter: the upload route's (makeSpoolUploadFile) removes the
// spooled file when the last holder lets go; the gateway command runner lets go once the gateway answered
// or its work was cancelled.
struct KaldorUploadFile {
    std::filesystem::path path; // full path of the spooled file
    std::string filename;       // the client's file name, made safe (no directory part)
    std::uint64_t size = 0;     // bytes
};

}  // namespace ks::core
