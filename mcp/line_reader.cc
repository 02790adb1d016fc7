/*
 * Splits the bytes of a descriptor into lines of bounded length through one buffer, where start_
 * and end_ mark what is read but not yet consumed, so bytes after a newline wait for the next
 * call.
 */
#include "line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::mcp {

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line), buffer_(65536) {}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  bool too_long = false;
  while (true) {
    if (start_ < end_) {
      const char* begin = buffer_.data() + start_;
      const void* newline = std::memchr(begin, '\n', end_ - start_);
      const size_t take =
          newline != nullptr ? static_cast<const char*>(newline) - begin : end_ - start_;
      if (!too_long) {
        if (line.size() + take > max_line_ + 1) {
          // Over the bound (one byte of slack for a carriage return): drop what was gathered
          // and skip the rest of the line.
          too_long = true;
          // Swapping with an empty string gives the memory back, which clear() would usually keep.
          std::string().swap(line);
        } else {
          line.append(begin, take);
        }
      }
      start_ += take;
      if (newline != nullptr) {
        ++start_;
        if (too_long) return Status::kTooLong;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // With max_line_ 4, "abcd\r" and "abcde" both pass the check above at 5 bytes; only the
        // first is down to 4 here.
        if (line.size() > max_line_) {
          std::string().swap(line);
          return Status::kTooLong;
        }
        return Status::kLine;
      }
    }
    if (at_end_) {
      if (too_long) return Status::kTooLong;
      // A last line without a newline still counts; at_end_ stays set, so the next call returns
      // kEnd.
      if (!line.empty()) return line.size() > max_line_ ? Status::kTooLong : Status::kLine;
      return Status::kEnd;
    }
    start_ = 0;
    end_ = 0;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      at_end_ = true;
      continue;
    }
    end_ = static_cast<size_t>(n);
  }
}

}  // namespace kelvane::mcp
