#pragma once
// What one server's plugin host holds: the recipes every app's manager
// falls back on and the developer's sandbox dump buffer.

#include <memory>
#include <mutex>
#include <vector>

#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/recipes.hpp"

namespace pluginmgr {

struct State {
  std::mutex mu;  // guards the members
  std::shared_ptr<GlobalRecipeRegistry> recipes = std::make_shared<GlobalRecipeRegistry>();
  // Registries replaced by ResetGlobalRecipes stay alive: a caller may still
  // hold a reference.
  std::vector<std::shared_ptr<GlobalRecipeRegistry>> retired;
  DumpBuffer dump;
};

State& CurrentState();

}  // namespace pluginmgr
