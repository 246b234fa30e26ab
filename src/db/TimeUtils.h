#pragma once
#include <chrono>
#include <string>

// Time texts of the database: stored times are UTC "%Y-%m-%dT%H:%M:%SZ" (whole seconds), which sort
// chronologically as text.
namespace TimeUtils {

// The wall-clock time of the process time source (NXSystemTimeInterface::current()) as a stored time
// text. Any thread.
std::string currentTimeStr();

// Reads a stored time text "%Y-%m-%dT%H:%M:%SZ" as UTC (never local time). Characters after the "Z" are
// not looked at; a fraction of a second makes the text invalid. Throws std::runtime_error "Failed to
// parse datetime string" when the text does not match.
std::chrono::sys_time<std::chrono::microseconds> timeStrToTimepoint(const std::string& text);

} // namespace TimeUtils
