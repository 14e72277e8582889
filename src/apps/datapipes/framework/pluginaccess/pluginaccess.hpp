#pragma once
// How pipe nodes reach the app's plugin manager: one getter, set during the
// app's set-up, that loads a plugin instance by plugin ID. The node library
// cannot see the manager itself.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "pluginmgr/instance/safe_plugin.hpp"

namespace datapipes::pluginaccess {

using Instance = std::shared_ptr<pluginmgr::instance::PluginCaller>;
using Getter = std::function<global::Result<Instance>(const context::Context&, const std::string& plugin_id)>;

/// "plugin instance getter not initialized": a node asked for a plugin
/// before the app's set-up gave the getter.
extern const global::Error kErrNoGetter;

/// The getter of the running program. Thread-safe.
class Access {
 public:
  void Set(Getter g);
  global::Result<Instance> Get(const context::Context& c, const std::string& plugin_id) const;

 private:
  mutable std::mutex mu_;
  Getter getter_;
};

/// Stores the getter (the app's set-up).
void SetPluginInstanceGetter(Getter g);
/// Loads an instance through the stored getter; kErrNoGetter (logged) when
/// none was set.
global::Result<Instance> GetPluginInstance(const context::Context& c, const std::string& plugin_id);
global::Installed<Access> InstallAccess();

}  // namespace datapipes::pluginaccess
