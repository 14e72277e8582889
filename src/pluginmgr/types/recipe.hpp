#pragma once
// Recipes: how the plugins of one category of one app are instantiated
// (which host functions they get and how their compiled module is keyed),
// and the context a caller passes when it asks for an instance.
//
//   auto ctx = NewRecipeContext("import").WithDependency("userID", std::uint64_t{7});
//   auto uid = ctx.GetDependencyAs<std::uint64_t>("userID");   // (7, true)
//
// Copies of a context share its two maps: a value stored through a copy is
// seen by the context it was made from. One context serves one acquisition
// on one thread; the maps are not locked.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "global/error.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "wasm/plugin/plugin.hpp"

namespace pluginmgr::types {

class RecipeContext {
 public:
  using Map = std::map<std::string, std::any>;

  bool IsMetaCall = false;
  bool IsSandboxCall = false;
  std::string Purpose;
  std::shared_ptr<Map> ExtraData;
  std::shared_ptr<Map> Dependencies;

  RecipeContext WithMetaCall(bool on) const;
  RecipeContext WithSandboxCall(bool on) const;
  RecipeContext WithData(const std::string& key, std::any value) const;
  RecipeContext WithDependency(const std::string& key, std::any value) const;
  std::pair<std::any, bool> GetData(const std::string& key) const;
  std::pair<std::any, bool> GetDependency(const std::string& key) const;

  /// The dependency when it is present and holds exactly a T; otherwise
  /// (T{}, false). A uint64 ID stored as an int is not a uint64.
  template <class T>
  std::pair<T, bool> GetDependencyAs(const std::string& key) const {
    auto [v, found] = GetDependency(key);
    if (!found) return {T{}, false};
    if (const T* p = std::any_cast<T>(&v)) return {*p, true};
    return {T{}, false};
  }
};

/// Both flags false, `purpose`, two new empty maps.
RecipeContext NewRecipeContext(std::string purpose);

using HostFunction = wasm::plugin::UserFunction;
using HostFuncFactory =
    std::function<global::Result<std::vector<HostFunction>>(const RecipeContext&, const PluginInfo&)>;
using CacheKeyGenerator = std::function<std::string(const RecipeContext&, const PluginInfo&)>;

/// The default cache key format: category, record ID, purpose.
inline constexpr const char* kDefaultCacheKeyTemplate = "%s_%d_%s";

struct PluginRecipe {
  std::string AppID;
  std::string Category;
  std::string Description;
  ::pluginmgr::types::HostFuncFactory HostFuncFactory;
  /// Three slots: category (%s), record ID (%d), purpose (%s).
  std::string CacheKeyTemplate;
  /// When set, decides the key alone.
  CacheKeyGenerator CacheKeyFunc;
  std::vector<std::string> Dependencies;

  /// "<app ID>:<category>".
  std::string Key() const;
  /// CacheKeyFunc when set, else the template (the default one when empty)
  /// filled with the record's category and ID and the context's purpose.
  std::string CacheKey(const RecipeContext& ctx, const PluginInfo& record) const;
};

/// Checks shared by both registries: "recipe category cannot be empty",
/// "recipe host function factory cannot be nil"; fills an empty template.
global::Error PrepareRecipe(PluginRecipe& r);

}  // namespace pluginmgr::types
