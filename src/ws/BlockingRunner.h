#pragma once
#include <functional>

namespace ks::ws {

// What kind of blocking work a request hands to the server's worker pool. Each kind has its own workers
// and its own queue (sizes in http/HttpServer.h), so no kind can hold another's:
//   Transfer  RDM file transfers (list, download, upload), one at a time behind the file-transfer mutex;
//   SignIn    registration, sign-in and resume (PBKDF2, one at a time behind the auth mutex);
//   Upload    feedback artifacts sent on to the upload service;
//   Store     short database work of a request (a few rows, a device's activity log, the settings and
//             metadata documents), which waits only for the store lock;
//   Other     long operations on the running rig: start, stop, archive, session user, reset, rediscovery
//             with cleared devices, device order, settings and interface switch;
//   Demo      starting and stopping the demo program (spawn, readiness probes, termination);
//   Sets      network Set and Set exchange requests (they wait for the process-wide set lock, read the
//             network and write the store);
//   SetFiles  the uploaded MVR and GDTF files of the Set routes (each task holds its body);
//   Alerts    the alert routes (they wait for the alert monitor's lock for a whole pass and for the store);
//   AlertSends the alert routes that call out: the webhook test (up to 13 s), the e-mail authorization
//             check and revocation and the e-mail test (up to 20 s), so they never hold the other routes.
enum class BlockingKind { Transfer, SignIn, Upload, Store, Other, Demo, Sets, SetFiles, Alerts, AlertSends };

// Runs a blocking job of the given kind off the I/O thread; false when that kind is full (the caller
// answers "SERVER_BUSY"). Empty: the job runs on the calling thread.
using BlockingRunner = std::function<bool(BlockingKind, std::function<void()>)>;

} // namespace ks::ws
