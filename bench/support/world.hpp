#pragma once
// A fixture that the benchmarks of one program share: made by the first
// benchmark that asks for it and ended when the benchmarks are over, before
// the shared main ends the process-wide objects a server inside it was
// installed over.

#include <functional>
#include <memory>
#include <string>

namespace benchsupport {

/// Runs `end` once the benchmarks are over, the latest registered first.
void OnBenchmarksDone(std::function<void()> end);

/// The run's one W: `setup` fills it on first use, its answer (empty for
/// success) kept in `error`.
template <class W>
W& SharedWorld(std::string (*setup)(W&)) {
  static std::unique_ptr<W> world;
  if (!world) {
    world = std::make_unique<W>();
    world->error = setup(*world);
    OnBenchmarksDone([] { world.reset(); });
  }
  return *world;
}

}  // namespace benchsupport
