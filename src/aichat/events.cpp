#include "aichat/events.hpp"

#include <utility>

namespace aichat {

void ToolUseCollector::SetEmitFunc(EmitFunc emit) {
  std::lock_guard lock(mu_);
  emit_ = std::move(emit);
}

std::optional<std::string> ToolUseCollector::Input(std::string_view tool) const {
  std::lock_guard lock(mu_);
  auto it = inputs_.find(tool);
  if (it == inputs_.end()) return std::nullopt;
  return it->second;
}

void ToolUseCollector::RecordInput(const std::string& tool, std::string input) {
  std::lock_guard lock(mu_);
  inputs_.insert_or_assign(tool, std::move(input));
}

}  // namespace aichat
