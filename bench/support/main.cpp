// The main of a benchmark program: the process-wide objects a server makes
// at start (settings, bus, database slot, ...) exist for the whole run, so
// that a benchmark reads package state as the server does. A program with
// its own main does not take this one (it comes from a static library).
#include <benchmark/benchmark.h>

#include "services/services.hpp"

int main(int argc, char** argv) {
  services::Services services;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
