#pragma once
#include <string>

// Time texts of the database: stored times are UTC "%Y-%m-%dT%H:%M:%SZ" (whole seconds), which sort
// chronologically as text.
namespace TimeUtils {

// The wall-clock time of the process time source (NXSystemTimeInterface::current()) as a stored time
// text. Any thread.
std::string currentTimeStr();

} // namespace TimeUtils
