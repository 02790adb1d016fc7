/*
 * Frames what the server and its search process exchange: each length or count is a decimal number
 * ended by a newline, with raw bytes after it, so the strings themselves may hold newlines. The
 * append and encode functions build such text in memory, and the take and whole functions parse it
 * back. Moving bytes through a descriptor is left to two loops that carry on after short
 * transfers.
 */
#include "search_protocol.h"

#include <unistd.h>

#include <cerrno>

#include "config.h"

namespace kelvane::mcp {

namespace {

// The line is consumed even when its number does not parse; without a newline `in` stays as it
// was.
std::optional<size_t> read_count(std::string_view& in) {
  const size_t end = in.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> n = parse_number(in.substr(0, end));
  in.remove_prefix(end + 1);
  if (!n) return std::nullopt;
  return static_cast<size_t>(*n);
}

}  // namespace

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_onto(int fd, std::string& buffer, size_t size) {
  char chunk[65536];
  while (buffer.size() < size) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // An end of input is success only for a caller that asked for everything.
    if (n == 0) return size == SIZE_MAX;
    // A read may bring in more than `size` asks for; worker_main keeps such a surplus as the start
    // of the plan.
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
  out += std::to_string(items.size());
  out.push_back('\n');
  for (const std::string& item : items) {
    out += std::to_string(item.size());
    out.push_back('\n');
    out += item;
  }
}

std::optional<std::vector<std::string>> take_strings(std::string_view& in) {
  std::optional<size_t> count = read_count(in);
  if (!count) return std::nullopt;
  std::vector<std::string> items;
  for (size_t i = 0; i < *count; ++i) {
    std::optional<size_t> size = read_count(in);
    // Checked first because remove_prefix past the end of a view is undefined. Strings taken
    // before a failure stay removed from `in`.
    if (!size || *size > in.size()) return std::nullopt;
    items.emplace_back(in.substr(0, *size));
    in.remove_prefix(*size);
  }
  return items;
}

std::string encode_answer(char kind, std::string_view text) {
  std::string out(1, kind);
  out += std::to_string(text.size());
  out.push_back('\n');
  out += text;
  return out;
}

std::optional<std::string_view> whole_answer(std::string_view received) {
  if (received.empty() || (received[0] != 'D' && received[0] != 'E')) return std::nullopt;
  const size_t newline = received.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> size = parse_number(received.substr(1, newline - 1));
  // "D5\nhello" has its newline at 2, and 8 - 2 - 1 = 5 matches; surplus bytes are refused like
  // missing ones.
  if (!size || received.size() - newline - 1 != *size) return std::nullopt;
  return received.substr(newline + 1);
}

uint64_t take_progress(std::string& pending, uint64_t files) {
  const size_t last = pending.find_last_of('\n');
  if (last == std::string::npos) return files;
  const size_t start = pending.find_last_of('\n', last == 0 ? 0 : last - 1);
  // With "12\n15\n1", last is 5 and start 2, so "15" is parsed and "1" stays pending. When the
  // only newline is at 0, start equals last, and start + 1 would make last - from wrap around.
  const size_t from = start == std::string::npos || start == last ? 0 : start + 1;
  files = parse_number(std::string_view(pending).substr(from, last - from)).value_or(files);
  pending.erase(0, last + 1);
  return files;
}

}  // namespace kelvane::mcp
