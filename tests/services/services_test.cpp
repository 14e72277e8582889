// Each package's server-wide object belongs to the Services that made it:
// one made while an outer Services lives starts empty, keeps what is put in
// it to itself, and the outer one's comes back when it ends.

#include "server/fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "agentcore/cli.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "aiproviders/descriptors.hpp"
#include "backendlogging/backendlogging.hpp"
#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "datasrc/builtin/ai/sources.hpp"
#include "datasrc/commands/commands.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "notifications/channels.hpp"
#include "notifications/types.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "pluginmgr/recipes.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "ttl/ttl.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Case {
  const char* name;
  // Puts a fresh object of the package in place under the live Services and
  // returns what tells it apart. `dir` is an empty directory of its own.
  std::function<const void*(const std::string& dir)> put;
  // What tells apart the object the package reads now; null when none is.
  std::function<const void*()> current;
};

const void* PutManager(const std::string& dir) {
  auto m = datasrc::DataSourceManager::New({.data_dir = dir});
  if (!m.ok()) {
    ADD_FAILURE() << m.error().Text();
    return nullptr;
  }
  datasrc::SetManager(*m);
  return m->get();
}

const void* PutPluginManager(const std::string& dir) {
  // The manager declares its settings in this Services' main database.
  if (auto err = db::LoadMainDB(db::ExtendedDialector("sqlite", dir + "/main.db"))) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  conf::Init();
  return pluginmgr::NewAppPluginManager("probe", conf::Instance("probe")).get();
}

const void* PutDumpBuffer(const std::string&) {
  auto buffer = std::make_shared<std::string>();
  pluginmgr::SetSandboxHTTPDumpWriter(buffer);
  return buffer.get();
}

// Text values put in place, each told apart by its address here.
std::deque<std::string>& Markers() {
  static std::deque<std::string> markers;
  return markers;
}

const std::string* NewMarker() {
  Markers().push_back("probe_" + std::to_string(Markers().size()));
  return &Markers().back();
}

const void* PutListURL(const std::string&) {
  const std::string* url = NewMarker();
  aiproviders::catalog::SetListURL("http://127.0.0.1:9/" + *url);
  return url;
}

const void* PutTakenCheck(const std::string&) {
  const std::string* service = NewMarker();
  aiproviders::SetServiceTakenCheck([service](const std::string& s) { return s == *service; });
  return service;
}

const void* PutExportDir(const std::string&) {
  auto dir = backendlogging::ExportDir();
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().Text();
    return nullptr;
  }
  Markers().push_back(*dir);
  return &Markers().back();
}

// Thrown by a Copilot CLI factory put in place: tells which one was asked.
struct Asked {
  const std::string* marker;
};

const void* PutCliFactory(const std::string&) {
  const std::string* marker = NewMarker();
  datasrc::builtin::ai::SetCopilotCliFactory(
      [marker](const std::string&) -> std::shared_ptr<datasrc::builtin::ai::CopilotCliClient> { throw Asked{marker}; });
  return marker;
}

// The factory a new Copilot CLI connection asks; null when there is none.
const void* AskedCliFactory() {
  datasrc::core::Connection conn;
  conn.ID = 1;
  conn.Service = "github_copilot_cli";
  conn.Configuration = {{"token", "ghp_probe"}};
  try {
    (void)datasrc::builtin::ai::NewDataSource(conn.Service, conn, nullptr);
  } catch (const Asked& a) {
    return a.marker;
  }
  return nullptr;
}

const void* PutCertificateClock(const std::string&) {
  static std::deque<clk::Fake> clocks;
  clocks.emplace_back(clk::FromUnix(1'800'000'000));
  letsencrypt::SetClock(&clocks.back());
  return &clocks.back();
}

const void* PutNotificationEndpoints(const std::string&) {
  const std::string* url = NewMarker();
  notifications::SetEndpoints({.telegram_base_url = *url});
  return url;
}

// The marker that `holds` says yes to; null for none.
const void* Marked(const std::function<bool(const std::string&)>& holds) {
  for (const std::string& m : Markers()) {
    if (holds(m)) return &m;
  }
  return nullptr;
}

const void* PutAccessCheck(const std::string&) {
  const std::string* refused = NewMarker();
  datasrc::CheckServiceAccess() = [refused](const std::string& service, std::uint64_t) {
    return service == *refused ? global::Error::New("refused") : global::Error();
  };
  return refused;
}

const void* PutArtifactCategory(const std::string&) {
  const std::string* category = NewMarker();
  if (auto err = pluginmgr::RegisterDataArtifact(
          *category, "probe", [](const context::Context&, std::uint64_t, const std::string&) { return global::Error(); })) {
    ADD_FAILURE() << err.Text();
  }
  return category;
}

const void* PutPluginCall(const std::string&) {
  const std::string* plugin = NewMarker();
  pluginmgr::pstats::RecordCall(*plugin);
  return plugin;
}

const void* PutCLIRuntime(const std::string&) {
  const std::string* service = NewMarker();
  agentcore::EnsureCLIRuntime(*service, [](const agentcore::CLIConfig&) {
    return global::Result<std::shared_ptr<agentcore::CLIRuntime>>(nullptr);
  });
  return service;
}

const void* PutPickerRoot(const std::string& dir) {
  auto root = fsbrowse::Root::Open(dir);
  if (!root.ok()) {
    ADD_FAILURE() << root.error().Text();
    return nullptr;
  }
  Markers().push_back((*root)->Path());
  fsbrowse::SetPickerRoot(*root);
  return &Markers().back();
}

const void* PutSecretFields(const std::string&) {
  const std::string* type = NewMarker();
  notifications::RegisterSecretFields(*type, {"key"});
  return type;
}

const void* PutStakingChain(const std::string&) {
  const std::string* chain = NewMarker();
  dashboard::staking::ChainProviders().Register(
      *chain, [](const dashboard::staking::ProviderOpts&) { return std::unique_ptr<dashboard::staking::StakingProvider>(); });
  return chain;
}

const Case kCases[] = {
    {"data-source manager", PutManager, [] { return static_cast<const void*>(datasrc::Manager().get()); }},
    // The registry itself tells one server's recipes from another's.
    {"plugin recipes", [](const std::string&) { return static_cast<const void*>(&pluginmgr::GlobalRecipes()); },
     [] { return static_cast<const void*>(&pluginmgr::GlobalRecipes()); }},
    {"app plugin managers", PutPluginManager,
     [] { return static_cast<const void*>(pluginmgr::GetManager("probe").get()); }},
    {"expiring downloads", [](const std::string&) { return static_cast<const void*>(&ttl::Default()); },
     [] { return static_cast<const void*>(&ttl::Default()); }},
    {"AI model list address", PutListURL,
     [] { return Marked([](const std::string& m) { return aiproviders::catalog::ListURL() == "http://127.0.0.1:9/" + m; }); }},
    {"AI provider service check", PutTakenCheck,
     [] { return Marked([](const std::string& m) { return aiproviders::ServiceTaken(m); }); }},
    {"log export directory", PutExportDir,
     [] {
       auto dir = backendlogging::ExportDir();
       return Marked([&](const std::string& m) { return dir.ok() && *dir == m; });
     }},
    {"Copilot CLI factory", PutCliFactory, AskedCliFactory},
    {"dispatched commands' pool",
     [](const std::string&) { return static_cast<const void*>(&datasrc::commands::DispatchPool()); },
     [] { return static_cast<const void*>(&datasrc::commands::DispatchPool()); }},
    {"certificate clock", PutCertificateClock,
     [] { return static_cast<const void*>(&letsencrypt::Clock()); }},
    {"notification endpoints", PutNotificationEndpoints,
     [] {
       return Marked([](const std::string& m) { return notifications::CurrentEndpoints().telegram_base_url == m; });
     }},
    {"sandbox dump buffer", PutDumpBuffer,
     [] { return static_cast<const void*>(pluginmgr::GetSandboxHTTPDumpWriter().get()); }},
    // The slots themselves tell one server's registrars and mounts apart.
    {"data-source start-up slots",
     [](const std::string&) { return static_cast<const void*>(&datasrc::StartupHooks()); },
     [] { return static_cast<const void*>(&datasrc::StartupHooks()); }},
    {"data-source route mounts",
     [](const std::string&) { return static_cast<const void*>(&datasrc::DatasrcMounts()); },
     [] { return static_cast<const void*>(&datasrc::DatasrcMounts()); }},
    {"connection access check", PutAccessCheck,
     [] {
       return Marked([](const std::string& m) {
         const auto& check = datasrc::CheckServiceAccess();
         return check && check(m, 1);
       });
     }},
    {"plugin data artifacts", PutArtifactCategory,
     [] { return Marked([](const std::string& m) { return pluginmgr::IsDataArtifactCategory(m, "probe"); }); }},
    {"plugin counters", PutPluginCall,
     [] {
       const auto rows = pluginmgr::pstats::PluginRows();
       return Marked([&](const std::string& m) {
         return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.PluginID == m; });
       });
     }},
    {"database operation counters",
     [](const std::string&) { return static_cast<const void*>(db::CountersFor("probe").get()); },
     [] { return static_cast<const void*>(db::CountersFor("probe").get()); }},
    {"agent CLI runtimes", PutCLIRuntime,
     [] { return Marked([](const std::string& m) { return agentcore::IsCLIService(m); }); }},
    {"file picker root", PutPickerRoot,
     [] { return Marked([](const std::string& m) { return fsbrowse::ResolveFullPath(".") == m; }); }},
    // The objects themselves tell one server's bots and commands apart.
    {"Telegram bot state", [](const std::string&) { return static_cast<const void*>(&telegram_bot::core::Current()); },
     [] { return static_cast<const void*>(&telegram_bot::core::Current()); }},
    {"Telegram bot commands",
     [](const std::string&) { return static_cast<const void*>(&telegram_bot::commands::Shared()); },
     [] { return static_cast<const void*>(&telegram_bot::commands::Shared()); }},
    {"notification secret keys", PutSecretFields,
     [] { return Marked([](const std::string& m) { return !notifications::SecretFields(m).empty(); }); }},
    {"staking chain providers", PutStakingChain,
     [] { return Marked([](const std::string& m) { return dashboard::staking::ChainProviders().Get(m).has_value(); }); }},
};

TEST(ServicesTest, NestedServicesKeepEachPackagesObjectToThemselves) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir outer_dir, inner_dir;
    server::ProgramServices outer;
    const void* mine = c.put(outer_dir.Path());
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(c.current(), mine);
    {
      server::ProgramServices inner;
      EXPECT_NE(c.current(), mine) << "a fresh Services reads the outer one's object";
      const void* theirs = c.put(inner_dir.Path());
      EXPECT_EQ(c.current(), theirs);
    }
    EXPECT_EQ(c.current(), mine) << "the outer Services' object did not come back";
  }
}

}  // namespace
