// The server's side of a search process (see search_protocol.h): starting one, handing it a
// call, and taking its answer and progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index.h"

namespace kelvane::mcp {

class SearchProcess;

// How long a search runs before its first progress report.
inline constexpr std::chrono::milliseconds kFirstProgress{1000};

// How a search process ended.
struct SearchOutcome {
  enum class Kind { kDocument, kFailure, kCancelled };
  Kind kind = Kind::kFailure;
  std::string text;  // the document, or the failure message
  // A process that has given its whole answer and is ending: reaped when this is destroyed
  // (so the answer can be sent first).
  std::shared_ptr<SearchProcess> ending;
  // For a failure: false when the process ended before it began to search (a process started
  // ahead that died while it waited): the call may be given to another.
  bool began = true;
};

// A search process spawned in worker mode and waiting for its payload: the server's ends of its
// pipes. A process that is destroyed before it was run is killed and reaped. One thread at a time.
class SearchProcess {
 public:
  // Spawns `executable` in worker mode in directory `directory` with `catalog` (null: none); null
  // and `error` set when it cannot. The process ends with the thread that starts it (it asks for
  // that signal): start it on a thread that outlives its use. Any thread.
  static std::unique_ptr<SearchProcess> start(const std::string& executable,
                                              const std::string& directory,
                                              std::shared_ptr<const OwnedFd> catalog,
                                              std::string& error);
  SearchProcess(const SearchProcess&) = delete;
  SearchProcess& operator=(const SearchProcess&) = delete;
  ~SearchProcess();

  // True once the process has ended (killed, or failed to start its program): it can run nothing.
  bool ended();
  // True when it was started for `directory` (the same directory still: not one removed and made
  // again since) and `catalog` (any catalog, for a call that has none: it is given no plan, and
  // walks the disk as a process without one does), no mount has been made or removed since, and
  // it still waits: a call there may take it.
  bool serves(const std::string& directory, const std::shared_ptr<const OwnedFd>& catalog);

 private:
  SearchProcess() = default;
  friend SearchOutcome run_search_process(std::unique_ptr<SearchProcess>,
                                          const std::vector<std::string>&,
                                          const std::vector<std::string>&,
                                          const std::function<std::optional<std::string>()>&, int,
                                          const std::function<void(uint64_t)>&);
  int pid_ = -1;
  int input_ = -1, output_ = -1, progress_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string directory_;
  std::pair<uint64_t, uint64_t> directory_id_;  // its device and inode numbers when started
  std::shared_ptr<const OwnedFd> catalog_;
  int mounts_ = -1;  // the server's mount table, opened before the process started
};

// The server's side: hands `process` `allowed` and `args`, then the plan: `overlay`, called once
// the process has them when it has a catalog, gives the overlay for it (nullopt, or no catalog:
// every file is read). Then waits for its answer. While the search runs, `on_progress` is called
// once it has run for kFirstProgress and then about every 150 ms, with the number of files taken
// up so far; never once the first byte of the answer has come. When `cancel_fd` becomes
// readable the process is killed at once and the outcome is kCancelled. A whole answer is taken
// as soon as it is in, and the process, still ending, is handed back in `ending`; a process that
// dies or answers nothing gives a kFailure with a message saying so. Any thread; calls may run at
// once.
SearchOutcome run_search_process(std::unique_ptr<SearchProcess> process,
                                 const std::vector<std::string>& allowed,
                                 const std::vector<std::string>& args,
                                 const std::function<std::optional<std::string>()>& overlay,
                                 int cancel_fd, const std::function<void(uint64_t)>& on_progress);

}  // namespace kelvane::mcp
