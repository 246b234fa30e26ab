#pragma once
// What the set-exchange service's sources share (internal to them): the lock types, the refusals more
// than one of them raises and the plan readers they have in common. SetExchangeService.cpp: the plan form,
// construction, the review table and the store helpers; SetExchangeServiceImport.cpp: import reviews;
// SetExchangeServiceEdit.cpp: plan editing and fixture definitions; SetExchangeServiceExport.cpp: the MVR
// export with its warnings and blockers.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/SetState.h"
#include "mvr/CompactText.h"
#include "mvr/SetExchangeService.h"

namespace set_exchange_detail {

using SetStateLock = std::unique_lock<std::recursive_mutex>;
using ReviewLock = std::unique_lock<std::mutex>;

inline constexpr std::int64_t kFirstAddress = 1;
inline constexpr std::int64_t kLastAddress = 512;  // slots of one DMX universe

inline constexpr const char* kSourceAsset = "source.mvr";

inline constexpr const char* kTooManyBytes =
    "Save or cancel your current file changes before opening another large file.";
inline constexpr const char* kTooMuchFixtureData =
    "This Set holds too much fixture data. Use fewer fixtures or smaller definitions.";
inline constexpr const char* kNotSaved = "The set could not be saved. Keep your changes and try again.";

inline const nlohmann::json& objectOrEmpty(const nlohmann::json& object, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (!object.is_object()) {
        return empty;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? *found : empty;
}

// The loaded Set when the client's revision is still its revision, else the conflict with `staleMessage`.
inline nlohmann::json atRevision(nlohmann::json set, const std::string& revision, const char* staleMessage) {
    if (revision != set.at("revision").get_ref<const std::string&>()) {
        throw ks::sets::NetworkSetConflictError(staleMessage);
    }
    return set;
}

inline bool isText(const nlohmann::json& object, const char* key, std::string_view text) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

inline std::size_t reviewSize(const SetExchangeService::Pending& review) {
    return review.bytes.size() + (review.payload ? ks::mvr::compactSize(*review.payload) : 0);
}

} // namespace set_exchange_detail
