#pragma once
// The vault app: zero-knowledge personal and shared vaults of client-
// encrypted entries and folders in the main database. The browser reaches
// it under `/api/vault`, paired clients with signed API-key requests under
// `/extapi/vault/v1`; both paths run the same handlers, which take the
// caller from the session or else from the API key.
//
// One instance for the run, constructed empty; `Setup` runs once on the
// start-up path. Handlers run concurrently on the server's workers and
// share no state of the app's own beyond the settings store.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app.hpp"
#include "conf/config.hpp"
#include "web/ctx.hpp"

namespace vault {

inline constexpr std::string_view kAppID = "brimel_vault";

/// The calling user: the session's user, else the owner of the API key that
/// the external gateway verified, else 0 (who owns and reaches nothing).
std::uint64_t ResolveUserID(web::Ctx& c);

class VaultApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "vault"; }
  /// One entry per vault the user owns or is an active member of, oldest
  /// first; empty when the read fails.
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, so that a user who signed up after the
  /// start has their rows.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "Zero-knowledge password and seed vault for crypto traders."; }
  std::string Icon() const override { return "vault"; }
  std::string Name() const override { return "Vault"; }
  /// Settings store, tables, settings, browser routes, external endpoints
  /// (whose refusal is the result).
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  // Vaults (vaults.cpp).
  void CreateVault(web::Ctx& c);
  void ListVaults(web::Ctx& c);
  void UpdateVault(web::Ctx& c);
  void DeleteVault(web::Ctx& c);
  // Entries and folders (entries.cpp).
  void CreateEntry(web::Ctx& c);
  void CreateEntriesBatch(web::Ctx& c);
  void ListEntries(web::Ctx& c);
  void UpdateEntry(web::Ctx& c);
  void UpdateEntriesBatch(web::Ctx& c);
  void DeleteEntry(web::Ctx& c);
  void PurgeEntry(web::Ctx& c);
  void RestoreEntry(web::Ctx& c);
  void TouchEntry(web::Ctx& c);
  void CreateFolder(web::Ctx& c);
  void ListFolders(web::Ctx& c);
  void UpdateFolder(web::Ctx& c);
  void DeleteFolder(web::Ctx& c);
  void PurgeFolder(web::Ctx& c);
  void RestoreFolder(web::Ctx& c);
  // Sync (sync.cpp).
  void SyncVault(web::Ctx& c);
  void VaultRevisionDate(web::Ctx& c);
  /// The answer of an endpoint whose handler is still to come: code 1000,
  /// logged.
  void NotServedYet(web::Ctx& c);

 private:
  void SetupSettings();
  global::Error RegisterRoutes(web::RouteGroup& api);
  global::Error RegisterExtAPI();

  std::atomic<conf::Config*> cfg_{nullptr};
};

}  // namespace vault
