// The walks of a directory root from the disk: the small-tree walk on the calling thread and
// the parallel walk, whose workers (SearchVisitor) read the small files of each directory in
// one batch.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "candidate_step.h"
#include "config.h"
#include "ignore_rules.h"
#include "platform/batch_reader.h"
#include "platform/dir_walker.h"
#include "platform/glob.h"

namespace kelvane {

// The small-tree walk of a directory root on this thread: the entry decision, then the
// candidate step for each surviving file; one locked hand-over at the end.
void walk_small_tree(const Config& config, const std::string& root, const SearchSettings& s);

// The parallel walk of a directory root with worker_thread_count() workers: the override list
// with a single root (the entry decision when it cannot be built), keep_walk_entry with a
// common root.
void walk_parallel_tree(const Config& config, const std::string& root, const SearchSettings& s);

// The override globs of a single-root parallel walk (none with a common root, or when the list
// cannot be built).
std::optional<platform::OverrideGlobs> override_globs_for(const Config& config,
                                                          const IgnorePatterns& patterns);

// Where an entry's path below `root` starts in its full path (past the separator). Pure.
size_t rel_offset_of(const std::string& root);

// The visitor of one worker of the parallel walk: runs the candidate step on each regular file
// into records of its own, and hands them to the shared collections (one lock) when it
// finishes.
class SearchVisitor : public platform::WalkVisitor {
 public:
  // Without `batched`, every file is read the ordinary way (no io_uring ring is set up).
  explicit SearchVisitor(const SearchSettings* settings, bool batched = true)
      : records_(*settings), batch_tried_(!batched) {}
  void visit(const platform::DirEntry& entry) override;
  void visit_error(const platform::WalkError& error) override;
  // Reads and searches the small files of the directory just listed, queued by visit().
  void directory_done() override;
  void finish() override;

 private:
  // A small file waiting for its directory's batch read, with what its candidate step needs.
  struct Queued {
    std::string full_path;
    std::string common_rel;
    std::string name;
    int dir_fd = -1;
    size_t capacity = 0;  // its slot in the batch
    // `stamp` was read before the batch (else only its size is known, once read)
    bool stamped = false;
    FileStamp stamp;
    bool path_matched = false;
  };
  void run_batch();
  // The candidate step after the batch for one queued file: searches the batch's bytes when the
  // file ended within its slot, and reads it the ordinary way otherwise.
  void settle(const Queued& q, platform::BatchRead read, std::string_view bytes);

  WorkerRecords records_;
  std::unique_ptr<platform::BatchReader> batch_;  // null where batched reading is unavailable
  bool batch_tried_ = false;
  std::vector<Queued> queued_;  // reused: its texts keep their allocations
  size_t queued_count_ = 0;
  std::string common_rel_;
};

// Makes one SearchVisitor per worker; every visitor reads the builder's settings, so the
// builder outlives the walk.
class SearchVisitorBuilder : public platform::WalkVisitorBuilder {
 public:
  explicit SearchVisitorBuilder(SearchSettings settings) : settings_(std::move(settings)) {}
  std::unique_ptr<platform::WalkVisitor> build() override;
  const SearchSettings& settings() const { return settings_; }

 private:
  SearchSettings settings_;
};

}  // namespace kelvane
