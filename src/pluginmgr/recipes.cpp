#include "pluginmgr/recipes.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "global/format.hpp"
#include "global/slot.hpp"
#include "pluginmgr/internal/state.hpp"

namespace pluginmgr {

global::Error GlobalRecipeRegistry::RegisterRecipe(types::PluginRecipe recipe) {
  if (auto err = types::PrepareRecipe(recipe)) return err;
  std::unique_lock lock(mutex_);
  const std::string key = recipe.Key();
  if (auto it = recipes_.find(key); it != recipes_.end()) {
    return global::Errorf("recipe for category '%s' already registered (existing description: '%s')",
                          recipe.Category, it->second.Description);
  }
  recipes_.emplace(key, std::move(recipe));
  return {};
}

std::optional<types::PluginRecipe> GlobalRecipeRegistry::GetRecipe(const std::string& app_id,
                                                                  const std::string& category) const {
  std::shared_lock lock(mutex_);
  auto it = recipes_.find(global::Sprintf("%s:%s", app_id, category));
  if (it == recipes_.end()) return std::nullopt;
  return it->second;
}

State& CurrentState() { return global::SlotOf<State>().Get(); }

global::Installed<State> InstallState() { return global::Install<State>(); }

GlobalRecipeRegistry& GlobalRecipes() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  return *s.recipes;
}

void ResetGlobalRecipes() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  s.retired.push_back(std::exchange(s.recipes, std::make_shared<GlobalRecipeRegistry>()));
}

global::Error AppRecipeRegistry::RegisterRecipe(types::PluginRecipe recipe) {
  if (auto err = types::PrepareRecipe(recipe)) return err;
  std::unique_lock lock(mutex_);
  recipes_[recipe.Category] = std::move(recipe);
  return {};
}

std::optional<types::PluginRecipe> AppRecipeRegistry::GetRecipe(const std::string& category) const {
  std::shared_lock lock(mutex_);
  auto it = recipes_.find(category);
  if (it == recipes_.end()) return std::nullopt;
  return it->second;
}

bool AppRecipeRegistry::HasRecipe(const std::string& category) const {
  std::shared_lock lock(mutex_);
  return recipes_.contains(category);
}

global::Result<types::PluginRecipe> ChooseRecipe(const AppRecipeRegistry* own, const std::string& app_id,
                                                 const types::PluginInfo& record) {
  if (own != nullptr) {
    if (auto r = own->GetRecipe(record.Category)) return *r;
  }
  if (auto r = GlobalRecipes().GetRecipe(app_id, record.Category)) return *r;
  return global::Errorf("no recipe registered for plugin category '%s' (plugin ID: %s)", record.Category,
                        record.PluginID);
}

}  // namespace pluginmgr
