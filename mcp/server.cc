#include "server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "line_reader.h"
#include "roots.h"
#include "search_process.h"

namespace kelvane::mcp {

const char* const kServerUsageText =
    "Usage: kelvane-explore-tamrel-mcp [--no-index | --no-index-cache] [--no-client-roots] DIR..."
    " (serves the search as an MCP tool on standard input and output; each DIR is a directory"
    " the search may look in, the first one the base of relative roots; --no-index: keep no"
    " index, read every file on each call; --no-index-cache: keep the index in memory only;"
    " --no-client-roots: keep these directories whatever roots the client declares)";
const char* const kServerName = "kelvane-explore-tamrel-mcp";
#ifdef KELVANE_VERSION
const char* const kServerVersion = KELVANE_VERSION;
#else
const char* const kServerVersion = "0.0.0";
#endif
const char* const kLatestProtocolVersion = "2025-11-25";

namespace {

constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// Output queued beyond this stops the reading of new requests and the start of new searches.
constexpr size_t kBacklogBound = size_t{32} << 20;
// Calls waiting for a free slot beyond this stop the reading of new requests.
constexpr size_t kMaxPendingCalls = 1024;
// How long tools/list and calls wait for the client's answer to a roots request before using
// what is known.
constexpr auto kRootsWait = std::chrono::seconds(5);
// The least time between a call's last progress notification and its answer, so that the two
// never reach the client in one read: a client may handle the answer first and then find the
// notification's token unknown.
constexpr auto kProgressGap = std::chrono::milliseconds(75);

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// JSON-RPC leaves -32000 to -32099 to the implementation; the four codes above are predefined by
// it.
constexpr int kNotInitialized = -32002;

// Compact output keeps a message on one line. Invalid UTF-8, which a file name or a pattern may
// hold, becomes the replacement character instead of making dump throw.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Null and fractional ids are refused: 7 and "7" pass, while 7.0 is parsed as a float and does
// not.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// A failed call is a regular JSON-RPC result with isError set, unlike what send_error builds, so
// the client can hand the text to the model.
std::string tool_error(const Json& id, const std::string& text) {
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  result["isError"] = true;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return dump(message);
}

// The document goes out as it is, byte for byte, as the structured content; its text is the
// same bytes as one JSON string.
std::string tool_document(const Json& id, const std::string& document) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += dump(id);
  out += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
  out += dump(Json(document));
  out += "}],\"structuredContent\":";
  // Spliced in unescaped, so it must already be one complete JSON value without raw newlines;
  // anything else would break the whole message.
  out += document;
  out += ",\"isError\":false}}";
  return out;
}

}  // namespace

// Shared by the lists and the thread in run_call, so cancel_fd stays open until the last of them
// lets go. The cancelled flag is read and written with mutex_ held.
struct Server::Call {
  Json id;
  std::vector<std::string> args;
  std::optional<Json> progress_token;
  int cancel_fd = -1;
  bool cancelled = false;

  Call() : cancel_fd(::eventfd(0, EFD_CLOEXEC)) {}
  ~Call() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  // The flag suppresses the answer; the write makes cancel_fd readable, which can wake a thread
  // polling it. An eventfd stays readable until it is read, so a cancel that comes before anyone
  // polls is not lost.
  void cancel() {
    cancelled = true;
    const uint64_t one = 1;
    if (cancel_fd >= 0) (void)::write(cancel_fd, &one, sizeof one);
  }
};

Server::Server(std::string executable, std::vector<std::string> allowed, ServerOptions options)
    : command_line_dirs_(allowed),
      max_running_(std::max<size_t>(1, std::thread::hardware_concurrency())),
      use_client_roots_(options.client_roots),
      spare_(std::move(executable)) {
  session_.allowed = std::move(allowed);
  if (options.index) {
    // Nothing is indexed before the session says which directories are in force.
    indexes_ = std::make_unique<IndexSet>(IndexLimits::from_environment(options.index_cache));
  }
}

int Server::serve(int in_fd, int out_fd) {
  writer_ = std::make_unique<MessageWriter>(out_fd, kBacklogBound, [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    start_ready_calls();
    changed_.notify_all();
  });
  spare_.start();
  LineReader reader(in_fd, kMaxMessageBytes);
  std::string line;
  while (wait_for_room(in_fd)) {
    const LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kTooLong) {
      send_error(nullptr, kInvalidRequest, "message refused: larger than 16 MiB");
      continue;
    }
    handle_line(line);
    // A large message's buffer is not kept for the small ones that follow.
    if (line.capacity() > (size_t{1} << 20)) std::string().swap(line);
  }

  // End of input: stop every search, answer nothing more for them, and go.
  std::unique_lock<std::mutex> lock(mutex_);
  calls_.shutting_down = true;
  calls_.pending.clear();
  for (const std::shared_ptr<Call>& call : calls_.running) call->cancel();
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::seconds(2), [this] { return calls_.running.empty(); });
  lock.unlock();
  spare_.stop();
  writer_->wait_drained(1000);
  return 0;
}

bool Server::wait_for_room(int in_fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (writer_->backed_up() || calls_.pending.size() >= kMaxPendingCalls) {
    changed_.wait_for(lock, std::chrono::milliseconds(100));
    // A client that has closed its end of the input is gone, read or not.
    pollfd input = {in_fd, POLLIN, 0};
    if (::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR)) != 0) return false;
  }
  return true;
}

void Server::send_error(const Json& id, int code, const std::string& message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Json{{"code", code}, {"message", message}};
  writer_->send(dump(out));
}

void Server::send_result(const Json& id, const Json& result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = result;
  writer_->send(dump(out));
}

void Server::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // With exceptions turned off, broken text gives a discarded value instead of a throw, tested on
  // the next line.
  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    send_error(nullptr, kParseError, "parse error: the line is not JSON");
    return;
  }
  if (message.is_array()) {
    send_error(nullptr, kInvalidRequest, "invalid request: batches are not supported");
    return;
  }
  if (!message.is_object()) {
    send_error(nullptr, kInvalidRequest, "invalid request: a message must be a JSON object");
    return;
  }
  // Stays null when the id is missing or of a wrong type, so the errors below echo only a usable
  // id.
  const Json id = message.contains("id") && valid_id(message["id"]) ? message["id"] : Json();
  if (!message.contains("jsonrpc") || message["jsonrpc"] != "2.0") {
    send_error(id, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"");
    return;
  }
  if (!message.contains("method")) {
    // Without a method, an id together with a result or an error marks the client's answer to a
    // request of this server.
    if (message.contains("id") && (message.contains("result") || message.contains("error"))) {
      handle_response(message);
      return;
    }
    send_error(id, kInvalidRequest, "invalid request: no \"method\"");
    return;
  }
  if (!message["method"].is_string()) {
    send_error(id, kInvalidRequest, "invalid request: \"method\" must be a string");
    return;
  }
  const std::string method = message["method"].get<std::string>();
  // Held by reference: a value nested deeply enough would overflow the stack when copied.
  static const Json kNoParams = Json::object();
  const Json& params = message.contains("params") ? message["params"] : kNoParams;
  // The presence of "id" alone separates a request from a notification: "id": null is refused as a
  // bad request, not taken for a notification.
  if (message.contains("id")) {
    if (!valid_id(message["id"])) {
      send_error(nullptr, kInvalidRequest,
                 "invalid request: \"id\" must be a string or an integer");
      return;
    }
    if (!params.is_object()) {
      send_error(id, kInvalidParams, "invalid params: \"params\" must be an object");
      return;
    }
    handle_request(id, method, params);
    return;
  }
  // A notification gets no reply, not even for malformed params, so those are dropped silently.
  if (params.is_object()) handle_notification(method, params);
}

void Server::handle_request(const Json& id, const std::string& method, const Json& params) {
  bool initialized;
  bool in_use = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized = session_.initialized;
    // A request id must be unique among the requests not yet answered.
    for (const auto* calls : {&calls_.pending, &calls_.running}) {
      for (const std::shared_ptr<Call>& call : *calls) {
        in_use = in_use || (!call->cancelled && call->id == id);
      }
    }
  }
  if (in_use) {
    send_error(id, kInvalidRequest,
               "invalid request: the id " + dump(id) + " is already used by a pending request");
    return;
  }
  if (method == "ping") {
    send_result(id, Json::object());
    return;
  }
  if (method == "initialize") {
    if (initialized) {
      send_error(id, kInvalidRequest, "invalid request: already initialized");
      return;
    }
    handle_initialize(id, params);
    return;
  }
  if (!initialized) {
    send_error(id, kNotInitialized, "server not initialized: the first request must be initialize");
    return;
  }
  if (method == "tools/list") {
    handle_tools_list(id);
    return;
  }
  if (method == "tools/call") {
    handle_tools_call(id, params);
    return;
  }
  send_error(id, kMethodNotFound, "method not found: " + method);
}

void Server::handle_initialize(const Json& id, const Json& params) {
  if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
    send_error(id, kInvalidParams, "invalid params: \"protocolVersion\" must be a string");
    return;
  }
  const std::string asked = params["protocolVersion"].get<std::string>();
  std::string version = kLatestProtocolVersion;
  for (const char* known : kProtocolVersions) {
    if (asked == known) version = known;
  }
  const bool roots = use_client_roots_ && params.contains("capabilities") &&
                     params["capabilities"].is_object() && params["capabilities"].contains("roots");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_.initialized = true;
    session_.client_roots = roots;
    // The roots are asked for once the client says it is initialized; what the model is told
    // and what calls search wait for them from now on.
    session_.roots_pending = roots;
    session_.roots_deadline = std::chrono::steady_clock::now() + kRootsWait;
    // The client's roots will replace these: they are indexed only if they stay in force.
    if (!roots) track_allowed();
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  // The tool's description names the allowed directories: it changes with them.
  result["capabilities"] = Json{{"tools", Json{{"listChanged", true}}}};
  result["serverInfo"] = Json{{"name", kServerName}, {"version", kServerVersion}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result["instructions"] = server_instructions(session_.allowed, roots);
  }
  send_result(id, result);
}

void Server::track_allowed() {
  session_.tracked = true;
  if (indexes_) indexes_->track(session_.allowed);
}

template <typename Stop>
void Server::wait_for_roots(std::unique_lock<std::mutex>& lock, Stop stop) {
  changed_.wait_until(lock, session_.roots_deadline, [this, &stop] {
    return !session_.roots_pending || calls_.shutting_down || stop();
  });
}

void Server::handle_tools_list(const Json& id) {
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting = session_.roots_pending && std::chrono::steady_clock::now() < session_.roots_deadline;
  }
  // The description names the directories calls search: while the client's roots are on their
  // way, the answer waits for them (on a thread of its own, so that their answer is read).
  if (waiting) {
    std::thread([this, id] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_for_roots(lock, [] { return false; });
      }
      send_tools_list(id);
    }).detach();
  } else {
    send_tools_list(id);
  }
}

void Server::send_tools_list(const Json& id) {
  std::vector<std::string> allowed;
  {
    // Should the client's roots change what it names, notifications/tools/list_changed follows.
    std::lock_guard<std::mutex> lock(mutex_);
    allowed = session_.allowed;
    session_.listed = session_.allowed;
  }
  send_result(id, Json{{"tools", Json::array({tool_description(allowed)})}});
}

void Server::handle_notification(const std::string& method, const Json& params) {
  if (method == "notifications/cancelled") {
    // The id is passed on unchecked; one that matches no call has no effect.
    if (params.contains("requestId")) cancel_call(params["requestId"]);
    return;
  }
  if (method == "notifications/initialized" || method == "notifications/roots/list_changed") {
    request_roots();
  }
  // Any other notification needs no answer.
}

void Server::request_roots() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_.initialized || !session_.client_roots) return;
  session_.roots_request_id = "kelvane-roots-" + std::to_string(++session_.roots_requests);
  session_.roots_pending = true;
  session_.roots_deadline = std::chrono::steady_clock::now() + kRootsWait;
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = session_.roots_request_id;
  request["method"] = "roots/list";
  writer_->send(dump(request));
}

void Server::handle_response(const Json& message) {
  const Json& id = message["id"];
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_.roots_pending || !id.is_string() ||
      id.get<std::string>() != session_.roots_request_id)
    return;
  session_.roots_pending = false;
  const bool listed = message.contains("result") && message["result"].is_object() &&
                      message["result"].contains("roots") && message["result"]["roots"].is_array();
  if (!listed) {
    // The client could not list its roots: the command line's directories stay in force.
    std::fprintf(stderr,
                 "kelvane-explore-tamrel-mcp: the client did not list its roots; "
                 "searching the directories given on the command line\n");
    session_.allowed = command_line_dirs_;
  } else {
    std::vector<std::string> dirs;
    for (const Json& root : message["result"]["roots"]) {
      if (!root.is_object() || !root.contains("uri") || !root["uri"].is_string()) {
        std::fprintf(stderr,
                     "kelvane-explore-tamrel-mcp: client root dropped: %s: no \"uri\" string\n",
                     dump(root).substr(0, 200).c_str());
        continue;
      }
      const std::string uri = root["uri"].get<std::string>();
      Result<std::string> path = file_uri_path(uri);
      Result<std::string> dir = path.ok() ? resolve_directory(path.value()) : Error{path.error()};
      if (!dir.ok()) {
        const std::string reason = path.ok() ? "no directory exists there" : path.error();
        std::fprintf(stderr, "kelvane-explore-tamrel-mcp: client root dropped: %s: %s\n",
                     dump(Json(uri)).c_str(), reason.c_str());
        continue;
      }
      if (std::find(dirs.begin(), dirs.end(), dir.value()) == dirs.end()) {
        dirs.push_back(dir.value());
      }
    }
    session_.allowed = std::move(dirs);
  }
  if (session_.listed && session_.allowed != *session_.listed) {
    session_.listed = session_.allowed;
    writer_->send(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  }
  track_allowed();
  changed_.notify_all();
}

void Server::handle_tools_call(const Json& id, const Json& params) {
  if (!params.contains("name") || !params["name"].is_string()) {
    send_error(id, kInvalidParams, "invalid params: \"name\" must be a string");
    return;
  }
  const std::string name = params["name"].get<std::string>();
  if (name != kToolName) {
    send_error(id, kInvalidParams, "unknown tool: " + name);
    return;
  }
  static const Json kNoArguments = Json::object();
  const Json& arguments = params.contains("arguments") ? params["arguments"] : kNoArguments;
  Result<std::vector<std::string>> args = command_line_arguments(arguments);
  if (!args.ok()) {
    writer_->send(tool_error(id, args.error()));
    return;
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  call->args = std::move(args).value();
  if (params.contains("_meta") && params["_meta"].is_object() &&
      params["_meta"].contains("progressToken")) {
    const Json& token = params["_meta"]["progressToken"];
    if (token.is_string() || token.is_number_integer()) call->progress_token = token;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.pending.push_back(std::move(call));
  start_ready_calls();
}

void Server::start_ready_calls() {
  while (!calls_.shutting_down && !calls_.pending.empty() && calls_.running.size() < max_running_ &&
         !writer_->backed_up()) {
    std::shared_ptr<Call> call = calls_.pending.front();
    calls_.pending.erase(calls_.pending.begin());
    calls_.running.push_back(call);
    std::thread([this, call] { run_call(call); }).detach();
  }
}

void Server::cancel_call(const Json& request_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = calls_.pending.begin(); it != calls_.pending.end(); ++it) {
    if ((*it)->id == request_id) {
      calls_.pending.erase(it);
      changed_.notify_all();
      return;
    }
  }
  for (const std::shared_ptr<Call>& call : calls_.running) {
    if (call->id == request_id) {
      call->cancel();
      return;
    }
  }
}

void Server::keep_gap_after(uint64_t notification, const Call& call) {
  std::optional<std::chrono::steady_clock::time_point> written;
  while (!(written = writer_->wait_written(notification, 100))) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (call.cancelled || calls_.shutting_down) return;
  }
  std::this_thread::sleep_until(*written + kProgressGap);
}

void Server::run_call(std::shared_ptr<Call> call) {
  std::vector<std::string> allowed;
  bool cancelled = false;
  {
    // A call made right after start-up waits for the client's roots.
    std::unique_lock<std::mutex> lock(mutex_);
    wait_for_roots(lock, [&call] { return call->cancelled; });
    // Roots that never came leave the command line's directories in force.
    if (!session_.tracked) track_allowed();
    allowed = session_.allowed;
    cancelled = call->cancelled;
  }
  SearchOutcome outcome;
  std::optional<std::pair<std::string, std::shared_ptr<const OwnedFd>>> next_spare;
  uint64_t last_progress = 0;  // the writer's number of the call's last progress notification
  if (cancelled) {
    outcome.kind = SearchOutcome::Kind::kCancelled;
  } else if (allowed.empty()) {
    outcome.text =
        "no allowed directory: none of the client's roots is a local directory that exists "
        "(the server's standard error tells why each was dropped)";
  } else {
    // Files the index knows cannot match are not read (their counts come from the index).
    const std::optional<IndexSet::PendingPlan> prepared =
        indexes_ ? indexes_->prepare(call->args, allowed) : std::nullopt;
    const std::shared_ptr<const OwnedFd> catalog = prepared ? prepared->catalog : nullptr;
    // A process started ahead that died while it waited (it never began) leaves the call to
    // another, once; the progress reported goes on from where it was.
    std::optional<uint64_t> reported;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<SearchProcess> process = spare_.take(allowed.front(), catalog, outcome.text);
      if (!process) break;
      outcome = run_search_process(
          std::move(process), allowed, call->args,
          [&prepared]() -> std::optional<std::string> {
            // A process started with a catalog may take a call that has none.
            if (!prepared) return std::nullopt;
            std::optional<SearchPlan> plan = IndexSet::plan(*prepared);
            if (!plan) return std::nullopt;
            return std::move(plan->overlay);
          },
          call->cancel_fd,
          [this, &call, &last_progress, &reported](uint64_t files) {
            if (!call->progress_token) return;
            // Each notification must carry a larger value than the one before it.
            if (reported && files <= *reported) return;
            reported = files;
            Json note = Json::object();
            note["jsonrpc"] = "2.0";
            note["method"] = "notifications/progress";
            note["params"] = Json{{"progressToken", *call->progress_token}, {"progress", files}};
            if (const uint64_t number = writer_->send_if_room(dump(note))) last_progress = number;
          });
      if (outcome.kind != SearchOutcome::Kind::kFailure || outcome.began) break;
    }
    next_spare.emplace(allowed.front(), catalog);
  }
  if (last_progress != 0) keep_gap_after(last_progress, *call);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A cancelled call is never answered; the flag is only set under the lock. The answer is
    // queued in its place among the messages here and written by this thread below.
    if (!call->cancelled && outcome.kind != SearchOutcome::Kind::kCancelled) {
      writer_->queue_for_caller(outcome.kind == SearchOutcome::Kind::kDocument
                                    ? tool_document(call->id, outcome.text)
                                    : tool_error(call->id, outcome.text));
    }
    // The call's id is free again as soon as it is answered.
    calls_.running.erase(std::find(calls_.running.begin(), calls_.running.end(), call));
    start_ready_calls();
    changed_.notify_all();
  }
  writer_->write_queued();
  // The answer has gone out: the process that gave it is reaped, and the next call's process
  // is started.
  outcome.ending.reset();
  if (next_spare) spare_.want(next_spare->first, std::move(next_spare->second));
}

}  // namespace kelvane::mcp
