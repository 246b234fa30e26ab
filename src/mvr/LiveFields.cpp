/*
 * Narrows JSON numbers to 32 bits and picks the patch point of a plan, reading keys through
 * `member`.
 */
#include "mvr/LiveFields.h"

#include "mvr/Plan.h"

#include <limits>

namespace ks::mvr::fields {

std::int32_t integer(const nlohmann::json& object, const char* key, std::int32_t fallback) {
  const nlohmann::json& value = member(object, key);
  if (value.is_null()) return fallback;
  const std::int64_t wide = planInteger(value);
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
    return fallback;
  return static_cast<std::int32_t>(wide);
}

// The result refers into `plan` or to a static null, so it must not outlive the plan.
const nlohmann::json& patchPoint(const nlohmann::json& plan) {
  static const nlohmann::json kNull;
  const nlohmann::json& addresses = member(plan, "addresses");
  const nlohmann::json* best = &kNull;
  std::int32_t bestBreak = 0;
  if (addresses.is_null()) return kNull;
  for (const auto& entry : addresses) {
    const std::int32_t breakNumber = integer(entry, "break", 0);
    // Strictly smaller keeps the first on a tie: breaks 1, 0, 0 give the second entry.
    if (best->is_null() || breakNumber < bestBreak) {
      best = &entry;
      bestBreak = breakNumber;
    }
  }
  return *best;
}

}  // namespace ks::mvr::fields
