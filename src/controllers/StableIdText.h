#pragma once
#include <cctype>
#include <optional>
#include <string>

#include "controllers/NetworkController.h"
#include "rest/UIDevice.h"

// Keys of the network controller's stable-id index (internal to the controller's sources).
namespace ks::network {

// Byte-wise ASCII lower case: the form every stable id takes as an index key.
inline std::string lowerAscii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Inserts the device's lower-cased canonical stable id with its id, unless the key is there already.
inline void indexStableId(StableIdIndex& index, const UIDevice& device)
{
    if (const std::optional<std::string> stableId = canonicalStableId(device))
        index.try_emplace(lowerAscii(*stableId), device.getId());
}

}  // namespace ks::network
