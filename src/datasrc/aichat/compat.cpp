#include <mutex>
#include <optional>

#include "datasrc/aichat/compat.hpp"
#include "global/slot.hpp"

namespace aichat {

struct CompatState {
  std::mutex mu;
  std::optional<web::RouteGroup> group;
};

namespace {
CompatState& State() { return global::SlotOf<CompatState>().Get(); }
}  // namespace

global::Installed<CompatState> InstallCompatState() { return global::Install<CompatState>(); }

void MountCompatSurface(const web::RouteGroup& group) {
  CompatState& s = State();
  std::lock_guard lk(s.mu);
  s.group = group;
}

std::optional<web::RouteGroup> CompatSurface() {
  CompatState& s = State();
  std::lock_guard lk(s.mu);
  return s.group;
}

}  // namespace aichat
