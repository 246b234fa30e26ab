#pragma once
#include <optional>
#include <string>

#include "foundation/AcnCid.h"

class IMetadataStore;

// The server's LLRP component identifier: generated once per installation and kept in the metadata
// beside install_id, so other LLRP managers and targets see the same component across restarts.

// The metadata key, and its text form: 32 lower-case hex digits, the CID's bytes in order.
inline constexpr const char* kLlrpCidMetadataKey = "llrp_cid";
std::string llrpCidToMetadataText(const AcnCid& cid);
// Empty for anything but 32 hex digits (either case) that are not all zero.
std::optional<AcnCid> llrpCidFromMetadataText(const std::string& text);

// The stored CID; when there is none (first start) or the stored text is unusable, 16 new random bytes
// (OpenSSL RAND_bytes), stored and logged as "Generated new llrp_cid". A store that cannot be written
// still yields the new CID for this run (warning "Failed to persist llrp_cid"). Metadata that cannot be
// read throws std::runtime_error and writes nothing (readMetadataForIdentity).
AcnCid ensureLlrpCid(IMetadataStore& metadata);
