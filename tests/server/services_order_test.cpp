// The order FillServices keeps the packages' objects in is the order they
// end in, reversed. Some objects use others while they end (a thread they
// join, a task they cancel, a ticker they unregister); a line moved past
// the one it depends on fails here by name instead of as a crash at exit.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/compat.hpp"
#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "aichat/scrape_url.hpp"
#include "aijobs/aijobs.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "applog/applog.hpp"
#include "apps/agents/chat_confirm.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "backendlogging/backendlogging.hpp"
#include "conf/config.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "ddns/ddns.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "httpclient/address_policy.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "monitor/monitor.hpp"
#include "notifications/registry.hpp"
#include "online_services/routes/routes.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"
#include "scheduler/scheduler.hpp"
#include "server/fill.hpp"
#include "server/parts.hpp"
#include "session/session.hpp"
#include "ttl/ttl.hpp"
#include "ws/ws.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace {

using Place = std::function<std::optional<std::size_t>(const services::Services&)>;

template <class T>
Place Of() {
  return [](const services::Services& s) { return s.PlaceOf<T>(); };
}

TEST(ServicesOrder, WhatAnObjectUsesWhileItEndsIsKeptBeforeIt) {
  struct Case {
    const char* first;
    Place before;
    const char* then;
    Place after;
  };
  const Case cases[] = {
      // The jobs' runs and schedules.
      {"main database", Of<db::MainState>(), "AI jobs", Of<aijobs::State>()},
      {"task scheduler", Of<scheduler::State>(), "AI jobs", Of<aijobs::State>()},
      // The monitor's sampler reads the plugin counters until it stops.
      {"plugin counters", Of<pluginmgr::pstats::State>(), "process monitor", Of<monitor::State>()},
      // The history's tickers run on the monitor's host and use the
      // limiters; the history takes them off the host when it ends.
      {"process monitor", Of<monitor::State>(), "rate-limit history", Of<ratelimit::history::State>()},
      {"rate limiters", Of<ratelimit::State>(), "rate-limit history", Of<ratelimit::history::State>()},
      // The token refresh loop reads the settings and the main database
      // until it is joined.
      {"main database", Of<db::MainState>(), "online-services routes", Of<online_services::routes::internal::State>()},
      {"settings", Of<conf::internal::Registry>(), "online-services routes",
       Of<online_services::routes::internal::State>()},
      // The pipes' runners write the instance log.
      {"data-pipe log store", Of<datapipes::logging::State>(), "data-pipe manager", Of<datapipes::ManagerState>()},
      // The Telegram bot's bridge registers with the agents app's notifiers
      // of chat confirmations: each app's objects follow the apps' order.
      {"chat confirmation notifiers", Of<agents::ChatConfirmNotifiers>(), "Telegram bot",
       Of<telegram_bot::core::State>()},
      // Running strategies read the database, the data sources and the
      // sockets until the manager has stopped them.
      {"main database", Of<db::MainState>(), "strategy manager", Of<zelk5::yqv::manager::StratManager>()},
      {"data sources", Of<datasrc::State>(), "strategy manager", Of<zelk5::yqv::manager::StratManager>()},
      {"browser sockets", Of<ws::Registry>(), "strategy manager", Of<zelk5::yqv::manager::StratManager>()},
      // The log stream sends each new line to the users' browsers until the
      // log store ends.
      {"browser sockets", Of<ws::Registry>(), "backend logging", Of<backendlogging::State>()},
      // Tasks on the main scheduler use their package's object until the
      // scheduler has stopped them: the log clean-up, the model catalogue's
      // sync, the certificates' renewal.
      {"backend logging", Of<backendlogging::State>(), "task scheduler", Of<scheduler::State>()},
      {"model catalogue", Of<aiproviders::catalog::State>(), "task scheduler", Of<scheduler::State>()},
      {"certificates", Of<letsencrypt::State>(), "task scheduler", Of<scheduler::State>()},
  };
  server::ProgramServices services;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " before " + c.then);
    const auto before = c.before(services);
    const auto after = c.after(services);
    ASSERT_TRUE(before.has_value()) << c.first << " is not kept";
    ASSERT_TRUE(after.has_value()) << c.then << " is not kept";
    EXPECT_LT(*before, *after) << c.then << " would end after " << c.first;
  }
}

TEST(ServicesOrder, TheOnlineServicesRoutesAndDynamicDNSEndFirstOfTheCorePackages) {
  // Their threads (the token refresh loop, the verification waits, the
  // DNS updates) stop before any other core package's object ends.
  services::Services core;
  server::FillCoreServices(core);
  ASSERT_GE(core.Size(), 2u);
  EXPECT_EQ(core.PlaceOf<online_services::routes::internal::State>(), core.Size() - 2);
  EXPECT_EQ(core.PlaceOf<ddns::internal::State>(), core.Size() - 1);
  // The apps' objects are not among the core packages'.
  EXPECT_EQ(core.PlaceOf<zelk5::yqv::manager::StratManager>(), std::nullopt);
  EXPECT_EQ(core.PlaceOf<datapipes::ManagerState>(), std::nullopt);
}

// Each part keeps its own objects, and the fill runs the parts' hooks in the
// list's order: an object of a later part is kept after one of an earlier
// part, whatever else is kept between them.
TEST(ServicesOrder, EachPartKeepsItsObjectsInTheListsOrder) {
  struct Row {
    std::string_view part;
    const char* object;
    Place place;
  };
  const Row rows[] = {
      // The low packages' objects that nearly every part reads, first: they
      // end after every other part's.
      {"main database", "main database", Of<db::MainState>()},
      {"event bus", "bus", Of<events::Bus>()},
      {"master secret", "master secret", Of<enc::Master>()},
      {"settings state", "settings", Of<conf::internal::Registry>()},
      {"outbound address policy", "outbound address policy", Of<httpclient::AddressPolicyState>()},
      {"sessions", "sessions' defaults", Of<session::Defaults>()},
      {"expiring downloads", "expiring downloads", Of<ttl::Downloads>()},
      {"AI chat state", "AI chat registry", Of<aichat::State>()},
      {"AI chat state", "AI chat confirmations", Of<aichat::ConfirmState>()},
      {"AI chat state", "AI chat compatibility shims", Of<aichat::CompatState>()},
      {"AI chat state", "page scraper", Of<aichat::Scraper>()},
      {"browser socket registry", "browser sockets", Of<ws::Registry>()},
      {"rate limiters", "rate limiters", Of<ratelimit::State>()},
      {"backend logging", "log store", Of<backendlogging::State>()},
      {"plugins", "plugin counters", Of<pluginmgr::pstats::State>()},
      {"plugins", "plugin manager", Of<pluginmgr::ManagerState>()},
      {"app log", "app log", Of<applog::State>()},
      {"notifications", "notification services", Of<notifications::ServiceRegistry>()},
      {"certificates", "certificates", Of<letsencrypt::State>()},
      {"AI providers", "model catalogue", Of<aiproviders::catalog::State>()},
      {"data sources", "data sources", Of<datasrc::State>()},
      {"process monitor", "process monitor", Of<monitor::State>()},
      {"rate-limit admin", "rate-limit history", Of<ratelimit::history::State>()},
      {"task scheduler state", "task scheduler", Of<scheduler::State>()},
      {"ai jobs state", "AI jobs", Of<aijobs::State>()},
      {"online services state", "online-services routes", Of<online_services::routes::internal::State>()},
      {"dynamic DNS state", "dynamic DNS", Of<ddns::internal::State>()},
  };
  const std::vector<server::Part>& parts = server::Parts();
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].name == name) return i;
    }
    return std::nullopt;
  };
  server::ProgramServices all;
  std::optional<std::size_t> last_index, last_place;
  const char* last_object = nullptr;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.part) + ": " + row.object);
    const auto index = index_of(row.part);
    ASSERT_TRUE(index.has_value()) << "no part is named " << row.part;
    const server::Part& part = parts[*index];
    ASSERT_TRUE(static_cast<bool>(part.state)) << row.part << " keeps no object";
    // The part's own hook keeps the object: run alone, over the full set.
    {
      services::Services alone;
      part.state(alone);
      EXPECT_TRUE(row.place(alone).has_value()) << row.part << " does not keep the " << row.object;
    }
    const auto place = row.place(all);
    ASSERT_TRUE(place.has_value()) << "the " << row.object << " is not kept";
    if (last_index) {
      // The rows follow the list; an object of the same part follows its
      // part's earlier one as its hook keeps them.
      ASSERT_LE(*last_index, *index) << "the rows are out of the list's order";
      EXPECT_LT(*last_place, *place) << "the " << row.object << " is kept before the " << last_object;
    }
    last_index = index;
    last_place = place;
    last_object = row.object;
  }
}

TEST(ServicesOrder, TheStrategyManagerIsTheLastObjectKept) {
  server::ProgramServices services;
  EXPECT_EQ(services.PlaceOf<zelk5::yqv::manager::StratManager>(), services.Size() - 1);
}

}  // namespace
