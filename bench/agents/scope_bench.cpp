// In the same run:
//   - opening and closing a task's file scope (its workspace and eight
//     project roots, through the store and the browse scope) against bare
//     openat2(2) and close(2) of the same nine directories (goal: at least
//     0.3x the rate);
//   - four 4 MiB images of the workspace to data URLs against
//     `base64 -w0` of the same four files (goal: at most 1.5x the time).
//
//   build/bench/agents/agents_scope_bench
//
// Each benchmark reports scopes/s or batches/s; the ratios are printed at
// the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/images.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "files/openat2.hpp"
#include "support/run_process.hpp"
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
  std::vector<std::string> images;  // in the workspace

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
    // The data directory exists on a running server: the app's set-up makes it.
    fs::create_directories(dir + "/appdata");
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
    // Four PNG files of exactly 4 MiB: a PNG signature, then varied bytes.
    for (int i = 0; i < 4; ++i) {
      std::string data = "\x89PNG\r\n\x1a\n";
      std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
      while (data.size() < 4u * 1024 * 1024) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data.push_back(static_cast<char>(x));
      }
      images.push_back("img-" + std::to_string(i) + ".png");
      std::FILE* f = std::fopen((paths[0] + "/" + images.back()).c_str(), "wb");
      if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
      std::fclose(f);
    }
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
  for (auto _ : state) {
    for (const std::string& p : w.paths) {
      const int fd = files::OpenAt2(AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY, 0, 0);
      if (fd < 0) {
        state.SkipWithError("openat2 failed");
        return;
      }
      ::close(fd);
    }
  }
  state.counters["scopes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FourImagesToDataURLs(benchmark::State& state) {
  World& w = W();
  context::Context c;
  for (auto _ : state) {
    auto urls = agents::ResolveImageAttachments(c, *w.store, w.task.UserID, w.task.WorkspaceID, w.images);
    if (!urls.ok() || urls->size() != 4) {
      state.SkipWithError(urls.ok() ? "not four images" : urls.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(urls->data());
  }
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Base64ShellFourImages(benchmark::State& state) {
  World& w = W();
  std::vector<std::string> argv = {"/usr/bin/base64", "-w0"};
  for (const std::string& name : w.images) argv.push_back(w.paths[0] + "/" + name);
  for (auto _ : state) {
    // One process per file, as a shell script would run it.
    for (std::size_t i = 2; i < argv.size(); ++i) {
      auto r = testsupport::RunProcess({argv[0], argv[1], argv[i]});
      if (r.status != 0) {
        state.SkipWithError("base64 failed");
        return;
      }
      benchmark::DoNotOptimize(r.out.data());
    }
  }
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OpenSessionScope);
BENCHMARK(BM_Openat2NineDirectories);
BENCHMARK(BM_FourImagesToDataURLs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64ShellFourImages)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      for (const char* key : {"scopes/s", "batches/s"})
        if (auto it = r.counters.find(key); it != r.counters.end())
          rates_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double scope = rates_["BM_OpenSessionScope"], raw = rates_["BM_Openat2NineDirectories"];
    if (raw > 0) std::printf("openSessionScope + closeScope / openat2 of nine directories: %.2fx (goal >= 0.3x)\n", scope / raw);
    const double urls = rates_["BM_FourImagesToDataURLs"], shell = rates_["BM_Base64ShellFourImages"];
    if (urls > 0) std::printf("four 4 MiB images to data URLs, time / base64 -w0: %.2fx (goal <= 1.5x)\n", shell / urls);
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
