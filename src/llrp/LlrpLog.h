#pragma once
#include "foundation/NXLogging.h"

// Plain text lines of the LLRP code (those without an event of their own). The level test comes first,
// so a filtered line builds no text.
#define LLRP_LOG(lvl, text)                                                                              \
    do {                                                                                                 \
        if (::NXLogging::isEnabled(lvl)) ::NXLogging::logPlain(lvl, (text));                             \
    } while (0)

#define LLRP_LOG_ERROR(text) LLRP_LOG(::NXLogging::LogLevel::error, text)
#define LLRP_LOG_WARNING(text) LLRP_LOG(::NXLogging::LogLevel::warning, text)
#define LLRP_LOG_INFO(text) LLRP_LOG(::NXLogging::LogLevel::info, text)
#define LLRP_LOG_DEBUG(text) LLRP_LOG(::NXLogging::LogLevel::debug, text)
