#include "platform/regex_vm.h"

namespace kelvane::platform::regex {

struct Program::Impl {};

Program::Program(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Program::~Program() = default;

std::shared_ptr<const Program> Program::compile(const Node&) {
  return std::make_shared<const Program>(std::make_unique<Impl>());  // placeholder
}

std::optional<Span> Program::find(std::string_view, size_t) const { return std::nullopt; }

}  // namespace kelvane::platform::regex
