#pragma once

// The pieces of controller-run's command-line texts that the command and device operation parsers share.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "commands/Command.h"
#include "foundation/IPv4.h"

namespace controllerrun {

// Comma-separated fields; at most `limit`, the last keeps any further commas.
std::vector<std::string> splitFields(const std::string& text, size_t limit);
// A number of at most nine digits (decimal, 0x hex or 0 octal), not negative.
std::optional<long> number(const std::string& text);
// A number of at most 0xFFFF into `out`; otherwise false with `error` set to "bad number "<text>"".
bool count16(const std::string& text, long& out, std::string& error);
std::optional<IPv4> address(const std::string& text);
// "a.b.c.d/P" or "a.b.c.d/m.m.m.m".
bool addressAndMask(const std::string& text, IPv4& ip, IPv4& mask);
const char* groupStatusName(RequestCompletionResult::Status status);
// Writes `text` and a new line to standard output and flushes, whole: the tick thread's lines and the
// device operations' lines never run into one another.
void printLine(const std::string& text);

}  // namespace controllerrun
