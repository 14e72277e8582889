#pragma once
// The journal app: a user's exchange fills turned into positions, with
// tags, execution variables and hand-entered trades, kept in the app's own
// store ("journal.db" in the app's data directory, or the schema "journal"
// of the main PostgreSQL server).
//
// `Setup` runs once on the start-up path; the store stays open until the
// process ends and is shared by every handler without a lock of the app's
// own. Every handler scopes its reads and writes by the session's user.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/app.hpp"
#include "apps/journal/store.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"

namespace journal {

/// The eleven mistake tags a user starts with: name and colour.
struct SeedTag {
  const char* name;
  const char* color;
};
const std::vector<SeedTag>& MistakeTags();
/// Inserts the mistake tags for `user_id` unless the user has a tag of the
/// category "mistake" already; a failure is logged.
void SeedMistakeTags(const db::DB& h, std::uint64_t user_id);
/// Inserts the nine default execution variables for `user_id` unless the
/// user has any definition (archived ones count).
global::Error SeedExecutionVariables(const db::DB& h, std::uint64_t user_id);
/// Removes the user's journal rows (sync accounts, order events and candle
/// coverage stay), the image files of the user's screenshots that lie
/// beneath `screenshot_dir`, and the user's statistics scripts in the main
/// database, stopping at the first failure.
global::Error PurgeAllData(const db::DB& h, std::uint64_t user_id, const std::string& screenshot_dir);

class JournalApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "journal"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return "brimel-journal"; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, then seeds the user's mistake tags and
  /// execution variables.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override {
    return "Review-first trading journal — turn your fills into insight, discipline, and a measurable edge.";
  }
  std::string Icon() const override { return "notebook"; }
  std::string Name() const override { return "Journal"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  /// The app's store; null before Setup.
  db::DB Store() const { return store_; }
  /// Where screenshots are kept; empty before Setup.
  const std::string& ScreenshotDir() const { return screenshot_dir_; }

 private:
  void RegisterRoutes(web::RouteGroup& api);

  // Handlers (manual.cpp, tags.cpp, execvars.cpp).
  void CreateManualPosition(web::Ctx& c);
  void ListTags(web::Ctx& c);
  void CreateTag(web::Ctx& c);
  void UpdateTag(web::Ctx& c);
  void DeleteTag(web::Ctx& c);
  void ListExecutionVariables(web::Ctx& c);
  void CreateExecutionVariable(web::Ctx& c);
  void UpdateExecutionVariable(web::Ctx& c);
  void DeleteExecutionVariable(web::Ctx& c);

  std::atomic<conf::Config*> cfg_{nullptr};
  db::DB store_;
  std::string screenshot_dir_;
};

}  // namespace journal
