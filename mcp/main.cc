// Process entry of the MCP server: the server itself, or one search in worker mode.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "index.h"
#include "roots.h"
#include "search_protocol.h"
#include "search_worker.h"
#include "server.h"

namespace {

// This very program, also when its file has been replaced or removed since it started.
std::string own_executable() { return "/proc/self/exe"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kelvane::mcp::kWorkerFlag) == 0) {
    return kelvane::mcp::worker_main(argv[2]);
  }
  // A client that goes away must not kill the server: the failed write is noticed instead.
  std::signal(SIGPIPE, SIG_IGN);
  // So that no pipe of a search takes the number of a closed standard descriptor.
  kelvane::occupy_closed_standard_descriptors(O_RDWR);
  int first = 1;
  kelvane::mcp::ServerOptions options;
  options.index = true;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--no-index") == 0) {
      options.index = false;
    } else if (std::strcmp(argv[first], "--no-index-cache") == 0) {
      options.index_cache = false;
    } else if (std::strcmp(argv[first], "--no-client-roots") == 0) {
      options.client_roots = false;
    } else {
      break;
    }
  }
  if (argc <= first) {
    std::fprintf(stderr, "%s\n", kelvane::mcp::kServerUsageText);
    return 2;
  }
  std::vector<std::string> allowed;
  for (int i = first; i < argc; ++i) {
    kelvane::Result<std::string> dir = kelvane::mcp::resolve_directory(argv[i]);
    if (!dir.ok()) {
      std::fprintf(stderr, "kelvane-explore-tamrel-mcp: %s\n", dir.error().c_str());
      return 2;
    }
    allowed.push_back(dir.value());
  }
  if (kelvane::mcp::landlock_abi() == 0) {
    std::fprintf(stderr,
                 "kelvane-explore-tamrel-mcp: this kernel offers no Landlock; each search is "
                 "confined by the descriptors of its roots alone\n");
  }
  kelvane::mcp::Server server(own_executable(), std::move(allowed), options);
  const int status = server.serve(STDIN_FILENO, STDOUT_FILENO);
  // The indexes' changes since their caches were written, for the next server.
  kelvane::mcp::TreeIndex::save_all_caches();
  std::fflush(stderr);
  // Threads may still be blocked on a client that stopped reading: end without waiting.
  ::_exit(status);
}
