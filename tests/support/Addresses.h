// Addresses written as text in tests.
#pragma once

#include "foundation/IPv4.h"

namespace korvtest {

// The address `text` names; the text must be a valid dotted IPv4 address.
inline IPv4 ip(const char* text) { return *IPv4::tryParse(text); }

} // namespace korvtest
