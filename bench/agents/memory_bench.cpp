// The agents' memory in one run, each against a reference in the same run:
//   - a card request for one edited path on 2,000 articles (the card engine
//     over the memory store: corpus version check, matching over the
//     compiled corpus, ledger read and write; also right after a write,
//     when the corpus is read and compiled again)
//     against reading the same 2,000 rows with the raw SQLite C API (goal:
//     at most 2x the time);
//   - the unit walk of a 20,000-file ref against `git ls-tree -r
//     --name-only` of the same commit (goal: at most 1.5x the time).
//
//   build/bench/agents/agents_memory_bench
//
// Both sides take turns in rounds so that the machine's load falls on both
// alike; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "apps/agents/memory/git.hpp"
#include "apps/agents/memory/store.hpp"
#include "db/store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kArticles = 2000;
constexpr int kFiles = 20000;

std::string Dir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "agents-memory-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> s;
  return s;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

char Pad(int i) { return static_cast<char>('a' + i % 26); }

void CardRequest(benchmark::State& state) {
  const std::string path = Dir() + "/memory.db";
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = path + std::string(db::kSQLiteParams)});
  if (!h.ok()) return state.SkipWithError("open failed");
  auto st = std::make_shared<agents::MemoryStore>(*h);
  if (st->Migrate()) return state.SkipWithError("migrate failed");
  const context::Context c;
  for (int i = 0; i < kArticles; ++i) {
    const std::string n = std::to_string(i);
    agents::MemoryArticle a{.Slug = "article-" + n,
                            .Title = "Package " + n,
                            .Content = std::string(400, Pad(i)),
                            .Coverage = std::vector<std::string>{"repo/pkg" + n + "/**", "docs/pkg" + n + ".md"},
                            .Card = "The card of package " + n + ": " + std::string(300, Pad(i + 1)),
                            .Signals = std::vector<std::string>{"edit:repo/pkg" + n + "/*.go", "import:^pkg" + n + "$"}};
    if (st->UpsertArticle(c, a)) return state.SkipWithError("upsert failed");
  }
  agentcore::memory::Engine engine{
      .Corpus = [&](const context::Context& ctx) { return st->CompiledArticles(ctx); }, .Ledger = st};
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(raw, "SELECT slug, title, card, signals, coverage FROM memory_articles ORDER BY slug", -1, &sel,
                     nullptr);
  double ours = 0, theirs = 0, corpus = 0;
  int requests = 0;
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = engine.CardsFor(c, {.UserID = 1, .SessionID = "s" + std::to_string(requests++),
                                     .EditedPaths = {"repo/pkg1234/main.go"}});
      ours += Since(t0);
      if (!res.ok() || res->Cards.size() != 1) return state.SkipWithError("card request failed");
      t0 = std::chrono::steady_clock::now();
      std::size_t bytes = 0;
      while (sqlite3_step(sel) == SQLITE_ROW) {
        for (int col = 0; col < 5; ++col) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(sel, col));
          std::string copy(text == nullptr ? "" : text, sqlite3_column_bytes(sel, col));
          bytes += copy.size();
        }
      }
      sqlite3_reset(sel);
      theirs += Since(t0);
      benchmark::DoNotOptimize(bytes);
      // Where a request's time goes: the corpus read alone.
      t0 = std::chrono::steady_clock::now();
      auto all = st->Articles(c);
      corpus += Since(t0);
      if (!all.ok() || all->size() != kArticles) return state.SkipWithError("corpus read failed");
    }
  }
  // A request right after a write reads and compiles the corpus again.
  double cold = 0;
  const int writes = 10;
  for (int i = 0; i < writes; ++i) {
    agents::MemoryArticle touched{.Slug = "article-7", .Title = "Package 7 v" + std::to_string(i),
                                  .Coverage = std::vector<std::string>{"repo/pkg7/**"}, .Card = "The card"};
    if (st->UpsertArticle(c, touched)) return state.SkipWithError("upsert failed");
    auto t0 = std::chrono::steady_clock::now();
    auto res = engine.CardsFor(c, {.UserID = 1, .SessionID = "w" + std::to_string(i),
                                   .EditedPaths = {"repo/pkg1234/main.go"}});
    cold += Since(t0);
    if (!res.ok() || res->Cards.size() != 1) return state.SkipWithError("card request failed");
  }
  sqlite3_finalize(sel);
  sqlite3_close(raw);
  Seconds()["cold cards"] = cold / writes;
  Seconds()["cards"] = ours / requests;
  Seconds()["raw rows"] = theirs / requests;
  state.counters["ms/request"] = 1000 * ours / requests;
  state.counters["raw ms"] = 1000 * theirs / requests;
  state.counters["corpus ms"] = 1000 * corpus / requests;
  state.counters["after write ms"] = 1000 * cold / writes;
}
BENCHMARK(CardRequest)->Iterations(5)->Unit(benchmark::kMillisecond);

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

void UnitWalk(benchmark::State& state) {
  const std::string repo = Dir() + "/big.git";
  // 20,000 files in 400 directories of 50, two levels deep, by fast-import.
  std::string stream = "commit refs/heads/main\ncommitter b <b@e> 1700000000 +0000\ndata 4\nbig\n";
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = "file " + std::to_string(i) + "\n";
    char name[96];
    std::snprintf(name, sizeof name, "area%02d/mod%03d/file%05d.txt", i % 20, (i / 20) % 20 + (i % 20) * 20, i);
    stream += "M 100644 inline " + std::string(name) + "\ndata " + std::to_string(body.size()) + "\n" + body;
  }
  stream += "\n";
  const std::string feed = Dir() + "/stream";
  FILE* f = std::fopen(feed.c_str(), "w");
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);
  Run("git init -q --bare " + repo + " && git --git-dir=" + repo + " fast-import --quiet < " + feed);
  std::string hash = Run("git --git-dir=" + repo + " rev-parse refs/heads/main");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  double ours = 0, theirs = 0;
  int walks = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto units = agents::internal::GitTreeUnits(repo, hash, {});
      ours += Since(t0);
      if (!units.ok() || units->size() != 400) return state.SkipWithError("walk failed");
      t0 = std::chrono::steady_clock::now();
      const std::string listed = Run("git --git-dir=" + repo + " ls-tree -r --name-only " + hash);
      theirs += Since(t0);
      if (listed.size() < kFiles) return state.SkipWithError("ls-tree failed");
      ++walks;
    }
  }
  Seconds()["walk"] = ours / walks;
  Seconds()["ls-tree"] = theirs / walks;
  state.counters["ms/walk"] = 1000 * ours / walks;
  state.counters["ls-tree ms"] = 1000 * theirs / walks;
}
BENCHMARK(UnitWalk)->Iterations(3)->Unit(benchmark::kMillisecond);

// Prints the ratios once every benchmark has run.
struct Report {
  ~Report() {
    auto& s = Seconds();
    if (s.count("cards") && s["raw rows"] > 0)
      std::printf("card request / raw rows: %.2fx (goal at most 2x); right after a write: %.2fx\n",
                  s["cards"] / s["raw rows"], s["cold cards"] / s["raw rows"]);
    if (s.count("walk") && s["ls-tree"] > 0)
      std::printf("unit walk / git ls-tree: %.2fx (goal at most 1.5x)\n", s["walk"] / s["ls-tree"]);
    std::error_code ec;
    fs::remove_all(Dir(), ec);
  }
};

}  // namespace

// Its own main: nothing here reads the process-wide objects a server makes.
int main(int argc, char** argv) {
  Report report;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
