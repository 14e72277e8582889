// The order FillServices keeps the packages' objects in is the order they
// end in, reversed. Some objects use others while they end (a thread they
// join, a task they cancel, a ticker they unregister); a line moved past
// the one it depends on fails here by name instead of as a crash at exit.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "aijobs/aijobs.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "conf/config.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "ddns/ddns.hpp"
#include "monitor/monitor.hpp"
#include "online_services/routes/routes.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"
#include "scheduler/scheduler.hpp"
#include "server/fill.hpp"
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
      // Running strategies read the database, the data sources and the
      // sockets until the manager has stopped them.
      {"main database", Of<db::MainState>(), "strategy manager", Of<zelk5::yqv::manager::StratManager>()},
      {"data sources", Of<datasrc::State>(), "strategy manager", Of<zelk5::yqv::manager::StratManager>()},
      {"browser sockets", Of<ws::Registry>(), "strategy manager", Of<zelk5::yqv::manager::StratManager>()},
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

TEST(ServicesOrder, TheStrategyManagerIsTheLastObjectKept) {
  server::ProgramServices services;
  EXPECT_EQ(services.PlaceOf<zelk5::yqv::manager::StratManager>(), services.Size() - 1);
}

}  // namespace
