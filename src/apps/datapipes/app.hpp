#pragma once
// The data pipes app as the registry sees it: identity, navigation, command
// palette, settings, and the set-up that wires the tables, the instance
// log store, the instance manager with its daily pruning and the routes.
//
// Routes (under /api/datapipes): "/config", "/types", "/nodes", the
// blueprint routes (get, save, create, delete, list, run) and the instance
// routes (list, create, start, stop, delete, logs, logs/mark, autoStart,
// selfDestruct, trigger), "/plugin/nodemeta" and the app's plugin routes. Every blueprint is looked up by its ID with the
// signed-in user; another user's instance answers as a missing one.

#include <atomic>
#include <memory>
#include <string>

#include "appcore/app.hpp"
#include "conf/config.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "web/ctx.hpp"

namespace datapipes {

class DataPipesApp : public apps::App {
 public:
  /// Keeps the node catalogue, the instance log store, the instance manager,
  /// the pending confirmations and the plugin access in the program's
  /// services.
  static void KeepState(services::Services& services);
  std::string ID() const override;
  std::string ApiPrefix() const override { return "datapipes"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return "brimel-data-pipes"; }
  /// Running pipes of the user go on.
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again (existing values stay).
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "Build data pipelines to do things when the markets move."; }
  std::string Icon() const override { return "datapipe"; }
  std::string Name() const override { return "Data Pipes"; }
  /// In order: settings store, data directory, tables, settings, the
  /// "logs" directory and the log store there (failures end the set-up),
  /// the plugin manager (its routes mounted) and the plugin nodes' loader,
  /// the manager with the stored retention and its daily pruning, the
  /// settings and shutdown subscriptions, the routes.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// The app's data directory (set by Setup).
  const std::string& DataDir() const { return data_dir_; }

 private:
  global::Error RegisterRoutes(web::RouteGroup& api);
  void ApplyRetention() const;

  void Config(web::Ctx& c);
  void Types(web::Ctx& c);
  void Nodes(web::Ctx& c);
  void GetBlueprint(web::Ctx& c);
  void SaveBlueprint(web::Ctx& c);
  void CreateBlueprint(web::Ctx& c);
  void DeleteBlueprint(web::Ctx& c);
  void ListBlueprints(web::Ctx& c);
  void RunBlueprint(web::Ctx& c);
  void ListInstances(web::Ctx& c);
  void CreateInstance(web::Ctx& c);
  void StartInstance(web::Ctx& c);
  void StopInstance(web::Ctx& c);
  void DeleteInstance(web::Ctx& c);
  void InstanceLogs(web::Ctx& c);
  void MarkInstanceLog(web::Ctx& c);
  void SetAutoStart(web::Ctx& c);
  void SetSelfDestruct(web::Ctx& c);
  void TriggerInstance(web::Ctx& c);
  void GetPluginNodeMeta(web::Ctx& c);

  std::atomic<conf::Config*> cfg_{nullptr};
  std::string data_dir_;
  std::shared_ptr<pluginmgr::AppPluginManager> pm_;
};

}  // namespace datapipes
