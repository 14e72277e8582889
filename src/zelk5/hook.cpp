#include "zelk5/hook.hpp"

#include <memory>

#include "zelk5/migrations.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/strat/proxy_feed.hpp"
#include "zelk5/yqv/types/events.hpp"

namespace zelk5 {

global::Error RegisterApps(apps::Registry& registry) {
  if (auto err = RunMigrations()) return err;
  yqv::types::RegisterEvents();
  // The strategy app's Setup ensures its tables; its account events go
  // to the owner's browsers.
  registry.Register(
      std::make_shared<yqv::app::YqvApp>(yqv::app::YqvApp::Options{.events = yqv::strat::NewUserMessageSink()}));
  return {};
}

}  // namespace zelk5
