#pragma once
// What one server's data-source package holds: the manager every app asks
// and the "/datasrc" group kept until the plugin system has mounted on it.

#include <memory>
#include <mutex>

#include "datasrc/manager.hpp"
#include "web/app.hpp"

namespace datasrc {

struct State {
  std::mutex mu;  // guards manager
  std::shared_ptr<DataSourceManager> manager;
  // Only start-up and shutdown touch it, one after the other.
  std::unique_ptr<web::RouteGroup> group;
};

State& CurrentState();

}  // namespace datasrc
