#pragma once
#include <string>

class IMetadataStore;

// The installation id: made once per installation and kept in the metadata as "install_id"; crash
// reports and the server's own RDM UID are derived from it.
inline constexpr const char* kInstallIdMetadataKey = "install_id";

// The stored id; when there is none (first start) or it is empty, a new random id, stored and logged as
// "Generated new install_id". A store that cannot be written still yields the new id for this run
// (warning "Failed to persist install_id"). Metadata that cannot be read throws std::runtime_error and
// writes nothing (readMetadataForIdentity).
std::string ensureInstallId(IMetadataStore& metadata);
