#include "apps/chat/relay/dirty_marks.hpp"

namespace chat {

void RelayDirtyMarks::Mark(const std::string& server, std::string_view mark) {
  std::lock_guard lock(mu_);
  marks_[server].insert(std::string(mark));
}

void RelayDirtyMarks::Clear(const std::string& server, std::string_view mark) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(server);
  if (it == marks_.end()) return;
  it->second.erase(std::string(mark));
  if (it->second.empty()) marks_.erase(it);
}

bool RelayDirtyMarks::Has(const std::string& server, std::string_view mark) const {
  std::lock_guard lock(mu_);
  auto it = marks_.find(server);
  return it != marks_.end() && it->second.contains(std::string(mark));
}

std::vector<std::string> RelayDirtyMarks::Marked(std::string_view mark) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [server, marks] : marks_) {
    if (marks.contains(std::string(mark))) out.push_back(server);
  }
  return out;
}

}  // namespace chat
