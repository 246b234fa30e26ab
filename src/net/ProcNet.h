#pragma once
#include <string>

// The text of /proc/net/<name> (route, udp, tcp6, ...) as the calling thread sees it, or empty when it
// cannot be read. /proc/net follows the process's first thread; the thread-self view follows the calling
// thread, which matters when a thread works inside another network namespace.
std::string readProcNetFile(const char* name);
