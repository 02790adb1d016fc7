// The search process's side: its main function, run when the executable is started with
// kWorkerFlag (see search_protocol.h for what it reads and writes).
#pragma once

namespace kelvane::mcp {

// Reads the allowed directories, the command-line arguments and the index's plan (the overlay;
// the catalog is mapped from kCatalogFd) from standard input, opens the roots beneath the
// directories (refusing any that leads outside), restricts itself to reading beneath the
// directories (Landlock, where the kernel offers it), runs the search through the opened roots
// (the plan, when it has not come yet, is read meanwhile: the search waits for it only when it
// first asks the listing) counting into live counters (reported on kProgressFd about every
// 50 ms) and writes the answer on standard output. Until its input comes it maps the catalog and
// touches some heap, and opens nothing. Returns the process status. `server_pid` is the process
// to outlive (the process ends with it). Main thread only.
int worker_main(const char* server_pid);

}  // namespace kelvane::mcp
