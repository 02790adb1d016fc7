// One search in its own process: the server spawns its own executable in worker mode, so that a
// search that crashes or is cancelled takes nothing else with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index.h"

namespace kelvane::mcp {

// The argument that puts the executable in worker mode (followed by the server's process id).
inline constexpr const char* kWorkerFlag = "--search-worker";

// The worker's side: reads the allowed directories, the command-line arguments and the index's
// plan (see listing.h: the overlay; the catalog is mapped from descriptor 4) from standard input,
// opens the roots beneath the directories (refusing any that leads outside), restricts itself to
// reading beneath the directories (Landlock, where the kernel offers it), runs the search through
// the opened roots counting into live counters (reported on descriptor 3 as one decimal line about
// every 50 ms) and writes 'D' and the document, or 'E' and the message, on standard output. Returns
// the process status. `server_pid` is the process to outlive (the worker ends with it). Main thread
// only.
int worker_main(const char* server_pid);

// How a search process ended.
struct SearchOutcome {
  enum class Kind { kDocument, kFailure, kCancelled };
  Kind kind = Kind::kFailure;
  std::string text;  // the document, or the failure message
};

// The server's side: spawns `executable` in worker mode in directory `directory` with `catalog`
// (null: none), hands it `allowed` and `args`, then the plan: `overlay`, called once the process
// has started when there is a catalog, gives the overlay for it (nullopt, or no catalog: every
// file is read). Then waits for its answer. While it runs,
// `on_progress` is called at once and then about every 150 ms with the number of files taken up so
// far. When `cancel_fd` becomes readable the process is killed at once and the outcome is
// kCancelled. A process that dies or answers nothing gives a kFailure with a message saying so. Any
// thread; calls may run at once.
SearchOutcome run_search_process(const std::string& executable, const std::string& directory,
                                 const std::vector<std::string>& allowed,
                                 const std::vector<std::string>& args,
                                 const std::shared_ptr<const OwnedFd>& catalog,
                                 const std::function<std::optional<std::string>()>& overlay,
                                 int cancel_fd, const std::function<void(uint64_t)>& on_progress);

}  // namespace kelvane::mcp
