#pragma once
// The whiteboard app: users' infinite-canvas boards of drawing elements in
// the app's own store ("whiteboard.db" in the app's data directory, or the
// schema "whiteboard" of the main PostgreSQL server). Every edit arrives as a
// batch of whole element records on POST /boards/{id}/changes and goes
// through the one change path of `Service`; the board's other open editors
// hear of it in the room "whiteboard:<board ID>", which admits only the
// board's owner.
//
// `Setup` runs once on the start-up path; the store and the service stay
// until the process ends and are shared by every handler without a lock of
// the app's own.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/app.hpp"
#include "clk/clock.hpp"
#include "conf/key.hpp"
#include "apps/whiteboard/agent.hpp"
#include "apps/whiteboard/service.hpp"
#include "apps/whiteboard/uploads.hpp"
#include "conf/config.hpp"
#include "externalapi/caller.hpp"
#include "db/db.hpp"

namespace scheduler {
class Scheduler;
}

namespace whiteboard {

inline constexpr std::string_view kAppID = "brimel_whiteboard";
/// Rooms of boards are this prefix followed by the board ID.
inline constexpr std::string_view kRoomPrefix = "whiteboard:";
/// The cap of a change batch's body: a board import of 25 MiB fits.
inline constexpr std::size_t kChangesBodyBytes = 32u * 1024 * 1024;

/// The housekeeping tasks' IDs.
inline constexpr std::string_view kSessionTaskID = "whiteboard-session-checkpoints";
inline constexpr std::string_view kTrashTaskID = "whiteboard-trash-purge";
inline constexpr std::string_view kTombstoneTaskID = "whiteboard-tombstone-purge";
inline constexpr std::string_view kRetentionTaskID = "whiteboard-checkpoint-retention";
inline constexpr std::string_view kAssetTaskID = "whiteboard-asset-gc";

/// Pushes "whiteboard-boards-updated" {"ids"} to the user's browsers;
/// nothing for an empty list.
void NotifyBoardsUpdated(std::uint64_t user_id, const std::vector<std::string>& ids);
/// The same with {"ids": [board], "content": true}.
void NotifyBoardContentChanged(std::uint64_t user_id, const std::string& board_id);

class WhiteboardApp : public apps::App {
 public:
  /// Keeps the pool of script runtimes in the program's services; its
  /// runtimes are disposed when it ends, while V8 is still up.
  static void KeepState(services::Services& services);
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "whiteboard"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, so that a user who signed up after the
  /// start has their rows.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "Sketch, diagram and plan on an infinite canvas."; }
  std::string Icon() const override { return "draw"; }
  std::string Name() const override { return "Whiteboard"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// The board service; its store is null before Setup.
  const Service& Boards() const { return svc_; }
  /// The clock the housekeeping jobs and the agents' runs take their time
  /// from; before Setup.
  void SetClock(const clk::Clock& clock) { clock_ = &clock; }
  /// The AI agents' gate, runs and board operations; null before Setup.
  Agents* AI() const { return ai_.load(); }
  /// The user's "ai.confirmEdits" (off before Setup).
  bool ConfirmEdits(std::uint64_t user_id) const;

 private:
  global::Error RegisterRoutes(web::RouteGroup& api);

  void ListBoardsHandler(web::Ctx& c);
  void CreateBoardHandler(web::Ctx& c);
  void GetBoardHandler(web::Ctx& c);
  void OpenBoardHandler(web::Ctx& c);
  void CloseBoardHandler(web::Ctx& c);
  void RenameBoardHandler(web::Ctx& c);
  void GetBoardMetaHandler(web::Ctx& c);
  void UpdateBoardMetaHandler(web::Ctx& c);
  void DuplicateBoardHandler(web::Ctx& c);
  void SubmitChangesHandler(web::Ctx& c);
  void CatchUpHandler(web::Ctx& c);
  void ListCheckpointsHandler(web::Ctx& c);
  void SaveVersionHandler(web::Ctx& c);
  void GetCheckpointHandler(web::Ctx& c);
  void RenameCheckpointHandler(web::Ctx& c);
  void DeleteCheckpointHandler(web::Ctx& c);
  void RestoreCheckpointHandler(web::Ctx& c);
  void CopyCheckpointHandler(web::Ctx& c);
  void TrashBoardHandler(web::Ctx& c);
  void RestoreBoardHandler(web::Ctx& c);
  void PurgeBoardHandler(web::Ctx& c);
  void EmptyTrashHandler(web::Ctx& c);
  void HeadAssetHandler(web::Ctx& c);
  void PutAssetHandler(web::Ctx& c);
  void GetAssetHandler(web::Ctx& c);
  void SetThumbnailHandler(web::Ctx& c);
  void ListTagsHandler(web::Ctx& c);
  void CreateTagHandler(web::Ctx& c);
  void UpdateTagHandler(web::Ctx& c);
  void DeleteTagHandler(web::Ctx& c);
  /// PUT /pubrest/whiteboard/uploads/ingest?u=<token>: an MCP client's
  /// image through a link of whiteboard_request_upload_url.
  void IngestUploadHandler(web::Ctx& c);

  /// The sixteen MCP tools (mcp_tools.cpp).
  global::Error RegisterMCPTools();
  /// The global "images.maxUploadMB" in bytes.
  std::size_t MaxUploadBytes() const;

  /// Tells the board's other editors and the owner's library of an
  /// accepted batch.
  void EmitChanges(web::Ctx& c, std::uint64_t user_id, const std::string& board_id, const std::string& origin,
                   const std::string& label, const SubmitResult& result);

  // ---- housekeeping (jobs.cpp) ----
  void RegisterJobs();
  void ScheduleJob(scheduler::Scheduler& s, const std::string& id, const std::string& name,
                   const std::string& pattern, std::function<void()> work);
  static void ReportJobError(const std::string& task_name, const global::Error& err);
  /// Now on the app's clock, in local time.
  global::Time JobTime() const;
  std::int64_t RetentionDays(std::uint64_t user_id, const conf::IntKey& key) const;

  /// Broadcasts "whiteboard-checkpoints-updated" to the board's room.
  static void NotifyCheckpoints(const std::string& board_id);

  std::atomic<conf::Config*> cfg_{nullptr};
  Service svc_;
  const clk::Clock* clock_ = &clk::Default();
  std::unique_ptr<Agents> agents_;
  std::atomic<Agents*> ai_{nullptr};  // agents_ once Setup made it
  std::unique_ptr<UploadLinks> uploads_;
};

}  // namespace whiteboard
