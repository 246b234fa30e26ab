#pragma once

// The server's heap settings, applied once at start-up before any thread starts.
//
// Device replies and live snapshots build and free JSON trees of a megabyte or more many times a
// second. With glibc's defaults every such free hands the heap top (or the whole block, above the
// 128 KiB mmap threshold) back to the system, and the next reply faults it back in page by page:
// that costs more than building the reply. The server keeps up to 64 MiB of freed heap per arena and
// serves blocks of up to 16 MiB from the heap instead, keeps no fast bins, and uses two arenas, so
// that what the arenas keep stays bounded (see HeapTuning.cpp).
//
// Returns false when the C library refused a setting (the server runs on with its defaults).
bool tuneHeapForServer();
