// The change recorder against the shell tools that do the same work, in
// the same run, on a tree of 10,000 files and 200 MiB (100 directories of
// 100 files of 1 to 41 KiB of varied bytes):
//   - the first look at a task's workspace (every file read, hashed and its
//     content stored once, on a fresh store) against
//     `find -type f -print0 | xargs -0 sha256sum` (goal: at most 1.5x);
//   - the end-of-turn scan of the unchanged tree against
//     `find -type f -printf '%s %T@\n'` (goal: at most 2x);
//   - ChangeDiff of two 1 MiB texts (every 40th of 16,384 lines changed)
//     against `diff -U3` of the same two files (goal: at most 2x).
//
//   build/bench/agents/agents_changes_bench
//
// Every figure is the median of its repetitions; the shell tools run with
// the tree in the page cache, warmed by a first untimed run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/agents/changes.hpp"
#include "apps/agents/store.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "global/format.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 100, kFilesPerDir = 100;
constexpr std::int64_t kTreeBytes = 200LL * 1024 * 1024;

void WriteFile(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

std::string Varied(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& ch : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return out;
}

// 10,000 sizes from 1 KiB up, summing to exactly 200 MiB.
std::vector<std::size_t> Sizes() {
  const int n = kDirs * kFilesPerDir;
  std::vector<std::size_t> out(n);
  std::int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    out[i] = 1024 + static_cast<std::size_t>((static_cast<std::uint64_t>(i) * 7919) % (40 * 1024));
    total += static_cast<std::int64_t>(out[i]);
  }
  const double scale = static_cast<double>(kTreeBytes) / static_cast<double>(total);
  total = 0;
  for (auto& s : out) {
    s = static_cast<std::size_t>(static_cast<double>(s) * scale);
    total += static_cast<std::int64_t>(s);
  }
  out.back() += static_cast<std::size_t>(kTreeBytes - total);
  return out;
}

std::unique_ptr<agents::Store> FreshStore(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ec);
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = path + std::string(db::kSQLiteParams)});
  if (!h.ok()) std::abort();
  auto st = std::make_unique<agents::Store>(*h);
  if (st->Migrate()) std::abort();
  return st;
}

double Seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MedianOf(int reps, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) t.push_back(Seconds(fn));
  return Median(t);
}

void Sh(const std::string& cmd, int want = 0) {
  const int rc = std::system(cmd.c_str());
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != want) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::abort();
  }
}

struct Row {
  std::string name;
  double ours, ref, goal;
};

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "agents-changes-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string tree = dir + "/tree";
  const std::vector<std::size_t> sizes = Sizes();
  for (int d = 0; d < kDirs; ++d) {
    const std::string sub = tree + global::Sprintf("/d%03d", d);
    fs::create_directories(sub);
    for (int f = 0; f < kFilesPerDir; ++f) {
      const int i = d * kFilesPerDir + f;
      WriteFile(sub + global::Sprintf("/f%03d.bin", f), Varied(sizes[i], static_cast<std::uint32_t>(i)));
    }
  }
  const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const agentcore::DirHandle root = std::make_shared<const files::UniqueFd>(fd);
  const agents::tools::Scope scope = agents::tools::NewScope(root, tree, {agentcore::RootRef{.Path = tree, .Root = root}});
  context::Context c;
  std::vector<Row> rows;

  // The first look at the workspace.
  const std::string q = "'" + tree + "'";
  const std::string sums = "cd " + q + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  Sh(sums);  // warms the page cache
  std::unique_ptr<agents::Store> store;
  std::unique_ptr<agents::ChangeRecorder> rec;
  agents::Session task{.ID = "bench-task", .UserID = 1};
  std::vector<double> base;
  for (int i = 0; i < 3; ++i) {
    rec.reset();
    store = FreshStore(dir + "/agents.db");
    rec = std::make_unique<agents::ChangeRecorder>(*store);
    base.push_back(Seconds([&] {
      rec->ResetTurn(task.ID);
      rec->SyncTurnStart(c, task, scope);
    }));
  }
  auto stored = store->DB().Query("SELECT COUNT(*) FROM agent_change_blobs");
  if (!rec->Known(task.ID, agents::tools::ScopeKey(tree, "d000/f000.bin")) || !stored.ok() ||
      stored->rows[0][0].Int() != kDirs * kFilesPerDir) {
    std::fprintf(stderr, "the baseline did not store every file (%lld)\n", stored.ok() ? static_cast<long long>(stored->rows[0][0].Int()) : -1LL);
    return 1;
  }
  rows.push_back({"baseline of 10,000 files / 200 MiB vs find | xargs sha256sum", Median(base),
                  MedianOf(3, [&] { Sh(sums); }), 1.5});

  // The end-of-turn scan of the unchanged tree.
  const std::string list = "cd " + q + " && find . -type f -printf '%s %T@\\n' > /dev/null";
  Sh(list);
  std::int64_t turn = 1;
  const double scan = MedianOf(5, [&] {
    rec->ResetTurn(task.ID);
    rec->SyncTurnStart(c, task, scope);
    rec->NoteShell(task.ID, ++turn, "call");
    rec->ScanTurnEnd(c, task, scope);
  });
  auto changed = store->DB().Query("SELECT COUNT(*) FROM agent_file_changes");
  if (!changed.ok() || changed->rows[0][0].Int() != 0) {
    std::fprintf(stderr, "the unchanged tree left rows\n");
    return 1;
  }
  rows.push_back({"unchanged end-of-turn scan vs find -printf '%s %T@'", scan, MedianOf(5, [&] { Sh(list); }), 2.0});

  // The diff of two 1 MiB texts.
  std::string before, after;
  for (int i = 0; i < 16384; ++i) {
    std::string line = global::Sprintf("%05d ", i) + std::string(57, static_cast<char>('a' + i % 26)) + "\n";
    before += line;
    if (i % 40 == 7) line = global::Sprintf("%05d changed ", i) + std::string(49, 'Z') + "\n";
    after += line;
  }
  WriteFile(dir + "/before.txt", before);
  WriteFile(dir + "/after.txt", after);
  if (store->PutBlob(c, agents::ChangeHash(before), before) || store->PutBlob(c, agents::ChangeHash(after), after))
    std::abort();
  agents::AgentFileChange change{.SessionID = task.ID, .Seq = 1, .Tool = "write", .Path = "big.txt", .Op = "modified",
                                 .BeforeHash = agents::ChangeHash(before), .AfterHash = agents::ChangeHash(after),
                                 .BeforeSize = static_cast<std::int64_t>(before.size()),
                                 .AfterSize = static_cast<std::int64_t>(after.size())};
  if (store->RecordChange(c, change)) std::abort();
  std::size_t hunks = 0;
  const double ours = MedianOf(7, [&] {
    auto d = store->ChangeDiff(c, task.ID, change.ID);
    if (!d.ok() || d->Binary || !d->Available) std::abort();
    hunks = d->Hunks.size();
  });
  const std::string diff = "diff -U3 '" + dir + "/before.txt' '" + dir + "/after.txt' > /dev/null";
  rows.push_back({global::Sprintf("ChangeDiff of two 1 MiB texts (%d hunks) vs diff -U3", hunks), ours,
                  MedianOf(7, [&] { Sh(diff, 1); }), 2.0});

  std::printf("%-64s %10s %10s %7s %6s\n", "case", "ours ms", "ref ms", "ratio", "goal");
  bool met = true;
  for (const Row& r : rows) {
    const double ratio = r.ours / r.ref;
    met = met && ratio <= r.goal;
    std::printf("%-64s %10.1f %10.1f %6.2fx %5.1fx%s\n", r.name.c_str(), r.ours * 1e3, r.ref * 1e3, ratio, r.goal,
                ratio <= r.goal ? "" : "  MISSED");
  }
  rec.reset();
  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return met ? 0 : 2;
}
