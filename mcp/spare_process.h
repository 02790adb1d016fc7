// One search process started ahead of the next call, so that a call does not wait for a process
// to start.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "index.h"
#include "search_process.h"

namespace kelvane::mcp {

// The spare is started on a thread of its own, which lives from start() to stop(): a process
// ends with the thread that started it. want() and take() may be called from any thread.
class SpareProcess {
 public:
  // `executable`: the program started in search-process mode.
  explicit SpareProcess(std::string executable) : executable_(std::move(executable)) {}
  SpareProcess(const SpareProcess&) = delete;
  SpareProcess& operator=(const SpareProcess&) = delete;
  ~SpareProcess() { stop(); }

  // Starts the starter thread. Call once, before want().
  void start();
  // Ends the starter thread and the spare process, if any. Idempotent.
  void stop();
  // Has a spare started for `directory` and `catalog` (replacing one for others), on the
  // starter thread; returns at once. With no catalog, the last one wanted for `directory`, if it
  // is still in use there.
  void want(const std::string& directory, std::shared_ptr<const OwnedFd> catalog);
  // The process for a call in `directory` with `catalog`: the spare when it serves them, else
  // one started now on the calling thread (null and `error` set when it cannot be). A spare for
  // anything else ends here.
  std::unique_ptr<SearchProcess> take(const std::string& directory,
                                      const std::shared_ptr<const OwnedFd>& catalog,
                                      std::string& error);

 private:
  void run();

  const std::string executable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<SearchProcess> spare_;
  std::optional<std::pair<std::string, std::shared_ptr<const OwnedFd>>> wanted_;
  // The last catalog wanted and where (not kept alive for it: an index that has written a
  // newer one has let it go).
  std::pair<std::string, std::weak_ptr<const OwnedFd>> last_catalog_;
  bool stopping_ = false;
  std::thread starter_;
};

}  // namespace kelvane::mcp
