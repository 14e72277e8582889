// The main of a benchmark program: the process-wide objects a server makes
// at start (settings, bus, database slot, ...) exist for the whole run, so
// that a benchmark reads package state as the server does. A program with
// its own main does not take this one (it comes from a static library).
#include <benchmark/benchmark.h>

#include <functional>
#include <utility>
#include <vector>

#include "server/fill.hpp"
#include "support/world.hpp"

namespace {

std::vector<std::function<void()>>& Ends() {
  static std::vector<std::function<void()>> ends;
  return ends;
}

}  // namespace

namespace benchsupport {

void OnBenchmarksDone(std::function<void()> end) { Ends().push_back(std::move(end)); }

}  // namespace benchsupport

int main(int argc, char** argv) {
  server::ProgramServices services;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto it = Ends().rbegin(); it != Ends().rend(); ++it) (*it)();
  Ends().clear();
  return 0;
}
