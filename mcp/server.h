// The MCP session: JSON-RPC messages on standard input and output, one tool "search", each call
// run in a process of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index.h"
#include "search_process.h"
#include "spare_process.h"
#include "tool.h"
#include "writer.h"

namespace kelvane::mcp {

// The one-line usage text, printed on standard error when no directory is given.
extern const char* const kServerUsageText;

// The server's name and version, as told to clients.
extern const char* const kServerName;
extern const char* const kServerVersion;

// The newest protocol revision spoken; older revisions a client may ask for are accepted too.
extern const char* const kLatestProtocolVersion;

// The largest message read, in bytes; a longer line is refused without being kept.
inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

// How the server runs, as its command line sets it.
struct ServerOptions {
  // Keep a live index of the allowed directories, so that searches skip files that cannot match.
  bool index = false;
  // Keep the index on disk too, for the next server (see index_cache.h).
  bool index_cache = true;
  // Take the client's roots, when it declares them, in place of the command line's directories.
  bool client_roots = true;
};

class Server {
 public:
  // `executable`: this program, spawned in worker mode for each search. `allowed`: canonical
  // directories the searches may look in, the first one the base of relative roots.
  Server(std::string executable, std::vector<std::string> allowed, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the end of input (or until the client stops reading and closes its end), then
  // stops every running search and returns the process status (0). Call once, from the main
  // thread; the writer and the searches use threads of their own.
  int serve(int in_fd, int out_fd);

 private:
  struct Call;

  void handle_line(const std::string& line);
  void handle_request(const Json& id, const std::string& method, const Json& params);
  void handle_initialize(const Json& id, const Json& params);
  // Answers at once, or once the client's roots have come (or their bound has passed).
  void handle_tools_list(const Json& id);
  void handle_notification(const std::string& method, const Json& params);
  void handle_response(const Json& message);
  void handle_tools_call(const Json& id, const Json& params);
  void request_roots();
  // Waits, holding `lock` on mutex_, until the client's roots have come or the bound for them
  // has passed (or `stop` is true).
  template <typename Stop>
  void wait_for_roots(std::unique_lock<std::mutex>& lock, Stop stop);
  void send_tools_list(const Json& id);
  // Has the index (if any) keep the allowed directories as they are now. With mutex_ held.
  void track_allowed();
  void start_ready_calls();  // with mutex_ held
  void run_call(std::shared_ptr<Call> call);
  // Waits until the writer's message number `notification`, a progress notification of `call`,
  // has been written and kProgressGap has passed since (or the call is cancelled).
  void keep_gap_after(uint64_t notification, const Call& call);
  void cancel_call(const Json& request_id);
  void send_error(const Json& id, int code, const std::string& message);
  void send_result(const Json& id, const Json& result);
  bool wait_for_room(int in_fd);  // false when the client has gone
  const std::vector<std::string> command_line_dirs_;
  const size_t max_running_;
  const bool use_client_roots_;
  std::unique_ptr<MessageWriter> writer_;
  std::unique_ptr<IndexSet> indexes_;  // null when not indexing

  // session_ and calls_ are under mutex_; changed_ tells of any change to them.
  std::mutex mutex_;
  std::condition_variable changed_;

  // The session with the client, and the directories its calls may search.
  struct Session {
    bool initialized = false;
    bool client_roots = false;  // the client's roots replace the command line's directories
    // The roots asked for and not come yet; until roots_deadline, tools/list and calls wait.
    bool roots_pending = false;
    std::chrono::steady_clock::time_point roots_deadline;
    std::string roots_request_id;
    uint64_t roots_requests = 0;
    std::vector<std::string> allowed;
    // The allowed directories the tool's description last named, once tools/list was answered.
    std::optional<std::vector<std::string>> listed;
    bool tracked = false;  // the index has been told the allowed directories
  } session_;

  // The calls: waiting for a free slot, and running (each on a thread of its own).
  struct Schedule {
    std::vector<std::shared_ptr<Call>> pending;
    std::vector<std::shared_ptr<Call>> running;
    bool shutting_down = false;  // input has ended: nothing more starts or is answered
  } calls_;

  // The process started ahead of the next call (locked on its own).
  SpareProcess spare_;
};

}  // namespace kelvane::mcp
