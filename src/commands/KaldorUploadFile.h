#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ks::core {

// An uploaded gateway image (firmware or web interface), shared read-only between the request that
// received it, the gateway command runner and the device controller (which reads its file name).
struct KaldorUploadFile {
    std::string fileName;
    std::vector<uint8_t> data;
};

}  // namespace ks::core
