#include "apps/whiteboard/whiteboard.hpp"

#include <algorithm>
#include <charconv>

#include "appcore/maker.hpp"
#include "apps/whiteboard/corert/corert.hpp"
#include "applog/applog.hpp"
#include "apps/whiteboard/internal/log.hpp"
#include "apps/whiteboard/settings.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "crypto/digest.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "services/services.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace whiteboard {

using internal::Log;

namespace {

struct NameBody {
  std::string Name;
  static void Describe(rec::Record<NameBody>& r) {
    r.Name("whiteboard.NameBody");
    r.Field("Name", &NameBody::Name).Json("name");
  }
};

struct SubmitBody {
  std::int64_t BaseRev = 0;
  std::string Label;
  std::string Origin;
  std::string Actor;
  std::string Checkpoint;
  std::vector<json::Value> Records;
  static void Describe(rec::Record<SubmitBody>& r) {
    r.Name("whiteboard.SubmitTx");
    r.Field("BaseRev", &SubmitBody::BaseRev).Json("baseRev");
    r.Field("Label", &SubmitBody::Label).Json("label");
    r.Field("Origin", &SubmitBody::Origin).Json("origin");
    r.Field("Actor", &SubmitBody::Actor).Json("actor");
    r.Field("Checkpoint", &SubmitBody::Checkpoint).Json("checkpoint");
    r.Field("Records", &SubmitBody::Records).Json("records");
  }
};

struct TagCreateBody {
  std::string Label;
  std::string Color;
  static void Describe(rec::Record<TagCreateBody>& r) {
    r.Name("whiteboard.TagCreate");
    r.Field("Label", &TagCreateBody::Label).Json("label");
    r.Field("Color", &TagCreateBody::Color).Json("color");
  }
};

struct TagUpdateBody {
  std::uint64_t ID = 0;
  std::optional<std::string> Label;
  std::optional<std::string> Color;
  static void Describe(rec::Record<TagUpdateBody>& r) {
    r.Name("whiteboard.TagUpdate");
    r.Field("ID", &TagUpdateBody::ID).Json("id");
    r.Field("Label", &TagUpdateBody::Label).Json("label");
    r.Field("Color", &TagUpdateBody::Color).Json("color");
  }
};

struct TagIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<TagIDBody>& r) {
    r.Name("whiteboard.TagID");
    r.Field("ID", &TagIDBody::ID).Json("id");
  }
};

struct LabelBody {
  std::string Label;
  static void Describe(rec::Record<LabelBody>& r) {
    r.Name("whiteboard.LabelBody");
    r.Field("Label", &LabelBody::Label).Json("label");
  }
};

std::string Room(const std::string& board_id) { return std::string(kRoomPrefix) + board_id; }

// The actor a browser batch is stored under: agent and restore actors are
// written only by the server's own writers, so a body naming one is stored
// under the user instead.
std::string BrowserActor(const std::string& sent) {
  if (sent.starts_with("agent:") || sent.starts_with("restore:")) return {};
  return sent;
}

}  // namespace

void NotifyBoardsUpdated(std::uint64_t user_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "whiteboard-boards-updated", .Data = {{"ids", ids}}}.Send();
}

void NotifyBoardContentChanged(std::uint64_t user_id, const std::string& board_id) {
  (void)ws::UserMsg{.UserIDs = {user_id},
                    .Event = "whiteboard-boards-updated",
                    .Data = {{"ids", {board_id}}, {"content", true}}}
      .Send();
}

bool WhiteboardApp::ConfirmEdits(std::uint64_t user_id) const {
  const conf::Config* cfg = cfg_.load();
  return cfg != nullptr && cfg->Get(user_id, kAIConfirmEdits);
}

std::string WhiteboardApp::Author() const { return std::string(apps::kBuiltInAuthor); }

std::optional<std::vector<apps::AppCmdPaletteEntry>> WhiteboardApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{
      {"show", "Show"}, {"new", "New board"}, {"import", "Import file\u2026"}, {"trash", "Open trash"}};
}

void WhiteboardApp::ChangedToEnabled(std::uint64_t) {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

global::Error WhiteboardApp::Setup(apps::SetupContext& s) {
  // 1. The settings store.
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  // 2. The store: the schema "whiteboard" on PostgreSQL, else whiteboard.db.
  auto store = db::OpenAppStore(kAppID, "whiteboard", "whiteboard.db");
  if (!store.ok()) return global::Errorf("failed to initialize whiteboard store: %w", store.error());
  db::RegisterCallbacks(*store, "whiteboard");
  // 3. The service on it.
  svc_ = Service(*store);
  svc_.SetVersionMaker(CheckpointMaker());
  svc_.SetAssetDir(files::AppDataDir(kAppID, {"assets"}));
  svc_.SetSessionEnder([this](std::uint64_t user_id, const Board& board, global::Time now) {
    return svc_.EndSession(user_id, board.ID, now);
  });
  // 4. The tables in their order; the assets' and the versions' tables
  // follow the boards' tags here.
  db::EnsureTable<Board>(&*store);
  db::EnsureTable<Element>(&*store);
  db::EnsureTable<Tag>(&*store);
  db::EnsureTable<BoardTag>(&*store);
  db::EnsureTable<Asset>(&*store);
  db::EnsureTable<CheckpointRow>(&*store);
  // 5. The settings.
  cfg.EnsureSettings(SettingDefinitions());
  // 6. The routes, and the gate of the boards' rooms: only a board's owner
  // joins its room. Unknown and foreign boards are refused alike.
  if (auto err = RegisterRoutes(s.api)) return err;
  ws::RegisterRoomGate(std::string(kRoomPrefix), [svc = svc_](std::uint64_t user_id, std::string_view board_id) {
    auto board = svc.FindBoard(svc.Store(), std::string(board_id));
    return board.ok() && Service::CanRead(&*board, user_id);
  });
  // 7. The housekeeping jobs.
  RegisterJobs();
  // 8. The agents' desk: the write gate's rate window and the run tracker,
  // with their timers on the app's clock.
  agents_ = std::make_unique<Agents>(
      svc_, *clock_, corert::Default(),
      AgentOptions{.allow_edits = [&cfg](std::uint64_t uid) { return cfg.Get(uid, kAIAllowEdits); },
                   .sinks = {.room = [](const std::string& board_id, const std::string& event,
                                        const json::Value& data) { ws::Broadcast(Room(board_id), event, data); },
                             .boards_updated =
                                 [](std::uint64_t uid, const std::string& board_id, bool content) {
                                   if (content) return NotifyBoardContentChanged(uid, board_id);
                                   NotifyBoardsUpdated(uid, {board_id});
                                 },
                             .app_log = [](const std::string& text) {
                               applog::SendText("Info", text, {"whiteboard", "ai"});
                             }}});
  ai_.store(agents_.get());
  // 9. The MCP tools, with the upload links' signing key drawn first.
  auto links = UploadLinks::Make(*clock_);
  if (!links.ok()) return links.error();
  uploads_ = std::move(*links);
  if (auto err = RegisterMCPTools()) return global::Errorf("register whiteboard MCP tools: %w", err);
  // 10. PUT /uploads/ingest on the public REST group: the link is the
  // credential, so no session is asked for.
  static constexpr web::Route<WhiteboardApp> kPublic[] = {
      {"PUT", "/uploads/ingest", &WhiteboardApp::IngestUploadHandler, {.max_body = kUploadBodyBytes}},
  };
  return web::Mount(s.pubrest, *this, kPublic);
}

global::Error WhiteboardApp::RegisterRoutes(web::RouteGroup& api) {
  // The app's route table in its order.
  static constexpr web::Route<WhiteboardApp> kRoutes[] = {
      {"POST", "/boards/list", &WhiteboardApp::ListBoardsHandler},
      {"POST", "/boards/create", &WhiteboardApp::CreateBoardHandler},
      {"GET", "/boards/{id}", &WhiteboardApp::GetBoardHandler},
      {"POST", "/boards/{id}/open", &WhiteboardApp::OpenBoardHandler},
      {"POST", "/boards/{id}/close", &WhiteboardApp::CloseBoardHandler},
      {"POST", "/boards/{id}/rename", &WhiteboardApp::RenameBoardHandler},
      {"GET", "/boards/{id}/meta", &WhiteboardApp::GetBoardMetaHandler},
      {"POST", "/boards/{id}/meta", &WhiteboardApp::UpdateBoardMetaHandler},
      {"POST", "/boards/{id}/duplicate", &WhiteboardApp::DuplicateBoardHandler},
      {"POST", "/boards/{id}/trash", &WhiteboardApp::TrashBoardHandler},
      {"POST", "/boards/{id}/restore", &WhiteboardApp::RestoreBoardHandler},
      {"POST", "/boards/{id}/purge", &WhiteboardApp::PurgeBoardHandler},
      {"POST", "/trash/empty", &WhiteboardApp::EmptyTrashHandler},
      {"POST", "/boards/{id}/thumbnail", &WhiteboardApp::SetThumbnailHandler, {.max_body = kUploadBodyBytes}},
      {"GET", "/boards/{id}/checkpoints", &WhiteboardApp::ListCheckpointsHandler},
      {"POST", "/boards/{id}/checkpoints", &WhiteboardApp::SaveVersionHandler},
      {"GET", "/checkpoints/{cid}", &WhiteboardApp::GetCheckpointHandler},
      {"POST", "/checkpoints/{cid}/restore", &WhiteboardApp::RestoreCheckpointHandler},
      {"POST", "/checkpoints/{cid}/rename", &WhiteboardApp::RenameCheckpointHandler},
      {"POST", "/checkpoints/{cid}/delete", &WhiteboardApp::DeleteCheckpointHandler},
      {"POST", "/checkpoints/{cid}/copy", &WhiteboardApp::CopyCheckpointHandler},
      {"HEAD", "/assets/{hash}", &WhiteboardApp::HeadAssetHandler},
      {"PUT", "/assets/{hash}", &WhiteboardApp::PutAssetHandler, {.max_body = kUploadBodyBytes}},
      {"GET", "/assets/{hash}", &WhiteboardApp::GetAssetHandler},
      {"POST", "/boards/{id}/changes", &WhiteboardApp::SubmitChangesHandler, {.max_body = kChangesBodyBytes}},
      {"GET", "/boards/{id}/changes", &WhiteboardApp::CatchUpHandler},
      {"GET", "/tags", &WhiteboardApp::ListTagsHandler},
      {"POST", "/tags/create", &WhiteboardApp::CreateTagHandler},
      {"POST", "/tags/update", &WhiteboardApp::UpdateTagHandler},
      {"POST", "/tags/delete", &WhiteboardApp::DeleteTagHandler},
  };
  return web::Mount(api, *this, kRoutes);
}

// ---- boards ----

void WhiteboardApp::ListBoardsHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  ListBoardsRequest body;
  if (!global::ReadJSON(c, body)) return;
  const int days = ClampRetentionDays(cfg_.load() != nullptr ? cfg_.load()->Get(uid, kTrashRetentionDays)
                                                             : kTrashRetentionDays.fallback);
  auto r = svc_.For(c.Context()).ListBoards(uid, body, days);
  if (!r.ok()) return ReplyServiceError(c, r.error());
  global::ReplyOK(c, *r);
}

void WhiteboardApp::CreateBoardHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  NameBody body;
  if (!global::ReadJSON(c, body)) return;
  const bool grid = cfg_.load() != nullptr && cfg_.load()->Get(uid, kGridOnNewBoards);
  auto board = svc_.For(c.Context()).CreateBoard(uid, {.Name = body.Name, .GridEnabled = grid});
  if (!board.ok()) return ReplyServiceError(c, board.error());
  NotifyBoardsUpdated(uid, {board->ID});
  global::ReplyOK(c, *board);
}

void WhiteboardApp::GetBoardHandler(web::Ctx& c) {
  auto r = svc_.For(c.Context()).LoadBoard(externalapi::CallerUserID(c), std::string(c.Param("id")));
  if (!r.ok()) return ReplyServiceError(c, r.error());
  global::ReplyOK(c, *r);
}

void WhiteboardApp::OpenBoardHandler(web::Ctx& c) {
  if (auto err = svc_.For(c.Context()).OpenBoard(externalapi::CallerUserID(c), std::string(c.Param("id")))) {
    return ReplyServiceError(c, err);
  }
  global::ReplyOK(c);
}

void WhiteboardApp::CloseBoardHandler(web::Ctx& c) {
  const std::string id(c.Param("id"));
  auto made = svc_.For(c.Context()).CloseBoard(externalapi::CallerUserID(c), id);
  if (!made.ok()) return ReplyServiceError(c, made.error());
  if (*made) NotifyCheckpoints(id);
  global::ReplyOK(c);
}

void WhiteboardApp::RenameBoardHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  NameBody body;
  if (!global::ReadJSON(c, body)) return;
  auto board = svc_.For(c.Context()).RenameBoard(uid, std::string(c.Param("id")), body.Name);
  if (!board.ok()) return ReplyServiceError(c, board.error());
  NotifyBoardsUpdated(uid, {board->ID});
  global::ReplyOK(c, *board);
}

void WhiteboardApp::GetBoardMetaHandler(web::Ctx& c) {
  auto meta = svc_.For(c.Context()).GetBoardMeta(externalapi::CallerUserID(c), std::string(c.Param("id")));
  if (!meta.ok()) return ReplyServiceError(c, meta.error());
  global::ReplyOK(c, *meta);
}

void WhiteboardApp::UpdateBoardMetaHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  BoardMetaUpdate body;
  if (!global::ReadJSON(c, body)) return;
  auto meta = svc_.For(c.Context()).UpdateBoardMeta(uid, std::string(c.Param("id")), body);
  if (!meta.ok()) return ReplyServiceError(c, meta.error());
  NotifyBoardsUpdated(uid, {meta->Board.ID});
  global::ReplyOK(c, *meta);
}

void WhiteboardApp::DuplicateBoardHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto board = svc_.For(c.Context()).DuplicateBoard(uid, std::string(c.Param("id")));
  if (!board.ok()) return ReplyServiceError(c, board.error());
  NotifyBoardsUpdated(uid, {board->ID});
  global::ReplyOK(c, *board);
}

// ---- changes ----

void WhiteboardApp::SubmitChangesHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string id(c.Param("id"));
  SubmitBody body;
  if (!global::ReadJSON(c, body)) return;
  SubmitTx tx{.BaseRev = body.BaseRev,
              .Label = body.Label,
              .Origin = body.Origin,
              .Actor = BrowserActor(body.Actor),
              .Checkpoint = body.Checkpoint};
  tx.Records.reserve(body.Records.size());
  for (std::size_t i = 0; i < body.Records.size(); ++i) {
    json::Value& r = body.Records[i];
    if (!r.is_null() && !r.is_object()) {
      const std::string why = global::Sprintf("record %d: cannot decode %s into an element record", i, r.type_name());
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, why);
    }
    tx.Records.push_back(std::move(r));
  }
  auto result = svc_.For(c.Context()).SubmitChanges(uid, id, tx);
  if (!result.ok()) return ReplyServiceError(c, result.error());
  EmitChanges(c, uid, id, body.Origin, body.Label, *result);
  if (!body.Checkpoint.empty()) NotifyCheckpoints(id);
  global::ReplyOK(c, *result);
}

void WhiteboardApp::EmitChanges(web::Ctx& c, std::uint64_t user_id, const std::string& board_id,
                                const std::string& origin, const std::string& label, const SubmitResult& result) {
  if (result.Accepted.empty()) return;
  json::Value records = json::Value::array();
  for (const json::Raw& r : result.Records) {
    auto v = json::Parse(r.text);
    records.push_back(v.ok() ? std::move(*v) : json::Value());
  }
  json::Value data = {{"boardId", board_id}, {"rev", result.Rev},     {"actor", result.Actor},
                      {"origin", origin},    {"label", label},        {"records", std::move(records)}};
  ws::BroadcastToRoomExcept(Room(board_id), "whiteboard-changes", data, c.Header("X-EF-WS-ConnID"));
  NotifyBoardContentChanged(user_id, board_id);
}

void WhiteboardApp::CatchUpHandler(web::Ctx& c) {
  std::int64_t since = 0;
  const std::string_view q = c.Query("since");
  if (auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), since); ec != std::errc() || p != q.data() + q.size()) {
    since = 0;
  }
  auto r = svc_.For(c.Context()).CatchUp(externalapi::CallerUserID(c), std::string(c.Param("id")), since);
  if (!r.ok()) return ReplyServiceError(c, r.error());
  global::ReplyOK(c, *r);
}

// ---- versions ----

void WhiteboardApp::NotifyCheckpoints(const std::string& board_id) {
  ws::Broadcast(Room(board_id), "whiteboard-checkpoints-updated", {{"boardId", board_id}});
}

void WhiteboardApp::ListCheckpointsHandler(web::Ctx& c) {
  int limit = 200;
  const std::string_view q = c.Query("limit");
  if (auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), limit); ec != std::errc() || p != q.data() + q.size()) {
    limit = 200;
  }
  auto list = svc_.For(c.Context()).ListCheckpoints(externalapi::CallerUserID(c), std::string(c.Param("id")),
                                                    std::string(c.Query("filter")), limit);
  if (!list.ok()) return ReplyServiceError(c, list.error());
  global::ReplyOK(c, *list);
}

void WhiteboardApp::SaveVersionHandler(web::Ctx& c) {
  LabelBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string id(c.Param("id"));
  auto made = svc_.For(c.Context()).SaveNamedVersion(externalapi::CallerUserID(c), id, body.Label);
  if (!made.ok()) return ReplyServiceError(c, made.error());
  NotifyCheckpoints(id);
  global::ReplyOK(c, *made);
}

void WhiteboardApp::GetCheckpointHandler(web::Ctx& c) {
  auto preview = svc_.For(c.Context()).GetCheckpoint(externalapi::CallerUserID(c), std::string(c.Param("cid")));
  if (!preview.ok()) return ReplyServiceError(c, preview.error());
  global::ReplyOK(c, *preview);
}

void WhiteboardApp::RenameCheckpointHandler(web::Ctx& c) {
  LabelBody body;
  if (!global::ReadJSON(c, body)) return;
  auto renamed = svc_.For(c.Context()).RenameCheckpoint(externalapi::CallerUserID(c), std::string(c.Param("cid")), body.Label);
  if (!renamed.ok()) return ReplyServiceError(c, renamed.error());
  NotifyCheckpoints(renamed->BoardID);
  global::ReplyOK(c, *renamed);
}

void WhiteboardApp::DeleteCheckpointHandler(web::Ctx& c) {
  auto board_id = svc_.For(c.Context()).DeleteCheckpoint(externalapi::CallerUserID(c), std::string(c.Param("cid")));
  if (!board_id.ok()) return ReplyServiceError(c, board_id.error());
  NotifyCheckpoints(*board_id);
  global::ReplyOK(c, json::Value::object());
}

void WhiteboardApp::RestoreCheckpointHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto r = svc_.For(c.Context()).RestoreCheckpoint(uid, std::string(c.Param("cid")));
  if (!r.ok()) return ReplyServiceError(c, r.error());
  const std::string& board_id = r->Version.BoardID;
  EmitChanges(c, uid, board_id, "restore", r->Label, r->Submit);
  NotifyCheckpoints(board_id);
  global::ReplyOK(c, json::Value{{"rev", r->Submit.Rev}});
}

void WhiteboardApp::CopyCheckpointHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto board = svc_.For(c.Context()).CopyCheckpointToBoard(uid, std::string(c.Param("cid")));
  if (!board.ok()) return ReplyServiceError(c, board.error());
  NotifyBoardsUpdated(uid, {board->ID});
  global::ReplyOK(c, *board);
}

// ---- trash ----

void WhiteboardApp::TrashBoardHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string id(c.Param("id"));
  if (auto err = svc_.For(c.Context()).TrashBoard(uid, id, global::Sprintf("user:%d", uid))) {
    return ReplyServiceError(c, err);
  }
  NotifyBoardsUpdated(uid, {id});
  global::ReplyOK(c, json::Value::object());
}

void WhiteboardApp::RestoreBoardHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto board = svc_.For(c.Context()).RestoreBoard(uid, std::string(c.Param("id")));
  if (!board.ok()) return ReplyServiceError(c, board.error());
  NotifyBoardsUpdated(uid, {board->ID});
  global::ReplyOK(c, *board);
}

void WhiteboardApp::PurgeBoardHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string id(c.Param("id"));
  if (auto err = svc_.For(c.Context()).PurgeBoard(uid, id)) return ReplyServiceError(c, err);
  NotifyBoardsUpdated(uid, {id});
  global::ReplyOK(c, json::Value::object());
}

void WhiteboardApp::EmptyTrashHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto ids = svc_.For(c.Context()).EmptyTrash(uid);
  if (!ids.ok()) return ReplyServiceError(c, ids.error());
  NotifyBoardsUpdated(uid, *ids);
  global::ReplyOK(c, json::Value{{"purged", ids->size()}});
}

// ---- assets ----

void WhiteboardApp::HeadAssetHandler(web::Ctx& c) {
  auto found = svc_.For(c.Context()).AssetFile(externalapi::CallerUserID(c), std::string(c.Param("hash")));
  c.Status(found.ok() ? 200 : 404);
}

std::size_t WhiteboardApp::MaxUploadBytes() const {
  std::int64_t mb = kImagesMaxUploadMB.fallback;
  if (conf::Config* cfg = cfg_.load()) mb = std::clamp<std::int64_t>(cfg->Get(0, kImagesMaxUploadMB), 1, 100);
  return static_cast<std::size_t>(mb) << 20;
}

void WhiteboardApp::IngestUploadHandler(web::Ctx& c) {
  auto fail = [&c](int status, const std::string& why) {
    c.Status(status).SendJSON(json::Dump(json::Value{{"error", why}}));
  };
  auto spent = uploads_->Spend(c.Query("u"));
  if (!spent.ok()) {
    if (spent.error().Is(kNoToken)) return fail(401, "missing upload token");
    if (spent.error().Is(kUsedToken)) return fail(401, "token already used");
    return fail(401, "invalid or expired token");
  }
  // From here the link is spent. The key must still be enabled and owned by
  // the user it was issued to.
  auto key = externalapi::GetManager() != nullptr ? externalapi::GetManager()->Keys().GetAPIKeyByID(spent->key_id)
                                                  : global::Result<externalapi::APIKey>(global::Error::New("no keys"));
  if (!key.ok() || !key->Enabled || key->UserID != spent->owner) {
    return fail(401, "the issuing API key is no longer valid");
  }
  const std::size_t limit = MaxUploadBytes();
  const std::string_view body = c.Body();
  if (body.size() > limit) return fail(413, global::Sprintf("upload exceeds max size of %d bytes", limit));
  const std::string hash = crypto::Sha256Hex(body);
  auto a = svc_.For(c.Context()).PutAsset(spent->owner, hash, ExtMime(spent->ext), body, limit);
  if (!a.ok()) return fail(400, ReplyFor(a.error()).message);
  c.SendJSON(json::Dump(json::Value{{"result", true}, {"assetId", hash}, {"size", body.size()}}));
}

void WhiteboardApp::PutAssetHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto a = svc_.For(c.Context()).PutAsset(uid, std::string(c.Param("hash")), c.Header("Content-Type"), c.Body(),
                                          MaxUploadBytes());
  if (!a.ok()) return ReplyServiceError(c, a.error());
  global::ReplyOK(c, json::Value{{"hash", a->Hash},
                                 {"mimeType", a->MimeType},
                                 {"bytes", a->Bytes},
                                 {"width", a->Width},
                                 {"height", a->Height}});
}

void WhiteboardApp::GetAssetHandler(web::Ctx& c) {
  auto found = svc_.For(c.Context()).AssetFile(externalapi::CallerUserID(c), std::string(c.Param("hash")));
  if (!found.ok()) {
    if (!found.error().Is(kAssetNotFound)) Log().Errorf("serve asset: %v", found.error());
    c.Status(404);
    return;
  }
  const Asset& a = found->first;
  c.Set("Content-Type", a.MimeType);
  c.Set("Cache-Control", "private, max-age=31536000, immutable");
  c.Set("X-Content-Type-Options", "nosniff");
  if (a.MimeType == "image/svg+xml") c.Set("Content-Security-Policy", "sandbox");
  if (auto err = c.SendFile(found->second)) {
    if (c.StatusCode() < 400) c.StopWithStatus(404);
  }
}

void WhiteboardApp::SetThumbnailHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  std::int64_t rev = 0;
  const std::string_view q = c.Query("rev");
  if (auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), rev); ec != std::errc() || p != q.data() + q.size()) {
    rev = 0;
  }
  auto r = svc_.For(c.Context()).SetBoardThumbnail(uid, std::string(c.Param("id")), c.Header("Content-Type"),
                                                   c.Body(), rev);
  if (!r.ok()) return ReplyServiceError(c, r.error());
  const Board& b = r->first;
  if (r->second) {
    (void)ws::UserMsg{.UserIDs = {uid},
                      .Event = "whiteboard-boards-updated",
                      .Data = {{"ids", {b.ID}}, {"thumbnail", {{"asset", b.ThumbnailAsset}, {"rev", b.ThumbnailRev}}}}}
        .Send();
  }
  global::ReplyOK(c, b);
}

// ---- tags ----

void WhiteboardApp::ListTagsHandler(web::Ctx& c) {
  auto tags = svc_.For(c.Context()).ListTags(externalapi::CallerUserID(c));
  if (!tags.ok()) return ReplyServiceError(c, tags.error());
  global::ReplyOK(c, *tags);
}

void WhiteboardApp::CreateTagHandler(web::Ctx& c) {
  TagCreateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto tag = svc_.For(c.Context()).CreateTag(externalapi::CallerUserID(c), body.Label, body.Color);
  if (!tag.ok()) return ReplyServiceError(c, tag.error());
  global::ReplyOK(c, *tag);
}

void WhiteboardApp::UpdateTagHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  TagUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto updated = svc_.For(c.Context()).UpdateTag(uid, body.ID, {.Label = body.Label, .Color = body.Color});
  if (!updated.ok()) return ReplyServiceError(c, updated.error());
  NotifyBoardsUpdated(uid, updated->board_ids);
  global::ReplyOK(c, updated->tag);
}

void WhiteboardApp::DeleteTagHandler(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  TagIDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto ids = svc_.For(c.Context()).DeleteTag(uid, body.ID);
  if (!ids.ok()) return ReplyServiceError(c, ids.error());
  NotifyBoardsUpdated(uid, *ids);
  global::ReplyOK(c, json::Value::object());
}

void WhiteboardApp::KeepState(services::Services& services) { services.Keep(corert::InstallPool()); }

}  // namespace whiteboard
