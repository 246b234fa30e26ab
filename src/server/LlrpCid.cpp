/*
 * Turns a CID into metadata text and back, and obtains the server's own CID by reading the store
 * first, so that only a successful read without a usable value leads to generating and writing
 * one.
 */
#include "server/LlrpCid.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "server/MetadataStore.h"

std::string llrpCidToMetadataText(const AcnCid& cid) { return hexText(cid.bytes); }

std::optional<AcnCid> llrpCidFromMetadataText(const std::string& text) {
    if (text.size() != 32) return std::nullopt;
    AcnCid cid;
    for (size_t i = 0; i < 16; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit of a pair is the high half: "a5" gives 10 << 4 | 5 = 165.
        cid.bytes[i] = uint8_t(high << 4 | low);
    }
    if (!cid.isValid()) return std::nullopt;
    return cid;
}

AcnCid ensureLlrpCid(IMetadataStore& metadata) {
    const IMetadataStore::Values values = readMetadataForIdentity(metadata, kLlrpCidMetadataKey);
    if (auto it = values.find(kLlrpCidMetadataKey); it != values.end()) {
        if (auto stored = llrpCidFromMetadataText(it->second)) return *stored;
        NXLOG_WARNING().event("server.llrp_cid.invalid").message("Stored llrp_cid is unusable, generating a new one");
    }
    AcnCid cid;
    // The loop depends on a fresh AcnCid being invalid, and it draws again if the random bytes do
    // not form a valid one.
    while (!cid.isValid()) {
        if (RAND_bytes(cid.bytes.data(), int(cid.bytes.size())) != 1)
            throw std::runtime_error("RAND_bytes failed while generating the LLRP CID");
    }
    const std::string text = llrpCidToMetadataText(cid);
    if (!metadata.storeMetadata({{kLlrpCidMetadataKey, text}})) {
        NXLOG_WARNING().message("Failed to persist llrp_cid");
    }
    NXLOG_INFO().kv(kLlrpCidMetadataKey, text).message("Generated new llrp_cid");
    return cid;
}
