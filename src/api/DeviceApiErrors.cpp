/*
 * Maps a device exception to an HTTP status by testing its dynamic type from the top down; the
 * first match wins, and an unlisted type gives 500.
 */
#include "api/DeviceApiErrors.h"

#include "rdm/RdmFileTransferClient.h"

namespace ks::core {

int deviceExceptionHttpStatus(const std::exception& error, bool invalidArgumentIsBadRequest) {
    if (dynamic_cast<const DeviceForbiddenError*>(&error)) return 403;
    if (dynamic_cast<const DeviceNotFoundError*>(&error)) return 404;
    if (dynamic_cast<const E137_4::TransferCancelled*>(&error)) return 409;
    if (dynamic_cast<const RigClosedError*>(&error)) return 409;
    if (dynamic_cast<const E137_4::DeviceReportedError*>(&error)) return 422;
    if (dynamic_cast<const E137_4::DeviceRefusedRequest*>(&error)) return 422;
    // With the flag false, an invalid argument falls through to 500.
    if (invalidArgumentIsBadRequest && dynamic_cast<const std::invalid_argument*>(&error)) return 400;
    return 500;
}

} // namespace ks::core
