#include "spare_process.h"

namespace kelvane::mcp {

void SpareProcess::start() {
  starter_ = std::thread([this] { run(); });
}

void SpareProcess::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (starter_.joinable()) starter_.join();
  spare_.reset();
}

void SpareProcess::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || wanted_.has_value(); });
    if (stopping_) return;
    auto [directory, catalog] = std::move(*wanted_);
    wanted_.reset();
    if (spare_ && spare_->serves(directory, catalog)) continue;
    std::unique_ptr<SearchProcess> old = std::move(spare_);
    lock.unlock();
    old.reset();
    std::string error;
    std::unique_ptr<SearchProcess> started =
        SearchProcess::start(executable_, directory, std::move(catalog), error);
    lock.lock();
    // A call may have started one meanwhile; the newer one stays.
    if (!spare_) spare_ = std::move(started);
  }
}

void SpareProcess::want(const std::string& directory, std::shared_ptr<const OwnedFd> catalog) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a call with no catalog, the spare keeps the last one there was: a process with it
  // serves the calls that have one as well as those that have none.
  if (catalog) {
    last_catalog_ = {directory, catalog};
  } else if (last_catalog_.first == directory) {
    catalog = last_catalog_.second.lock();
  }
  wanted_.emplace(directory, std::move(catalog));
  changed_.notify_all();
}

std::unique_ptr<SearchProcess> SpareProcess::take(const std::string& directory,
                                                  const std::shared_ptr<const OwnedFd>& catalog,
                                                  std::string& error) {
  std::unique_ptr<SearchProcess> spare;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spare = std::move(spare_);
  }
  if (spare && spare->serves(directory, catalog)) return spare;
  spare.reset();
  return SearchProcess::start(executable_, directory, catalog, error);
}

}  // namespace kelvane::mcp
