#pragma once

// The production program's entry sequence: parses the command line, loads the configuration file,
// resolves every start option (option, else configuration key, else default), checks the replay options,
// and runs the server bootstrap with the production providers. Returns the exit status: 0 after --help or
// an orderly shutdown; 1 for a command-line error (reason on one line of stderr, then the options
// description), an unreadable replay file, a replay speed of 0 or less with a replay file, or a writable
// root that cannot be prepared.
int runProductionServer(int argc, char** argv);
