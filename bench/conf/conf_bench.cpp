// Cost of a typed settings read: every request reads several core settings,
// which after the first read come from the store's cache. The store sits on
// a SQLite main database in a temporary directory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"

namespace {

namespace fs = std::filesystem;

// Opens the database and declares the settings once for the whole program.
conf::Config& Store() {
  static conf::Config* store = [] {
    fs::path dir = fs::temp_directory_path() / ("conf-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (auto err = db::LoadMainDB(db::GetDialect("sqlite", (dir / "main.db").string()))) {
      logging::Fatalf("open main database: %v", err);
    }
    conf::Init();
    conf::Config& s = conf::Instance("bench");
    auto def = [](std::string key, const char* type, json::Value value) {
      conf::Setting d;
      d.Key = std::move(key);
      d.Label = d.Key;
      d.Type = type;
      d.Value = value;
      d.DefaultValue = std::move(value);
      return d;
    };
    s.EnsureSettings({def("session.lifetime", conf::kTypeInt, 168),
                      def("cookie.name", conf::kTypeString, "brimel-local-terminal-edition")});
    // Exit handlers run after main's services have ended and closed the
    // database with them: only the directory is left to remove here.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("conf-bench-" + std::to_string(::getpid()))); });
    return &s;
  }();
  return *store;
}

void BM_GetIntCached(benchmark::State& state) {
  conf::Config& s = Store();
  if (s.GetInt(0, "session.lifetime") != 168) state.SkipWithError("setting not readable");
  for (auto _ : state) benchmark::DoNotOptimize(s.GetInt(0, "session.lifetime"));
}
BENCHMARK(BM_GetIntCached)->ThreadRange(1, 8)->UseRealTime();

void BM_GetStringCached(benchmark::State& state) {
  conf::Config& s = Store();
  if (s.GetString(0, "cookie.name").empty()) state.SkipWithError("setting not readable");
  for (auto _ : state) benchmark::DoNotOptimize(s.GetString(0, "cookie.name"));
}
BENCHMARK(BM_GetStringCached)->ThreadRange(1, 8)->UseRealTime();

// For scale: a read that misses the cache and queries the row.
void BM_GetIntFromRow(benchmark::State& state) {
  conf::Config& s = Store();
  for (auto _ : state) {
    s.ClearCache();
    benchmark::DoNotOptimize(s.GetInt(0, "session.lifetime"));
  }
}
BENCHMARK(BM_GetIntFromRow);

}  // namespace
