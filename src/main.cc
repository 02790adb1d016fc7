// Process entry: parse, run, print the document or one message.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kelvane::Result<kelvane::Config> config = kelvane::parse_args(args);
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 2;
  }
  kelvane::Result<std::string> document = kelvane::run(std::move(config).value());
  if (!document.ok()) {
    std::fprintf(stderr, "%s\n", document.error().c_str());
    return 2;
  }
  std::fwrite(document.value().data(), 1, document.value().size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
