#pragma once
// The one version of KorvSet: the server reports it, the database records it, crash reports and outbound
// requests carry it, and api/openapi.yaml's info.version repeats it (a test holds the two together).
#define KORVSET_VERSION "1.0.0"

namespace ks {
inline constexpr const char* kVersion = KORVSET_VERSION;
} // namespace ks
