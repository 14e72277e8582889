// Opening and closing a task's file scope (its workspace and eight project
// roots, through the store and the browse scope) against bare openat2(2)
// and close(2) of the same nine directories, in the same run (goal: at
// least 0.3x the rate).
//
//   build/bench/agents/agents_scope_bench
//
// Each benchmark reports scopes/s; the ratio is printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "types/types.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRoots = 8;

struct World {
  global::Installed<db::MainState> main_db = db::InstallMainState();
  global::Installed<events::Bus> bus = events::InstallBus();
  global::Installed<conf::internal::Registry> settings = conf::InstallState();
  global::Installed<accessctl::internal::State> roles = accessctl::InstallState();
  std::string dir;
  std::unique_ptr<agents::Store> store;
  agents::Session task;
  std::vector<std::string> paths;  // the workspace, then the roots

  World() {
    std::string tmpl = (fs::temp_directory_path() / "agents-scope-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (db::LoadMainDB(db::GetDialect("sqlite", dir + "/main.db"))) std::abort();
    conftest::UseSecret("agents-scope-bench");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    types::User u;
    u.Email = "bench@example.org";
    u.Username = "bench";
    if (main.Insert(u)) std::abort();
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir + "/appdata");
    agents::DeclareSettings();
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir + "/agents.db" + std::string(db::kSQLiteParams)});
    if (!h.ok()) std::abort();
    store = std::make_unique<agents::Store>(*h);
    if (store->Migrate()) std::abort();
    context::Context c;
    paths.push_back(dir + "/tree/workspace");
    std::vector<std::string> roots;
    for (int i = 0; i < kRoots; ++i) roots.push_back(dir + "/tree/root-" + std::to_string(i));
    for (const std::string& p : paths) fs::create_directories(p);
    for (const std::string& p : roots) fs::create_directories(p);
    auto p = store->CreateProject(c, u.ID, "bench", roots, {});
    if (!p.ok()) std::abort();
    auto w = store->CreateWorkspace(c, u.ID, p->ID, "w", paths[0], "");
    if (!w.ok()) std::abort();
    paths.insert(paths.end(), roots.begin(), roots.end());
    task = agents::Session{.ProjectID = p->ID, .WorkspaceID = w->ID, .UserID = u.ID};
    if (store->CreateSession(c, task)) std::abort();
  }
  ~World() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& W() {
  static World w;
  return w;
}

void BM_OpenSessionScope(benchmark::State& state) {
  World& w = W();
  context::Context c;
  std::size_t mounted = 0;
  for (auto _ : state) {
    auto scope = agents::OpenSessionScope(c, *w.store, w.task);
    if (!scope.ok()) {
      state.SkipWithError(scope.error().Text().c_str());
      return;
    }
    mounted = scope->size();
    agents::CloseScope(*scope);
  }
  if (mounted != static_cast<std::size_t>(kRoots + 1)) state.SkipWithError("not every root was mounted");
  state.counters["scopes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Openat2NineDirectories(benchmark::State& state) {
  World& w = W();
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  for (auto _ : state) {
    for (const std::string& p : w.paths) {
      const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how));
      if (fd < 0) {
        state.SkipWithError("openat2 failed");
        return;
      }
      ::close(fd);
    }
  }
  state.counters["scopes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OpenSessionScope);
BENCHMARK(BM_Openat2NineDirectories);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (auto it = r.counters.find("scopes/s"); it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double scope = rates_["BM_OpenSessionScope"], raw = rates_["BM_Openat2NineDirectories"];
    if (raw > 0) std::printf("openSessionScope + closeScope / openat2 of nine directories: %.2fx (goal >= 0.3x)\n", scope / raw);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
