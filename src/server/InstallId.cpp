/*
 * Reads the metadata first and writes only when no usable id is found, so an id already stored is
 * returned unchanged.
 */
#include "server/InstallId.h"

#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "server/MetadataStore.h"

std::string ensureInstallId(IMetadataStore& metadata) {
    const IMetadataStore::Values values = readMetadataForIdentity(metadata, kInstallIdMetadataKey);
    if (auto it = values.find(kInstallIdMetadataKey); it != values.end() && !it->second.empty()) {
        return it->second;
    }
    const std::string installId = StringFunctions::generateRandomId();
    // After a failed write, the next start that finds nothing stored generates a different id.
    if (!metadata.storeMetadata({{kInstallIdMetadataKey, installId}})) {
        NXLOG_WARNING().message("Failed to persist install_id");
    }
    NXLOG_INFO().kv("install_id", installId).message("Generated new install_id");
    return installId;
}
