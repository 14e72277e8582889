#include "apps/datapipes/framework/pluginaccess/pluginaccess.hpp"

#include "apps/datapipes/internal/log.hpp"

namespace datapipes::pluginaccess {

const global::Error kErrNoGetter = global::Error::New("plugin instance getter not initialized");

namespace {

// A fault of the set-up: the pipe fails instead of the server.
global::Error NoGetter() {
  Log().Errorf("plugin instance getter not initialized - call SetPluginInstanceGetter during app setup");
  return kErrNoGetter;
}

}  // namespace

void Access::Set(Getter g) {
  std::lock_guard lock(mu_);
  getter_ = std::move(g);
}

global::Result<Instance> Access::Get(const context::Context& c, const std::string& plugin_id) const {
  Getter g;
  {
    std::lock_guard lock(mu_);
    g = getter_;
  }
  if (!g) return NoGetter();
  return g(c, plugin_id);
}

void SetPluginInstanceGetter(Getter g) { global::SlotOf<Access>().Get().Set(std::move(g)); }

global::Result<Instance> GetPluginInstance(const context::Context& c, const std::string& plugin_id) {
  Access* a = global::SlotOf<Access>().Installed();
  if (a == nullptr) return NoGetter();
  return a->Get(c, plugin_id);
}

global::Installed<Access> InstallAccess() { return global::Install<Access>(); }

}  // namespace datapipes::pluginaccess
