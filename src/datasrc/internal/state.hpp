#pragma once
// What one server's data-source package holds: the manager every app asks,
// the "/datasrc" group kept until the plugin system has mounted on it, and
// the start-up slots the later packages fill.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"
#include "web/app.hpp"

namespace datasrc {

struct State {
  std::mutex mu;  // guards manager
  std::shared_ptr<DataSourceManager> manager;
  // Only start-up and shutdown touch it, one after the other.
  std::unique_ptr<web::RouteGroup> group;
  // Filled and read by start-up only, before anything serves; the access
  // check is read by requests afterwards and no longer changes.
  Hooks hooks;
  std::vector<std::function<void(web::RouteGroup&)>> mounts;
  ServiceAccessCheck service_access;
  std::set<std::string, std::less<>> filled;  // FirstFill's packages
};

State& CurrentState();

}  // namespace datasrc
