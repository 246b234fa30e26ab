#include "net/ProcNet.h"

#include <fstream>
#include <sstream>

std::string readProcNetFile(const char* name) {
    for (const char* base : {"/proc/thread-self/net/", "/proc/net/"}) {
        std::ifstream in(std::string(base) + name, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return {};
}
