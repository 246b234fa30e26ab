#pragma once

// The program's version as the web UI's About screen and /api/version show it, fixed when the build is
// configured: a development build is "0.0.0-dev+g" and the first 12 digits of the source revision;
// outside a git checkout version and commit are "unknown".
namespace responder {

struct BuildRevision {
    const char* version;
    const char* commit;
    bool isRelease;
    const char* buildDate;  // YYYY-MM-DD (UTC) of the configure run
};

const BuildRevision& buildRevision();

}  // namespace responder
