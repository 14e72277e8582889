#include "datasrc/commands/commands.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include "aiproviders/usermodels.hpp"
#include "codec/uuid.hpp"
#include "concurrency/worker_pool.hpp"
#include "datasrc/internal/log.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "global/slot.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace datasrc::commands {
namespace {

/// The body of a user-model save.
struct SaveUserModelBody {
  std::string Service;
  std::string Model;
  std::string DisplayName;
  bool SupportsReasoning = false;
  std::optional<std::int64_t> ContextWindow;
  std::optional<std::int64_t> MaxOutputTokens;
  std::vector<std::string> ReasoningLevels;
  std::string DefaultReasoningLevel;
  static void Describe(rec::Record<SaveUserModelBody>& r) {
    r.Name("datasrc.SaveUserModelBody");
    r.Field("Service", &SaveUserModelBody::Service).Json("service");
    r.Field("Model", &SaveUserModelBody::Model).Json("model");
    r.Field("DisplayName", &SaveUserModelBody::DisplayName).Json("displayName");
    r.Field("SupportsReasoning", &SaveUserModelBody::SupportsReasoning).Json("supportsReasoning");
    r.Field("ContextWindow", &SaveUserModelBody::ContextWindow).Json("contextWindow");
    r.Field("MaxOutputTokens", &SaveUserModelBody::MaxOutputTokens).Json("maxOutputTokens");
    r.Field("ReasoningLevels", &SaveUserModelBody::ReasoningLevels).Json("reasoningLevels");
    r.Field("DefaultReasoningLevel", &SaveUserModelBody::DefaultReasoningLevel).Json("defaultReasoningLevel");
  }
};

/// The payload of "datasrc-command-result", in its key order.
struct CommandResult {
  std::string RequestID;
  std::uint64_t ConnectionID = 0;
  std::string Command;
  Response Resp;
  static void Describe(rec::Record<CommandResult>& r) {
    r.Name("datasrc.CommandResult");
    r.Field("RequestID", &CommandResult::RequestID).Json("requestID");
    r.Field("ConnectionID", &CommandResult::ConnectionID).Json("connectionID");
    r.Field("Command", &CommandResult::Command).Json("command");
    r.Field("Resp", &CommandResult::Resp).Json("response");
  }
};

}  // namespace

// Started on the first dispatch, so that a server (or test) that never
// dispatches starts no threads; ending it waits for the commands in flight.
struct State {
  std::once_flag started;
  std::unique_ptr<concurrency::WorkerPool> pool;
};

global::Installed<State> InstallState() { return global::Install<State>(); }

concurrency::WorkerPool& DispatchPool() {
  State& s = global::SlotOf<State>().Get();
  std::call_once(s.started, [&s] { s.pool = std::make_unique<concurrency::WorkerPool>(kDispatchThreads, kDispatchQueue); });
  return *s.pool;
}

namespace {

// The checks both command routes share; the connection on success.
std::optional<Connection> Check(web::Ctx& c, Command& cmd, bool dispatch) {
  std::string_view raw = c.Param("connectionID");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid connection ID",
                      global::Errorf("invalid connection ID: %s", raw));
    return std::nullopt;
  }
  if (!global::ReadJSON(c, cmd)) return std::nullopt;
  if (dispatch && cmd.Name != "getModels") {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "This command cannot be dispatched asynchronously",
                      global::Errorf("command %q is not eligible for async dispatch", cmd.Name));
    return std::nullopt;
  }
  auto row = db::MainDB().First<Connection>("id = ?", {id});
  if (!row.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Connection not found", row.error());
    return std::nullopt;
  }
  const std::uint64_t user = session::GetUserID(c);
  if (row->UserID != user) {
    global::Error cause = dispatch ? global::Errorf("user %d attempted to dispatch command on connection %d owned by user %d",
                                                    user, id, row->UserID)
                                   : global::Errorf("user %d attempted to use connection %d owned by user %d", user, id,
                                                    row->UserID);
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "You don't have permission to use this connection", cause);
    return std::nullopt;
  }
  return std::move(*row);
}

// On the owner's behalf again: a dispatched command runs after the route's
// check, when the connection may have gone.
Response Run(const context::Context& ctx, std::uint64_t user, std::uint64_t id, const Command& cmd) {
  auto m = Manager();
  if (!m) return pluginmgr::types::FailureResponse("datasrc not initialized");
  return m->RequestFor(ctx, user, id, cmd);
}

// A models list as the built-in AI sources give it: {"models": [...]}.
bool IsModelsRecord(const Response& r) {
  return r.Result && r.Data.is_object() && r.Data.size() == 1 && r.Data.contains("models") && r.Data["models"].is_array();
}

void HandleCommand(web::Ctx& c) {
  Command cmd;
  auto conn = Check(c, cmd, false);
  if (!conn) return;
  Response r = Run(c.Context(), conn->UserID, conn->ID, cmd);
  if (cmd.Name == "getModels" && IsModelsRecord(r)) {
    aiproviders::catalog::GetModelsResponse list;
    if (!rec::FromJSONValue(r.Data, list)) {
      list.Models = aiproviders::EnrichGetModels(conn->UserID, conn->Service, std::move(list.Models));
      auto data = json::Parse(rec::ToJSON(list));
      if (data.ok()) r.Data = std::move(*data);
    }
  }
  if (!r.Result) c.Status(400);
  c.SendJSON(rec::ToJSON(r));
}

void HandleCommandDispatch(web::Ctx& c) {
  Command cmd;
  auto conn = Check(c, cmd, true);
  if (!conn) return;
  auto request_id = codec::NewUUIDv4();
  if (!request_id.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to dispatch command", request_id.error());
    return;
  }
  const std::uint64_t user = conn->UserID;
  const std::uint64_t id = conn->ID;
  bool queued = DispatchPool().Submit([cmd, user, id, rid = *request_id] {
    CommandResult out{.RequestID = rid, .ConnectionID = id, .Command = cmd.Name,
                      .Resp = Run(context::Background(), user, id, cmd)};
    (void)ws::UserMsg{.UserIDs = {user}, .Event = "datasrc-command-result", .RawData = json::Raw{rec::ToJSON(out)}}
        .Send();
  });
  if (!queued) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Too many dispatched commands, try again later",
                      global::Error::New("dispatch pool full"));
    return;
  }
  c.Status(202);
  c.SendJSON(global::Sprintf("{\"requestID\":%q}", *request_id));
}

void ListUserModels(web::Ctx& c) {
  auto rows = aiproviders::ListUserModels(session::GetUserID(c), std::string(c.Query("service")));
  if (!rows.ok()) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, rows.error(), "Failed to list user models."), c);
    return;
  }
  global::ReplyOK(c, *rows);
}

void SaveUserModel(web::Ctx& c) {
  SaveUserModelBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Service.empty() || body.Model.empty()) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput,
                                          global::Error::New("service and model are required"),
                                          "service and model are required"),
                      c);
    return;
  }
  auto levels = aiproviders::ParseReasoningLevels(body.ReasoningLevels);
  if (!levels.ok()) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, levels.error(), levels.error().Text()), c);
    return;
  }
  auto def = aiproviders::NormalizeDefaultLevel(body.DefaultReasoningLevel, *levels);
  if (!def.ok()) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, def.error(), def.error().Text()), c);
    return;
  }
  auto saved = aiproviders::UpsertUserModel(session::GetUserID(c), body.Service, body.Model, body.DisplayName,
                                            body.SupportsReasoning, aiproviders::PositiveOrNil(body.ContextWindow),
                                            aiproviders::PositiveOrNil(body.MaxOutputTokens), *levels, *def);
  if (!saved.ok()) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, saved.error(), "Failed to save user model."), c);
    return;
  }
  global::ReplyOK(c, *saved);
}

void DeleteUserModel(web::Ctx& c) {
  if (global::Error err = aiproviders::DeleteUserModel(session::GetUserID(c), std::string(c.Param("id")))) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, err, "Failed to delete user model."), c);
    return;
  }
  global::ReplyOK(c, json::Value{{"ok", true}});
}

}  // namespace

void RegisterRoutes(web::RouteGroup& g) {
  // "{connectionID}" and "{id}" are parsed by the handlers, which answer a
  // value they cannot use themselves.
  static constexpr web::Route<> kRoutes[] = {
      {"POST", "/connections/{connectionID}/command", &HandleCommand},
      {"POST", "/connections/{connectionID}/command/dispatch", &HandleCommandDispatch},
      {"GET", "/user-models", &ListUserModels},
      {"POST", "/user-models", &SaveUserModel},
      {"DELETE", "/user-models/{id}", &DeleteUserModel},
  };
  if (auto err = web::Mount(g, kRoutes)) Log().Fatalf("failed to mount the command routes: %v", err);
}

}  // namespace datasrc::commands
