#include "zelk5/hook.hpp"

#include <memory>

#include "services/services.hpp"
#include "zelk5/migrations.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/strat/proxy_feed.hpp"
#include "zelk5/yqv/types/events.hpp"

namespace zelk5 {

global::Error RegisterApps(const std::function<void(std::shared_ptr<apps::App>)>& offer) {
  if (auto err = RunMigrations()) return err;
  yqv::types::RegisterEvents();
  // The strategy app's Setup ensures its tables; its events go to the
  // owner's browsers and, through the app's hub, to the owner's external
  // sockets.
  auto hub = std::make_shared<yqv::app::ExtHub>();
  auto events = yqv::strat::NewUserMessageSink(
      [hub](std::uint64_t user_id, std::string_view event, const json::Value& payload) {
        hub->FanoutEvent(user_id, event, payload);
      });
  offer(std::make_shared<yqv::app::YqvApp>(yqv::app::YqvApp::Options{.events = events, .hub = hub}));
  return {};
}

void KeepAppState(services::Services& services) { services.Keep(yqv::manager::InstallStratManager()); }

}  // namespace zelk5
