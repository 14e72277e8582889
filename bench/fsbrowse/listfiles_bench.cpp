// ListFiles over 100,000 generated files with nested .gitignore files,
// against `git ls-files -o --exclude-standard` on the same tree (the
// reference, measured in the same run). Goal: not slower than git.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fsbrowse/fsbrowse.hpp"

namespace {

namespace fs = std::filesystem;

// 10 top directories x 10 sub-directories x 10 leaf directories x 100 files;
// every level has a .gitignore; about a third of the files are ignored.
struct Tree {
  std::string root;
  std::size_t visible = 0;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "fsbrowse-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::ofstream(root + "/.gitignore") << "*.log\n!keep*.log\nbuild/\n*.tmp\n*.bak\n";
    const char* exts[] = {".c", ".h", ".log", ".txt", ".tmp", ".md", ".json", ".py", ".bak", ".rs"};
    for (int a = 0; a < 10; ++a) {
      std::string da = root + "/mod" + std::to_string(a);
      fs::create_directories(da);
      std::ofstream(da + "/.gitignore") << "*.md\n!README.md\ngen_*\n";
      for (int b = 0; b < 10; ++b) {
        std::string db = da + "/pkg" + std::to_string(b);
        fs::create_directories(db);
        std::ofstream(db + "/.gitignore") << "/local.json\n**/cache/**\n";
        for (int c = 0; c < 10; ++c) {
          std::string dc = db + (c == 9 ? "/build" : "/dir" + std::to_string(c));
          fs::create_directories(dc);
          for (int f = 0; f < 100; ++f) {
            std::string name = (f % 17 == 0 ? "gen_" : "file") + std::to_string(f) + exts[f % 10];
            std::ofstream(dc + "/" + name) << "x";
          }
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& Shared() {
  static Tree t;
  static bool init = [] {
    std::string cmd = "git init -q " + t.root;
    return std::system(cmd.c_str()) == 0;
  }();
  (void)init;
  return t;
}

void BM_ListFiles(benchmark::State& state) {
  Tree& t = Shared();
  auto root = fsbrowse::Root::Open(t.root);
  std::size_t n = 0;
  for (auto _ : state) {
    auto res = fsbrowse::ListFiles(**root, "/", 1'000'000);
    n = res->files.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLsFilesOthers(benchmark::State& state) {
  Tree& t = Shared();
  std::size_t n = 0;
  for (auto _ : state) {
    std::string cmd = "git -C " + t.root + " ls-files -o --exclude-standard";
    FILE* p = ::popen(cmd.c_str(), "r");
    n = 0;
    char buf[65536];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) {
      for (std::size_t i = 0; i < got; ++i) n += buf[i] == '\n';
    }
    ::pclose(p);
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_GitLsFilesOthers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
