#pragma once
#include "http/RestRoutes.h"

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Fake API services for http-harness: each operation appends one JSON line to the record file (what it
// received: path parameters, bound records, upload file objects) and answers from the script.
//
// Script entries are keyed by operation name (the service's own, e.g. "deviceDeviceIdRebootPost",
// "uploadKaldorFirmwareFile", "rdmFtcUpload", "rdmFtcDownload", "setTelemetryConsent", "uploadArtifact"):
// An entry "<op>@<key>" answers only calls whose key (the device id, group id, group name, e-mail or
// offline ticket of the call) matches; "<op>" answers the rest.
//   {"value": V}                 the record (read with the record's JSON reader) or value answered
//   {"throw": "text", "error": K} throws: K = notFound, forbidden, invalid, networkNotFound, locked,
//                                 auth, rateLimited (with "code"), cancelled, reported, runtime (default)
//   {"sleepMs": N}               waits first (RDM transfers wait in slices and end cancelled on a cancel)
//   {"holdFile": "path"}         waits until that file exists (RDM transfers: or until cancelled)
//   {"keepFile": "path"}         gateway uploads: the file object is kept until that file exists
std::shared_ptr<ks::http::RestServices> makeFakeRestServices(const nlohmann::json& script, const std::string& recordFile);
