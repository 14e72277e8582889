#pragma once
// A fixture that the benchmarks of one program share: made by the first
// benchmark that asks for it and ended when the benchmarks are over, before
// the shared main ends the process-wide objects a server inside it was
// installed over.

#include <functional>
#include <memory>
#include <string>

#include "db/dialect.hpp"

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

/// One W for each database, `setup` filling it on first use (its answer,
/// empty for success, kept in `error`). Asking for one database ends the
/// other's W first, since a server installs process-wide parts and the
/// benchmarks of one database run together; the one left ends when the
/// benchmarks are over. W's destructor ends what it runs.
template <class W>
W& WorldFor(db::Dialect d, std::string (*setup)(W&, db::Dialect)) {
  static std::unique_ptr<W> worlds[2];
  static bool ending = false;
  if (!ending) {
    ending = true;
    OnBenchmarksDone([] {
      for (auto& w : worlds) w.reset();
    });
  }
  const int i = d == db::Dialect::kPostgres ? 1 : 0;
  worlds[1 - i].reset();
  if (!worlds[i]) {
    worlds[i] = std::make_unique<W>();
    worlds[i]->error = setup(*worlds[i], d);
  }
  return *worlds[i];
}

}  // namespace benchsupport
