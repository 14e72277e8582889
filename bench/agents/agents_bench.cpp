// The agents' shell and search costs against references in the same run:
// `true` through the Landlock helper against the same command through the
// plain runner (goal: at most 3x), and the grep tool over a 20,000-file tree
// against GNU `grep -rn` on it (goal: at most 2x). The program is its own
// Landlock helper, as the server is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apps/agents/exec/exec.hpp"
#include "apps/agents/tools/tools.hpp"
#include "files/confined.hpp"

namespace {

namespace fs = std::filesystem;
namespace exec = agents::exec;

std::string Workspace() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "agents-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void BM_PlainRunner(benchmark::State& state) {
  const exec::RunSpec spec{.argv = {"/bin/true"}, .cwd = Workspace(), .env = exec::SandboxedEnv(exec::ProcessEnv())};
  for (auto _ : state) {
    auto r = exec::RunProcess(context::Background(), spec);
    if (!r.ok() || r->ExitCode != 0) state.SkipWithError("plain run failed");
  }
}
BENCHMARK(BM_PlainRunner)->Unit(benchmark::kMillisecond)->UseRealTime();

// The helper program beside the server's; the bench program itself when
// run with "self" (it dispatches the helper mode as the server does).
void BM_LandlockHelper(benchmark::State& state, bool own_program) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path helper = self.parent_path().parent_path().parent_path() / "src" / exec::kHelperProgram;
  if (!own_program && !fs::exists(helper)) {
    state.SkipWithError("build terminal-landlock-helper first");
    return;
  }
  exec::LandlockManager ll({.self_exe = own_program ? self.string() : helper.string()});
  if (ll.Available(context::Background())) {
    state.SkipWithError("no Landlock on this kernel");
    return;
  }
  const exec::Request req{.Cwd = Workspace(), .Argv = {"/bin/true"}, .Mode = exec::kWorkspaceWrite,
                          .Binds = {Workspace()}};
  for (auto _ : state) {
    auto r = ll.Run(context::Background(), req);
    if (!r.ok() || r->ExitCode != 0) state.SkipWithError("confined run failed");
  }
}
BENCHMARK_CAPTURE(BM_LandlockHelper, helper_program, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LandlockHelper, own_program, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 x 20 directories of 50 source-like files of about 2 KiB each; one
// line in 40 holds the needle.
struct Tree {
  std::string root;
  Tree() {
    root = Workspace() + "/tree";
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 20; ++b) {
        const std::string dir = root + "/m" + std::to_string(a) + "/p" + std::to_string(b);
        fs::create_directories(dir);
        for (int f = 0; f < 50; ++f) {
          std::ofstream out(dir + "/f" + std::to_string(f) + ".c");
          for (int l = 0; l < 40; ++l)
            out << (l == (a + b + f) % 40 ? "  return needle_value(x);\n" : "  int value = compute(a, b) + 42;\n");
        }
      }
    }
  }
};

Tree& Shared() {
  static Tree t;
  return t;
}

void BM_GnuGrep(benchmark::State& state) {
  const std::string cmd = "grep -rn 'needle_[a-z]*' " + Shared().root + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep failed");
  }
}
BENCHMARK(BM_GnuGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepTool(benchmark::State& state) {
  auto fd = files::OpenDirectory(Shared().root);
  auto handle = std::make_shared<const files::UniqueFd>(std::move(fd).value());
  auto grep = agents::tools::NewGrepTool(nullptr);
  agentcore::ToolRequest req;
  req.SessionID = "bench";
  req.Workspace = handle;
  req.WorkspacePath = Shared().root;
  req.Args = R"({"pattern":"needle_[a-z]*"})";
  for (auto _ : state) {
    auto r = grep->Execute(context::Background(), req);
    if (!r.ok() || r->IsError) state.SkipWithError("grep tool failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto status = agents::exec::RunHelperMode(argc, argv)) return *status;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Workspace(), ec);
  return 0;
}
