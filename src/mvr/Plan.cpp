/*
 * Checks plan records and converts their numbers. `validatePlan` goes through the texts, the patch
 * points and the footprints in that order and throws at the first broken rule. JSON values pass
 * through `planInteger`, which saturates where a cast would wrap, and then through a range check;
 * footprint keys are text and pass through `number`.
 */
#include "mvr/Plan.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace ks::mvr {
namespace {

constexpr const char* kNames = "A fixture name or mode is missing or too long.";
constexpr const char* kPatch = "The fixture patch could not be read.";
constexpr const char* kBreaks = "Each DMX break must have a different number.";
constexpr const char* kInvalidPatch = kInvalidPatchMessage;

// Takes 64 bits so that a huge value is compared as it is, before any narrowing.
void requireRange(std::int64_t value, std::int32_t min, std::int32_t max) {
  if (value < min || value > max) throw std::invalid_argument(kInvalidPatch);
}

}  // namespace

std::int32_t number(std::string_view text, std::int32_t min, std::int32_t max) {
  // std::from_chars accepts exactly an optional "-" and digits, and reports values beyond 32 bits.
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  // `from_chars` stops at the first character it cannot use, so "12a" is caught by `stop` not
  // reaching the end.
  if (text.empty() || error != std::errc() || stop != end || value < min || value > max)
    throw std::invalid_argument(kInvalidPatch);
  return value;
}

std::int64_t planInteger(const nlohmann::json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before the general integer case, which is also true for unsigned numbers and would wrap
  // those above the signed range.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const double d = value.get<double>();  // the library's type error for strings, null, objects, arrays
  // NaN becomes a value that the range checks refuse.
  if (std::isnan(d)) return kMax;
  const double t = std::trunc(d);
  // 9.2e18 lies just below 2^63, so the cast below stays in range; casting a larger double would
  // be undefined.
  if (t >= 9.2e18) return kMax;
  if (t <= -9.2e18) return kMin;
  return static_cast<std::int64_t>(t);
}

bool breaksFromZero(const nlohmann::json& addresses) {
  if (!addresses.is_array()) return false;
  for (const auto& entry : addresses)
    if (entry.is_object() && entry.contains("break") && planInteger(entry.at("break")) == 0) return true;
  return false;
}

std::string footprintKey(std::int64_t breakNumber, bool fromZero) {
  return std::to_string(fromZero ? breakNumber + 1 : breakNumber);
}

void validatePlan(const nlohmann::json& plan) {
  if (!plan.is_object()) throw std::invalid_argument(kNames);
  for (const char* key : {"label", "fixtureId", "gdtfSpec", "gdtfMode"}) {
    const auto it = plan.find(key);
    if (it == plan.end() || !it->is_string() || it->get_ref<const std::string&>().size() > kMaxPlanText)
      throw std::invalid_argument(kNames);
  }
  const auto addresses = plan.find("addresses");
  if (addresses == plan.end() || !addresses->is_array() || addresses->size() > kMaxPlanAddresses)
    throw std::invalid_argument(kPatch);
  // Breaks are compared after conversion, so 1 and 1.5 count as the same number.
  std::set<std::int64_t> breaks;
  for (const auto& entry : *addresses) {
    const std::int64_t breakNumber = planInteger(entry.at("break"));
    if (breakNumber < 0 || breakNumber > 512 || !breaks.insert(breakNumber).second)
      throw std::invalid_argument(kBreaks);
    requireRange(planInteger(entry.at("universe")), 1, kMaxPlanUniverse);
    requireRange(planInteger(entry.at("address")), 1, 512);
  }
  // The key must exist, since `at` throws without it; null stands for no footprints and ends the
  // check.
  const auto& footprints = plan.at("footprints");
  if (footprints.is_null()) return;
  if (!footprints.is_object()) throw nlohmann::json::type_error::create(302, "footprints must be an object", &footprints);
  for (const auto& [key, value] : footprints.items()) {
    // Called only for its exception; the number is not needed.
    number(key, 0, 512);
    requireRange(planInteger(value), 1, 512);
  }
}

}  // namespace ks::mvr
