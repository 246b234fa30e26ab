#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmResponder.h"

// Glue between E137_4::Client and RDM messages: reading a device's answer out of a received RDM
// message, and an exchange function that answers through a responder of this process.

namespace E137_4 {

// The answer to an FTC request carried in `message` (the RDM bytes from the start code): empty unless
// the framing and checksum are valid, it is a GET or SET response for `pid` with a known response type,
// and (when given) it carries `transactionNumber`. A NACK's reason is read from its first two data
// bytes (UNKNOWN_PID when it has fewer).
std::optional<ClientResponse> decodeClientResponse(std::span<const uint8_t> message, rdm::RDMParameterID pid,
                                                   std::optional<uint8_t> transactionNumber = std::nullopt);

// An exchange function that hands each request, from `controller` to `device`, to `responder` and
// decodes its reply (empty when it did not answer). For the device simulator's own tools, tests and
// benchmarks. The responder's store and dispatcher must outlive the function, and the function runs
// under the responder's threading rules (the thread that owns the device's store).
Client::Exchange responderExchange(RdmResponder responder, const RdmUid& controller, const RdmUid& device);

}  // namespace E137_4
