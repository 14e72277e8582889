// The parts list is the start-up order. Each pass (start, init, routes,
// rotate) runs the parts that have that hook in list order, and some parts
// need another one's work done first; a line moved past the one it depends
// on fails here by name instead of at some later request.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "program/part.hpp"
#include "server/parts.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace {

enum class Pass { kStart, kInit, kRoutes, kRotate };

bool Has(const server::Part& part, Pass pass) {
  switch (pass) {
    case Pass::kStart: return static_cast<bool>(part.start);
    case Pass::kInit: return static_cast<bool>(part.init);
    case Pass::kRoutes: return static_cast<bool>(part.routes);
    case Pass::kRotate: return static_cast<bool>(part.rotate);
  }
  return false;
}

// Where the named part runs in the pass, counting only the parts that have
// that hook; nullopt when it has none (or no part has that name).
std::optional<std::size_t> PositionIn(Pass pass, std::string_view name) {
  std::size_t at = 0;
  for (const server::Part& part : server::Parts()) {
    if (!Has(part, pass)) continue;
    if (part.name == name) return at;
    ++at;
  }
  return std::nullopt;
}

TEST(PartsList, EveryPartHasItsOwnName) {
  std::set<std::string_view> names;
  for (const server::Part& part : server::Parts()) {
    EXPECT_FALSE(part.name.empty());
    EXPECT_TRUE(names.insert(part.name).second) << "two parts are named " << part.name;
    if (part.rotate) {
      EXPECT_FALSE(part.rotate_label.empty()) << part.name << " rotates without a label";
    }
  }
}

TEST(PartsList, EachPassRunsWhatItDependsOnFirst) {
  struct Case {
    Pass pass;
    std::string_view before;
    std::string_view after;
    const char* why;
  };
  const Case cases[] = {
      {Pass::kStart, "backend logging", "app log", "the log store keeps the lines of every later step"},
      {Pass::kStart, "backend logging", "markets", "the log store keeps the lines of every later step"},
      {Pass::kStart, "backend logging", "user scripts", "the log store keeps the lines of every later step"},
      {Pass::kInit, "task scheduler", "external API", "parts create tasks during their own set-up"},
      {Pass::kInit, "task scheduler", "online services", "parts create tasks during their own set-up"},
      {Pass::kInit, "task scheduler", "data sources", "parts create tasks during their own set-up"},
      {Pass::kInit, "task scheduler", "rate-limit admin", "parts create tasks during their own set-up"},
      {Pass::kInit, "external API", "MCP", "the MCP manager sits on the gateway"},
      {Pass::kInit, "data sources", "AI script tool", "run_script follows the AI package's own tools"},
      {Pass::kInit, "data sources", "theme editor scope", "the AI package's own scope stays first"},
      {Pass::kInit, "data sources", "process monitor", "the AI package's own scope stays first"},
      {Pass::kInit, "data sources", "ai jobs", "the AI package's own scope stays first"},
      {Pass::kInit, "process monitor", "rate-limit admin", "the rate-limit tools go into the monitor's scope"},
      {Pass::kRoutes, "external API routes", "MCP", "the MCP routes follow the gateway's key routes"},
      {Pass::kRoutes, "background jobs", "notifications", "the job routes come before the notification routes"},
      {Pass::kRoutes, "online services", "dynamic DNS", "dynamic DNS uses the online-services routes' state"},
      {Pass::kRoutes, "dynamic DNS", "certificates", "a DDNS name is what a certificate is issued for"},
      {Pass::kRotate, "settings", "external API", "the settings are re-sealed first"},
      {Pass::kRotate, "external API", "data-source connections", "the connections come after the API keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " before " + std::string(c.after) + ": " + c.why);
    auto before = PositionIn(c.pass, c.before);
    auto after = PositionIn(c.pass, c.after);
    ASSERT_TRUE(before.has_value()) << c.before << " has no hook in this pass";
    ASSERT_TRUE(after.has_value()) << c.after << " has no hook in this pass";
    EXPECT_LT(*before, *after);
  }
}

TEST(PartsList, TheSchedulerIsTheFirstInitAndTheLogStoreTheFirstStart) {
  EXPECT_EQ(PositionIn(Pass::kInit, "task scheduler"), std::optional<std::size_t>(0));
  EXPECT_EQ(PositionIn(Pass::kStart, "backend logging"), std::optional<std::size_t>(0));
}

// A part names its functions through server::Hook instead of wrapping
// each in a lambda: every form is handed the objects of the start-up context
// it asks for, and what it returns is the step's result.
class PartHook : public ::testing::Test {
 protected:
  cmd::Context command_line;
  web::App app;
  web::RouteGroup api = app.Group("/api");
  concurrency::Executor timers;
  services::Services services;
  server::PartContext context{command_line, app, api, timers, services};
  std::vector<const void*> seen;
  int calls = 0;
};

std::vector<const void*>* routes_seen = nullptr;
void RecordRoutes(web::RouteGroup& api) { routes_seen->push_back(&api); }

TEST_F(PartHook, EachFormIsHandedWhatItAsksFor) {
  routes_seen = &seen;
  struct Case {
    const char* form;
    std::function<global::Error(server::PartContext&)> hook;
    std::vector<const void*> want;
  };
  const Case cases[] = {
      {"the whole context", server::Hook([&](server::PartContext& p) { seen = {&p}; }), {&context}},
      {"the application and the /api group",
       server::Hook([&](web::App& a, web::RouteGroup& g) { seen = {&a, &g}; }), {&app, &api}},
      {"the /api group and the timers",
       server::Hook([&](web::RouteGroup& g, concurrency::Executor& e) { seen = {&g, &e}; }), {&api, &timers}},
      {"the /api group", server::Hook([&](web::RouteGroup& g) { seen = {&g}; }), {&api}},
      {"the /api group, by function pointer", server::Hook(&RecordRoutes), {&api}},
      {"the application", server::Hook([&](web::App& a) { seen = {&a}; }), {&app}},
      {"the command line", server::Hook([&](const cmd::Context& c) { seen = {&c}; }), {&command_line}},
      {"nothing", server::Hook([&] { ++calls; }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    seen.clear();
    calls = 0;
    EXPECT_FALSE(c.hook(context));
    EXPECT_EQ(seen, c.want);
    if (c.want.empty()) EXPECT_EQ(calls, 1);
  }
  routes_seen = nullptr;
}

TEST_F(PartHook, AFailingFunctionFailsItsStepWithItsOwnError) {
  const global::Error refused = global::Error::New("refused");
  std::function<global::Error(server::PartContext&)> init = server::Hook([&] { return refused; });
  EXPECT_EQ(init(context), refused);
  std::function<global::Error(server::PartContext&)> routes =
      server::Hook([&](web::RouteGroup&) { return global::Error(); });
  EXPECT_FALSE(routes(context));
}

TEST_F(PartHook, AStartHookIsHandedTheTimersOrNothing) {
  const global::Error refused = global::Error::New("refused");
  std::function<global::Error(concurrency::Executor&)> with_timers = server::Hook([&](concurrency::Executor& e) {
    seen = {&e};
    return refused;
  });
  EXPECT_EQ(with_timers(timers), refused);
  EXPECT_EQ(seen, std::vector<const void*>{&timers});
  std::function<global::Error(concurrency::Executor&)> bare = server::Hook([&] { ++calls; });
  EXPECT_FALSE(bare(timers));
  EXPECT_EQ(calls, 1);
}

}  // namespace
