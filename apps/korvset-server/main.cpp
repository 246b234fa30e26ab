#include <exception>
#include <iostream>

#include <sys/stat.h>

#include "foundation/HeapTuning.h"
#include "server/ProductionServer.h"

int main(int argc, char** argv) {
    // Everything the server writes under its root is private to the user: the logs hold device data,
    // and the API has no login.
    ::umask(077);
    if (!tuneHeapForServer())
        std::cerr << "Warning: the heap settings were refused; running with the C library's defaults" << std::endl;
    try {
        return runProductionServer(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Fatal error: " << e.what() << std::endl;
        return 1;
    }
}
