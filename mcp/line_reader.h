// Reads newline-delimited messages from a descriptor, never holding more than a set size of one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane::mcp {

class LineReader {
 public:
  enum class Status { kLine, kTooLong, kEnd };

  // Reads from `fd`; a line longer than `max_line` bytes is skipped and reported as kTooLong.
  LineReader(int fd, size_t max_line);

  // The next line without its newline (and without one carriage return before it): kLine;
  // kTooLong once the rest of an over-long line has been skipped; kEnd at the end of input or
  // on a read error (an unfinished last line is still returned first). Blocks. One thread.
  Status next(std::string& line);

 private:
  int fd_;
  size_t max_line_;
  std::vector<char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
};

}  // namespace kelvane::mcp
