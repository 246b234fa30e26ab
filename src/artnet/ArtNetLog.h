#pragma once
#include "foundation/NXLogging.h"

// The Art-Net code writes plain text lines of the process logger (each carrying the calling function's
// signature and line). The level test comes first, so a filtered line builds no text.
#define ARTNET_LOG(lvl, text)                                                                            \
    do {                                                                                                 \
        if (::NXLogging::isEnabled(lvl))                                                                 \
            ::NXLogging::logPlain(lvl, (text));                                                          \
    } while (0)

#define ARTNET_LOG_ERROR(text) ARTNET_LOG(::NXLogging::LogLevel::error, text)
#define ARTNET_LOG_WARNING(text) ARTNET_LOG(::NXLogging::LogLevel::warning, text)
#define ARTNET_LOG_INFO(text) ARTNET_LOG(::NXLogging::LogLevel::info, text)
#define ARTNET_LOG_DEBUG(text) ARTNET_LOG(::NXLogging::LogLevel::debug, text)
#define ARTNET_LOG_VERBOSE(text) ARTNET_LOG(::NXLogging::LogLevel::verbose, text)
