// Watching: what keeps an index's state as fresh as the disk once it is scanned. An inotify
// watch on every listed directory reports changes made inside the tree; draining them looks
// again at each changed name (a file read, a directory scanned whole). The mount table reports
// what inotify cannot: a file system mounted or unmounted inside the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index_scan.h"
#include "index_state.h"

namespace kelvane::mcp {

// Places the state's watch on the directory `rel` open at `fd` (below the canonical directory
// `dir`). Returns the watch descriptor, or -1 with errno set (ENOSPC: the user's watch limit).
int place_watch(const IndexState& st, const std::string& dir, const std::string& rel, int fd);

// The mounts of `mountinfo` (the text of /proc/self/mountinfo) whose mount point is the
// canonical directory `dir`, lies below it, or holds it, each as "ID PATH" (the mount's number
// and its unescaped mount point), in the table's order. Two tables give equal lists exactly
// when no mount concerning `dir` was added or removed between them. Pure.
std::vector<std::string> mounts_concerning(std::string_view mountinfo, const std::string& dir);
// The mount points of `mounts` (as mounts_concerning gives them) strictly below the canonical
// directory `dir`, relative to it, sorted and each once. Pure.
std::vector<std::string> mount_points_below(const std::vector<std::string>& mounts,
                                            const std::string& dir);

// The whole text of the mount table open at `fd`, read again from its start; empty when it
// cannot be read. One thread at a time per descriptor.
std::string read_mount_table(int fd);

// Whether the mount table changed since the last poll in a way that concerns the indexed
// directory `dir`: a mount elsewhere changes nothing; one at or below the directory, or the
// going of one it lies on, changes what the tree holds without an event. With the state's lock.
bool mounts_changed(IndexState& st, const std::string& dir);

// What draining the changes reported so far left: the state is fresh, or the index is to be
// built again, or to be given up (`why` says why).
struct DrainOutcome {
  enum Kind { kFresh, kRebuild, kRefuse } kind;
  std::string why;
};

// Takes every change reported so far into `st`. With the state's lock held.
DrainOutcome drain_changes(IndexState& st, const ScanContext& scan);

}  // namespace kelvane::mcp
