#pragma once

namespace ks::demo {

// The whole demo server program after main's process set-up: the command line, the isolated writable
// root, the parent watch, the configuration, the venue scene and its runtime, the gateway router, the MAC
// override, and the server core run over the venue through its platform providers. Returns the program's
// exit status; failures after the command line was accepted print "Demo server failed: " + the reason.
int runDemoServer(int argc, char** argv);

}  // namespace ks::demo
