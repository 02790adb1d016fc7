// The least a restart of the index can cost: walks a tree on N threads the way a restart does
// (each directory opened, optionally given an inotify watch, listed; each regular file
// optionally looked at with fstatat) and keeps nothing. Beside a command-line path search of
// the same tree it tells how much of a restart is the kernel's.
//
//   g++ -O2 -std=c++20 -pthread bench/stat_walk_floor.cc -o /tmp/stat_walk_floor
//   taskset -c 0,1 /tmp/stat_walk_floor TREE STAT(0|1) WATCH(0|1) THREADS
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int inotify_fd = -1;
bool look_at_files = false;
bool watch_dirs = false;
std::mutex queue_mutex;
std::condition_variable queue_wake;
std::vector<std::string> todo;
int busy = 0;
std::atomic<long> files{0};

void list(const std::string& dir, std::vector<std::string>& found) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (watch_dirs) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    (void)::inotify_add_watch(inotify_fd, self.c_str(),
                              IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVE | IN_ATTRIB |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      found.push_back(dir + "/" + e->d_name);
    } else if (e->d_type == DT_REG) {
      ++files;
      struct stat st;
      if (look_at_files) (void)::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    }
  }
  ::closedir(listing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TREE STAT(0|1) WATCH(0|1) THREADS\n", argv[0]);
    return 2;
  }
  look_at_files = std::atoi(argv[2]) != 0;
  watch_dirs = std::atoi(argv[3]) != 0;
  const int threads = std::max(1, std::atoi(argv[4]));
  inotify_fd = ::inotify_init1(IN_CLOEXEC);
  const auto started = std::chrono::steady_clock::now();
  todo.push_back(argv[1]);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([] {
      std::vector<std::string> found;
      std::unique_lock<std::mutex> lock(queue_mutex);
      while (true) {
        queue_wake.wait(lock, [] { return !todo.empty() || busy == 0; });
        if (todo.empty()) break;
        const std::string dir = std::move(todo.back());
        todo.pop_back();
        ++busy;
        lock.unlock();
        list(dir, found);
        lock.lock();
        --busy;
        for (std::string& d : found) todo.push_back(std::move(d));
        found.clear();
        queue_wake.notify_all();
      }
      queue_wake.notify_all();
    });
  }
  for (std::thread& w : workers) w.join();
  const double ms =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1e3;
  std::printf("files %ld, look at files %d, watches %d, threads %d: %.1f ms\n", files.load(),
              look_at_files, watch_dirs, threads, ms);
  return 0;
}
