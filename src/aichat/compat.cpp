#include "aichat/compat.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace aichat {

struct CompatState {
  std::mutex mu;
  std::optional<web::RouteGroup> group;
};

namespace {

CompatState& State() { return global::SlotOf<CompatState>().Get(); }

// A group of an earlier server in this process (the slot's own state
// outlives servers when no owner installed a fresh one). Its middleware
// holds objects of that server's services, which may have ended, so it is
// set aside and never destroyed here.
void Retire(web::RouteGroup group) { static_cast<void>(new web::RouteGroup(std::move(group))); }

}  // namespace

global::Installed<CompatState> InstallCompatState() { return global::Install<CompatState>(); }

void MountCompatSurface(const web::RouteGroup& group) {
  CompatState& s = State();
  std::lock_guard lk(s.mu);
  if (s.group) Retire(std::move(*s.group));
  s.group = group;
}

std::optional<web::RouteGroup> CompatSurface() {
  CompatState& s = State();
  std::lock_guard lk(s.mu);
  return s.group;
}

}  // namespace aichat
