#include "pluginmgr/types/recipe.hpp"

#include "global/format.hpp"

namespace pluginmgr::types {

RecipeContext NewRecipeContext(std::string purpose) {
  RecipeContext c;
  c.Purpose = std::move(purpose);
  c.ExtraData = std::make_shared<RecipeContext::Map>();
  c.Dependencies = std::make_shared<RecipeContext::Map>();
  return c;
}

RecipeContext RecipeContext::WithMetaCall(bool on) const {
  RecipeContext c = *this;
  c.IsMetaCall = on;
  return c;
}

RecipeContext RecipeContext::WithSandboxCall(bool on) const {
  RecipeContext c = *this;
  c.IsSandboxCall = on;
  return c;
}

RecipeContext RecipeContext::WithData(const std::string& key, std::any value) const {
  if (ExtraData) (*ExtraData)[key] = std::move(value);
  return *this;
}

RecipeContext RecipeContext::WithDependency(const std::string& key, std::any value) const {
  if (Dependencies) (*Dependencies)[key] = std::move(value);
  return *this;
}

namespace {
std::pair<std::any, bool> Lookup(const std::shared_ptr<RecipeContext::Map>& m, const std::string& key) {
  if (!m) return {std::any{}, false};
  auto it = m->find(key);
  if (it == m->end()) return {std::any{}, false};
  return {it->second, true};
}
}  // namespace

std::pair<std::any, bool> RecipeContext::GetData(const std::string& key) const { return Lookup(ExtraData, key); }
std::pair<std::any, bool> RecipeContext::GetDependency(const std::string& key) const {
  return Lookup(Dependencies, key);
}

std::string PluginRecipe::Key() const { return global::Sprintf("%s:%s", AppID, Category); }

std::string PluginRecipe::CacheKey(const RecipeContext& ctx, const PluginInfo& record) const {
  if (CacheKeyFunc) return CacheKeyFunc(ctx, record);
  const std::string& tmpl = CacheKeyTemplate.empty() ? std::string(kDefaultCacheKeyTemplate) : CacheKeyTemplate;
  return global::Sprintf(tmpl, record.Category, record.ID, ctx.Purpose);
}

global::Error PrepareRecipe(PluginRecipe& r) {
  if (r.Category.empty()) return global::Error::New("recipe category cannot be empty");
  if (!r.HostFuncFactory) return global::Error::New("recipe host function factory cannot be nil");
  if (r.CacheKeyTemplate.empty()) r.CacheKeyTemplate = kDefaultCacheKeyTemplate;
  return {};
}

}  // namespace pluginmgr::types
