// Fuzzes the emulated gateway's two readers of outside input: the urlencoded form posts (every form of
// the pages, after which every page must still serialise) and the multipart upload body read from a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "simulator/KaldorCompatibility.h"
#include "simulator/KaldorUpload.h"

namespace {

// Built on the first call and shared by all inputs; being static, it outlives every object that is
// handed the reference.
const ResponderConfig& gatewayConfig() {
    static const ResponderConfig config = [] {
        ResponderConfig c;
        c.kaldor.enabled = true;
        return c;
    }();
    return config;
}

// The process id keeps parallel fuzzing processes apart. Inputs within one process reuse the same
// two paths.
std::string scratch(const char* what) {
    return "/tmp/fuzz-simulator-gateway-" + std::to_string(::getpid()) + "-" + what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // A new object per input, but the three posts share it, so the pages below are read after all
    // the forms have been applied.
    KaldorCompatibility pages(gatewayConfig());
    for (const char* form : {"/save_setting", "/save_info", "/set_identify"}) {
        const auto reply = pages.handleRequest("POST", form, "", input, "");
        // Any input, however malformed, must get a reply ending in a newline. The empty test has
        // to come before back().
        if (!reply || reply->body.empty() || reply->body.back() != '\n') __builtin_trap();
    }
    for (const char* page : {"/index.json", "/Setting.json", "/IP.json", "/Status.json", "/Identify.json"})
        if (!pages.handleRequest("GET", page, "", "", "")) __builtin_trap();

    const std::string body = scratch("body");
    const std::string staged = scratch("staged");
    // If the scratch file cannot be opened, the upload half is skipped rather than reported as a
    // failure.
    if (std::FILE* f = std::fopen(body.c_str(), "wb")) {
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        responder::KaldorUploadParts parts;
        std::string error;
        // The boundary is fixed, so an input has to contain --B to form a part.
        const bool ok = responder::parseMultipartFormDataFile("multipart/form-data; boundary=B", body, staged, parts, error);
        // Traps on success with an error text and on failure without one.
        if (ok == !error.empty()) __builtin_trap();
        if (parts.providedFileName.size() > 65536 || parts.uploadButton.size() > 65536) __builtin_trap();
        ::unlink(staged.c_str());
        ::unlink(body.c_str());
    }
    (void)responder::sanitizeUploadedFileName(input);
    return 0;
}
