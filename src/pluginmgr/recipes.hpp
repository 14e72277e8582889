#pragma once
// The recipe registries: the process-wide one, keyed by app ID and
// category, which apps fill during their set-up, and the per-app one that an
// app plugin manager may hold, whose recipes take precedence.
//
//   auto err = pluginmgr::GlobalRecipes().RegisterRecipe({.AppID = "datasrc", .Category = "cex",
//       .Description = "exchange plugins", .HostFuncFactory = factory});
//   auto r = pluginmgr::ChooseRecipe(&app_recipes, "datasrc", record);

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "global/error.hpp"
#include "global/slot.hpp"
#include "pluginmgr/types/recipe.hpp"

namespace pluginmgr {

class GlobalRecipeRegistry {
 public:
  /// "recipe category cannot be empty", "recipe host function factory
  /// cannot be nil", or "recipe for category '%s' already registered
  /// (existing description: '%s')" (the stored recipe stays).
  global::Error RegisterRecipe(types::PluginRecipe recipe);
  std::optional<types::PluginRecipe> GetRecipe(const std::string& app_id, const std::string& category) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, types::PluginRecipe> recipes_;
};

struct State;
/// Installs a fresh plugin-host state (no recipes, no dump buffer) for the
/// owner's lifetime.
global::Installed<State> InstallState();

/// The server's registry.
GlobalRecipeRegistry& GlobalRecipes();
/// Replaces the server's registry with an empty one (tests).
void ResetGlobalRecipes();

/// The recipes of one app plugin manager, by category; a new one replaces
/// an earlier one silently.
class AppRecipeRegistry {
 public:
  global::Error RegisterRecipe(types::PluginRecipe recipe);
  std::optional<types::PluginRecipe> GetRecipe(const std::string& category) const;
  bool HasRecipe(const std::string& category) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, types::PluginRecipe> recipes_;
};

/// The app's own recipe for the record's category, else the global one of
/// `app_id`, else "no recipe registered for plugin category '%s' (plugin ID: %s)".
global::Result<types::PluginRecipe> ChooseRecipe(const AppRecipeRegistry* own, const std::string& app_id,
                                                 const types::PluginInfo& record);

}  // namespace pluginmgr
