#pragma once
#include "foundation/NXLogging.h"
#include "foundation/WarningThrottle.h"

// The RDM code writes plain text lines of the process logger (each carrying the calling function's
// signature and line). The level test comes first, so a filtered line builds no text.
#define RDM_LOG(lvl, text)                                                                               \
    do {                                                                                                 \
        if (::NXLogging::isEnabled(lvl))                                                                 \
            ::NXLogging::logPlain(lvl, (text));                                                          \
    } while (0)

#define RDM_LOG_ERROR(text) RDM_LOG(::NXLogging::LogLevel::error, text)
#define RDM_LOG_WARNING(text) RDM_LOG(::NXLogging::LogLevel::warning, text)
#define RDM_LOG_INFO(text) RDM_LOG(::NXLogging::LogLevel::info, text)
#define RDM_LOG_DEBUG(text) RDM_LOG(::NXLogging::LogLevel::debug, text)
#define RDM_LOG_VERBOSE(text) RDM_LOG(::NXLogging::LogLevel::verbose, text)

// A line caused by what a device sent (an answer that cannot be used): through the shared traffic
// throttle, keyed by `kind` and `source` (the sender's UID number, a detail folded in where one kind
// covers several parameters).
#define RDM_TRAFFIC_LOG_WARNING(kind, source, text) TRAFFIC_LOG(::NXLogging::LogLevel::warning, kind, source, text)
#define RDM_TRAFFIC_LOG_ERROR(kind, source, text) TRAFFIC_LOG(::NXLogging::LogLevel::error, kind, source, text)
