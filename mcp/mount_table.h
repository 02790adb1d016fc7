// The mounts that matter to an index: a change of the mount table concerns an indexed directory
// only when a mount point appears or disappears at or below it, or a mount it lies on goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::mcp {

// The mounts of `mountinfo` (the text of /proc/self/mountinfo) whose mount point is the
// canonical directory `dir`, lies below it, or holds it, each as "ID PATH" (the mount's number
// and its unescaped mount point), in the table's order. Two tables give equal lists exactly
// when no mount concerning `dir` was added or removed between them. Pure.
std::vector<std::string> mounts_concerning(std::string_view mountinfo, const std::string& dir);

// The whole text of the mount table open at `fd` (read again from its start; reading it also
// clears its pending change on the next poll); empty when it cannot be read. Any thread, one at
// a time per descriptor.
std::string read_mount_table(int fd);

}  // namespace kelvane::mcp
