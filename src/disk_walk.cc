/*
 * Walks one directory root, either depth-first on the calling thread or through
 * platform::walk_parallel, and passes the regular files it keeps to the candidate step. In the
 * parallel walk, visit either searches a file at once or queues it; run_batch reads the queue and
 * settle finishes its files, falling back to an ordinary read when the batch did not deliver a
 * whole file. Results gather in the WorkerRecords of the small walk or of one visitor, so
 * hand_over has to come after the last file is finished.
 */
#include "disk_walk.h"

#include <functional>
#include <utility>
#include <variant>

#include "walker.h"

namespace kelvane {

using platform::DirEntry;
using platform::EntryType;

// A root that already ends in a slash adds no separator: "/" gives 1 and "/src" gives 5, so
// "/src/a.c" yields "a.c".
size_t rel_offset_of(const std::string& root) {
  return root.empty() ? 0 : root.size() + (root.back() == '/' ? 0 : 1);
}

std::optional<platform::OverrideGlobs> override_globs_for(const Config& config,
                                                          const IgnorePatterns& patterns) {
  // Either nullopt result makes walk_parallel_tree install the entry filter instead.
  if (config.common_root) return std::nullopt;
  auto built = platform::OverrideGlobs::build(
      build_override_list(config.globs, config.excludes, patterns.override_root_patterns));
  if (auto* globs = std::get_if<platform::OverrideGlobs>(&built)) return std::move(*globs);
  return std::nullopt;
}

void walk_small_tree(const Config& config, const std::string& root, const SearchSettings& s) {
  const IgnorePatterns patterns = ignore_patterns_for_filter_root(config, root);
  WorkerRecords records(s);
  std::string common_rel;
  std::string root_rel;
  std::vector<platform::PendingDirectory> stack{platform::PendingDirectory{root, nullptr}};
  platform::DirectoryLister lister;
  const size_t rel_offset = rel_offset_of(root);
  const std::function<bool(const DirEntry&)> on_entry = [&](const DirEntry& entry) {
    const bool is_dir = entry.type == EntryType::kDirectory;
    if (!is_dir && entry.type != EntryType::kFile) return true;
    assign_relative_path(common_rel, entry.path, s.base_dir);
    assign_relative_path(root_rel, entry.path, root);
    if (should_ignore_path_with_common_rel(common_rel, root_rel, is_dir, config.excludes,
                                           patterns.common_patterns, patterns.root_patterns)) {
      // An ignored directory is not pushed, so its whole subtree is skipped.
      return true;
    }
    // Directories are not tested against the globs: one that matches none may still hold files
    // that do.
    if (is_dir) {
      stack.push_back(lister.pending(entry));
    } else if (matches_glob(common_rel, config.globs)) {
      Candidate c{entry.path, common_rel, entry.dir_fd, entry.name};
      candidate_step(c, MetadataRule::kEarly, records);
    }
    return true;
  };
  bool first = true;
  while (!stack.empty()) {
    // Moved out and popped before the listing, because on_entry pushes subdirectories onto this
    // same stack.
    platform::PendingDirectory dir = std::move(stack.back());
    stack.pop_back();
    (void)lister.list(dir, rel_offset, first, on_entry);
    first = false;
  }
  records.hand_over();
}

namespace {

// The entry filter's data, shared by every worker of one parallel walk.
struct FilterBundle {
  std::string base_dir;
  std::vector<std::string> globs;
  std::vector<std::string> excludes;
  std::vector<std::string> common_patterns;
  std::vector<std::string> root_patterns;
  std::string walk_root;
};

}  // namespace

void walk_parallel_tree(const Config& config, const std::string& root, const SearchSettings& s) {
  IgnorePatterns patterns = ignore_patterns_for_filter_root(config, root);
  platform::WalkOptions options;
  options.threads = worker_thread_count();
  // Built before the bundle below moves lists out of `patterns`. `options` holds only a pointer to
  // it, so it has to outlive the walk.
  std::optional<platform::OverrideGlobs> overrides = override_globs_for(config, patterns);
  if (overrides) options.overrides = &*overrides;
  if (options.overrides == nullptr) {
    // Copies of the filter function share this one const bundle instead of copying its lists.
    auto bundle = std::make_shared<const FilterBundle>(
        FilterBundle{s.base_dir, config.globs, config.excludes, std::move(patterns.common_patterns),
                     std::move(patterns.root_patterns), root});
    options.filter = [bundle](const DirEntry& entry) {
      return keep_walk_entry(entry, bundle->base_dir, bundle->globs, bundle->excludes,
                             bundle->common_patterns, bundle->root_patterns, bundle->walk_root);
    };
  }
  SearchVisitorBuilder builder(s);
  platform::walk_parallel(root, options, builder);
}

void SearchVisitor::visit(const DirEntry& entry) {
  if (entry.type != EntryType::kFile) return;
  const SearchSettings& s = records_.settings();
  assign_relative_path(common_rel_, entry.path, s.base_dir);
  Candidate c{entry.path, common_rel_, entry.dir_fd, entry.name};
  // Creation is tried once per visitor, at the first file whose content is to be searched; if it
  // gives null, later files are read the ordinary way.
  if (!batch_tried_ && s.content_matcher != nullptr) {
    batch_tried_ = true;
    batch_ = platform::BatchReader::create();
  }
  // A file of a listed directory waits for the directory's batch, which reads it without its
  // metadata: the batch sees where the file ends. The metadata is read first only when a
  // snippet key needs the file's identity.
  const bool batched = batch_ != nullptr && c.dir_fd >= 0;
  const bool stamped = !batched || gathers_snippet_keys(s.collections.get());
  if (!prepare_candidate(c, stamped ? MetadataRule::kLate : MetadataRule::kDeferred, records_)) {
    return;
  }
  if (batched) {
    size_t capacity = platform::kBatchSlotBytes;
    // With the metadata at hand the slot is the recorded size. An empty file, or one above
    // kBatchLargestSlot, gets 0 and is searched right away below.
    if (stamped) {
      capacity =
          c.stamp.size <= platform::kBatchLargestSlot ? static_cast<size_t>(c.stamp.size) : 0;
    }
    if (capacity > 0) {
      bool queued = batch_->add(c.dir_fd, c.name, capacity);
      // Running the batch empties it and the queue, so the add is tried once more; a second
      // refusal falls through to the ordinary read.
      if (!queued) {
        run_batch();
        queued = batch_->add(c.dir_fd, c.name, capacity);
      }
      if (queued) {
        // Only the first queued_count_ elements are live. The k-th successful add must pair with
        // queued_[k], because run_batch fetches results by that index. Texts are copied since the
        // next visit overwrites common_rel_; dir_fd is a bare number and must still be open when
        // the file is settled.
        if (queued_.size() == queued_count_) queued_.emplace_back();
        Queued& q = queued_[queued_count_++];
        q.full_path.assign(entry.path);
        q.common_rel.assign(common_rel_);
        q.name.assign(entry.name);
        q.dir_fd = c.dir_fd;
        q.capacity = capacity;
        q.stamped = stamped;
        q.stamp = c.stamp;
        q.path_matched = c.path_matched;
        return;
      }
    }
    if (!stamped && !check_metadata(c, records_)) return;
  }
  SearchedFile searched = search_candidate(c, records_);
  finish_candidate(c, searched, records_);
}

void SearchVisitor::run_batch() {
  // Without a batch reader the queue stays empty, so batch_ is not touched. There are at most two
  // passes: a requeued file has capacity kBatchLargestSlot and fails the test for another retry.
  while (queued_count_ > 0) {
    batch_->run();
    // Files longer than their usual slot move to the front, to be read again in larger slots.
    size_t longer = 0;
    for (size_t k = 0; k < queued_count_; ++k) {
      std::string_view bytes;
      const platform::BatchRead read = batch_->result(k, bytes);
      if (read == platform::BatchRead::kLonger &&
          queued_[k].capacity < platform::kBatchLargestSlot && !queued_[k].stamped) {
        // `longer` never exceeds k, so the element swapped back is this one or one already
        // settled. With files 0 and 2 too long, 0 stays, 1 is settled and 2 trades places with 1.
        std::swap(queued_[longer++], queued_[k]);
        continue;
      }
      settle(queued_[k], read, bytes);
    }
    batch_->clear();
    queued_count_ = 0;
    for (size_t k = 0; k < longer; ++k) {
      Queued& q = queued_[k];
      q.capacity = platform::kBatchLargestSlot;
      if (batch_->add(q.dir_fd, q.name, q.capacity)) {
        // The count restarted at 0 and advances only on a successful add, in step with the batch's
        // indexes. If file 0 is refused and file 1 accepted, file 1 moves to position 0.
        std::swap(queued_[queued_count_++], q);
      } else {
        settle(q, platform::BatchRead::kFailed, {});
      }
    }
  }
}

void SearchVisitor::settle(const Queued& q, platform::BatchRead read, std::string_view bytes) {
  Candidate c{q.full_path, q.common_rel, q.dir_fd, q.name};
  c.stamp = q.stamp;
  c.path_matched = q.path_matched;
  SearchedFile searched;
  if (read == platform::BatchRead::kComplete) {
    // The file ended within its slot: these are all of its bytes.
    if (!q.stamped) c.stamp.size = bytes.size();
    searched = search_candidate_bytes(c, bytes, records_);
  } else {
    // Reached after a failed read or when the file overran its final slot; an unstamped file still
    // owes its metadata check.
    if (!q.stamped && !check_metadata(c, records_)) return;
    searched = search_candidate(c, records_);
  }
  finish_candidate(c, searched, records_);
}

void SearchVisitor::directory_done() { run_batch(); }

void SearchVisitor::visit_error(const platform::WalkError&) {}

void SearchVisitor::finish() {
  // The last queued files must reach records_ before it is handed over.
  run_batch();
  records_.hand_over();
}

std::unique_ptr<platform::WalkVisitor> SearchVisitorBuilder::build() {
  return std::make_unique<SearchVisitor>(&settings_);
}

}  // namespace kelvane
