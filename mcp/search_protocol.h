// What the server and a search process say to each other. The server starts its own executable
// as the search process of a call, so that a search that crashes or is cancelled takes nothing
// else with it:
//
//   EXE --search-worker SERVER_PID           working directory: the first allowed directory
//
//   descriptor 0, input (server -> process):
//     HEAD_SIZE "\n" HEAD PLAN               then the end of the input
//     HEAD  = STRINGS(allowed directories) STRINGS(command-line arguments); HEAD_SIZE its bytes
//     PLAN  = STRINGS() when every file is read, STRINGS("listing", OVERLAY) when the catalog's
//             listing applies with OVERLAY (see listing.h); sent once the process has HEAD
//     STRINGS(s1 .. sn) = n "\n", then for each string: its length in bytes "\n" and its bytes
//   descriptor 1, answer (process -> server):
//     KIND LENGTH "\n" TEXT                  KIND 'D': TEXT is the document; 'E': the message
//   descriptor 3, progress (process -> server):
//     decimal lines, the files taken up so far, one whenever the number changed (about every
//     50 ms); the server reads the last whole line
//   descriptor 4, catalog (only with a catalog): the index's catalog, mapped read-only
//
// Numbers are plain decimal. The answer's length lets the server take it whole without waiting
// for the process to end. Every function here is pure or works on the descriptor it is given;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::mcp {

// The argument that puts the executable in search-process mode (the server's process id follows).
inline constexpr const char* kWorkerFlag = "--search-worker";
inline constexpr int kProgressFd = 3;
inline constexpr int kCatalogFd = 4;
// The first string of a plan that holds a listing; the overlay follows it.
inline constexpr const char* kPlanMark = "listing";

// Writes all `size` bytes to `fd` (retrying on EINTR); false on an error.
bool write_all(int fd, const char* data, size_t size);

// Reads from `fd` onto `buffer` until it holds at least `size` bytes, or up to the end of the
// input when `size` is SIZE_MAX; false at an error or at an end before `size` bytes.
bool read_onto(int fd, std::string& buffer, size_t size = SIZE_MAX);

// Appends STRINGS(items) to `out`.
void append_strings(std::string& out, const std::vector<std::string>& items);

// Takes STRINGS(...) off the front of `in`; nullopt when `in` does not begin with whole ones.
std::optional<std::vector<std::string>> take_strings(std::string_view& in);

// The answer of `kind` ('D' or 'E') holding `text`.
std::string encode_answer(char kind, std::string_view text);

// The text of the whole answer in `received` (its kind is received[0]), nullopt while it is not
// whole.
std::optional<std::string_view> whole_answer(std::string_view received);

// The last whole number line of progress text: `pending` gets the bytes read, keeps what
// follows the last newline, and the last whole line's number (or `files`) is returned.
uint64_t take_progress(std::string& pending, uint64_t files);

}  // namespace kelvane::mcp
