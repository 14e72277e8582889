// The AI-chat conversation routes over chat sessions.

#include "apps/agents/aichat_compat.hpp"

#include <algorithm>
#include <charconv>

#include "agentcore/confirm.hpp"
#include "agentcore/events.hpp"
#include "aichat/compat.hpp"
#include "aichat/confirm.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/aichat_migrate.hpp"
#include "apps/agents/chat_projection.hpp"
#include "apps/agents/chat_session.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr web::RouteOptions kBody = {.max_body = 1 << 20};

constexpr web::Route<ChatRoutes> kRoutes[] = {
    {"GET", "/conversations", &ChatRoutes::List},
    {"POST", "/conversations", &ChatRoutes::Create, kBody},
    {"PATCH", "/conversations/{id:string}", &ChatRoutes::Rename, kBody},
    {"POST", "/conversations/{id:string}/rename", &ChatRoutes::Rename, kBody},
    {"POST", "/conversations/{id:string}/delete", &ChatRoutes::Delete},
    {"POST", "/conversations/{id:string}/favorite", &ChatRoutes::ToggleFavorite},
    {"POST", "/conversations/{id:string}/provider", &ChatRoutes::SetProvider, kBody},
    {"POST", "/conversations/{id:string}/system-instruction", &ChatRoutes::SetSystemInstruction, kBody},
    {"POST", "/conversations/{id:string}/draft", &ChatRoutes::SaveDraft, kBody},
    {"GET", "/conversations/{id:string}/messages", &ChatRoutes::Messages},
    {"POST", "/conversations/{id:string}/messages/clear", &ChatRoutes::Clear},
    {"POST", "/conversations/{id:string}/send", &ChatRoutes::Send, kBody},
    {"POST", "/tools/confirm", &ChatRoutes::Confirm, kBody},
};

struct CreateBody {
  std::string Scope;
  std::string Title;
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;
  static void Describe(rec::Record<CreateBody>& r) {
    r.Name("agents.chatCreateBody");
    r.Field("Scope", &CreateBody::Scope).Json("scope").Rules("required");
    r.Field("Title", &CreateBody::Title).Json("title");
    r.Field("ConnectionID", &CreateBody::ConnectionID).Json("connectionID");
    r.Field("Model", &CreateBody::Model).Json("model");
  }
};

struct TitleBody {
  std::string Title;
  static void Describe(rec::Record<TitleBody>& r) {
    r.Name("agents.chatTitleBody");
    r.Field("Title", &TitleBody::Title).Json("title");
  }
};

struct ProviderBody {
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;
  static void Describe(rec::Record<ProviderBody>& r) {
    r.Name("agents.chatProviderBody");
    r.Field("ConnectionID", &ProviderBody::ConnectionID).Json("connectionID");
    r.Field("Model", &ProviderBody::Model).Json("model");
  }
};

struct InstructionBody {
  std::string SystemInstruction;
  static void Describe(rec::Record<InstructionBody>& r) {
    r.Name("agents.chatInstructionBody");
    r.Field("SystemInstruction", &InstructionBody::SystemInstruction).Json("systemInstruction");
  }
};

struct DraftBody {
  std::string Draft;
  static void Describe(rec::Record<DraftBody>& r) {
    r.Name("agents.chatDraftBody");
    r.Field("Draft", &DraftBody::Draft).Json("draft");
  }
};

struct ConfirmBody {
  std::string ConfirmID;
  bool Allow = false;
  static void Describe(rec::Record<ConfirmBody>& r) {
    r.Name("agents.chatConfirmBody");
    r.Field("ConfirmID", &ConfirmBody::ConfirmID).Json("confirmID");
    r.Field("Allow", &ConfirmBody::Allow).Json("allow");
  }
};

void Fail(web::Ctx& c, int code, std::string_view sentence, const global::Error& cause = {}) {
  global::ReplyFail(c, Log(), code, sentence, cause);
}

// A refusal the user's own input causes: answered, not logged.
void Refuse(web::Ctx& c, int code, std::string_view sentence) {
  c.SendJSON(global::FailBody(code, std::string(sentence)));
}

// The list limit: 1 to 200, anything else (or nothing) 200.
int ListLimit(std::string_view q) {
  int v = 0;
  auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
  if (q.empty() || ec != std::errc() || p != q.data() + q.size() || v < 1 || v > kChatListMax) return kChatListMax;
  return v;
}

}  // namespace

json::Value CompatConversationFromRow(const AgentSession& row) {
  return {{"id", row.ID},
          {"userID", row.UserID},
          {"scope", row.Scope},
          {"title", row.Title},
          {"favorited", row.Favorited},
          {"connectionID", row.ConnectionID == 0 ? json::Value(nullptr) : json::Value(row.ConnectionID)},
          {"model", row.Model},
          {"systemInstruction", row.SystemInstruction},
          {"draft", row.Draft},
          {"createdAt", RFC3339Millis(row.CreatedAt)},
          {"updatedAt", RFC3339Millis(row.UpdatedAt)}};
}

global::Result<AgentSession> LoadChatRow(const context::Context& c, const Store& store, std::uint64_t user,
                                         const std::string& id) {
  auto row = store.GetSessionRow(c, user, id);
  if (!row.ok()) return row.error();
  if (row->Kind != kKindChat || row->DeletedAt || row->UserID != user)
    return global::Errorf("chat %s: %w", id, global::errs::kNotFound);
  return row;
}

std::string ChatContextBlock(const json::Value& context) {
  if (context.is_null() || context.is_discarded()) return "";
  return "## User Context\n```json\n" + json::Dump(context) + "\n```";
}

std::optional<std::string> TitleFromMessage(const std::string& title, const std::string& text) {
  if (!title.starts_with(kNewConversationTitle)) return std::nullopt;
  return CutWithEllipsis(text, kChatTitleMax);
}

global::Error ChatRoutes::Mount(web::RouteGroup& group, const std::shared_ptr<ChatRoutes>& self) {
  return web::Mount(group, std::weak_ptr<ChatRoutes>(self), kRoutes);
}

std::uint64_t ChatRoutes::User(web::Ctx& c) const { return user_ ? user_(c) : session::GetUserID(c); }

std::optional<AgentSession> ChatRoutes::Conversation(web::Ctx& c, std::uint64_t user) {
  auto row = LoadChatRow(c.Context(), store_, user, std::string(c.Param("id")));
  if (!row.ok()) {
    Fail(c, global::kCodeNotFound, "Conversation not found", row.error());
    return std::nullopt;
  }
  return std::move(row).value();
}

void ChatRoutes::List(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto rows = store_.ListChatSessions(c.Context(), uid, std::string(c.Query("scope")), ListLimit(c.Query("limit")));
  if (!rows.ok()) return Fail(c, global::kCodeInternal, "Failed to load conversations", rows.error());
  json::Value out = json::Value::array();
  for (const AgentSession& r : *rows) out.push_back(CompatConversationFromRow(r));
  global::ReplyOK(c, out);
}

void ChatRoutes::Create(web::Ctx& c) {
  CreateBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = User(c);
  const std::string title = b.Title.empty() ? std::string(kNewConversationTitle) : b.Title;
  auto row = store_.CreateChatSession(c.Context(), uid, b.Scope, title, b.Model, "", b.ConnectionID.value_or(0), false,
                                      0, 0);
  if (!row.ok()) return Fail(c, global::kCodeInternal, "Failed to create conversation", row.error());
  global::ReplyOK(c, CompatConversationFromRow(*row));
}

void ChatRoutes::Rename(web::Ctx& c) {
  TitleBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  if (auto err = store_.SessionTitle(c.Context(), uid, row->ID, b.Title))
    return Fail(c, global::kCodeInternal, "Failed to rename conversation", err);
  global::ReplyOK(c);
}

void ChatRoutes::Delete(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  if (runner_.IsRunning(row->ID)) {
    const auto err = global::Errorf("%w: task is running", ErrInvalidInput);
    return Fail(c, global::kCodeInvalidInput, err.Text(), err);
  }
  if (auto err = store_.DeleteSession(c.Context(), uid, row->ID, false)) {
    if (err.Is(global::errs::kNotFound)) return Fail(c, global::kCodeNotFound, "Conversation not found", err);
    if (err.Is(ErrInvalidInput)) return Fail(c, global::kCodeInvalidInput, err.Text(), err);
    return Fail(c, global::kCodeInternal, "Failed to delete conversation", err);
  }
  if (changes_ != nullptr) changes_->ForgetSession(row->ID);
  renderings_.Forget(row->ID);
  global::ReplyOK(c);
}

void ChatRoutes::ToggleFavorite(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  const bool now = !row->Favorited;
  if (auto err = store_.SetSessionChatFields(c.Context(), uid, row->ID, {.Favorited = now}))
    return Fail(c, global::kCodeInternal, "Failed to update favorite status", err);
  global::ReplyOK(c, json::Value{{"favorited", now}});
}

void ChatRoutes::SetProvider(web::Ctx& c) {
  ProviderBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  const std::uint64_t conn = b.ConnectionID.value_or(0);
  if (conn != 0) {
    auto got = runner_.LoadConnection ? runner_.LoadConnection(conn)
                                      : global::Result<RunConnection>(global::errs::kNotFound);
    if (!got.ok()) {
      if (got.error().Is(global::errs::kNotFound)) return Fail(c, global::kCodeNotFound, "Connection not found", got.error());
      return Fail(c, global::kCodeInternal, "Failed to update conversation provider", got.error());
    }
    if (got->UserID != uid)
      return Fail(c, global::kCodeInvalidInput, "You don't have permission to use this connection",
                  global::Errorf("user %d attempted to bind connection %d owned by user %d", uid, conn, got->UserID));
  }
  if (auto err = store_.SetSessionChatFields(c.Context(), uid, row->ID, {.ConnectionID = conn, .Model = b.Model}))
    return Fail(c, global::kCodeInternal, "Failed to update conversation provider", err);
  global::ReplyOK(c);
}

void ChatRoutes::SetSystemInstruction(web::Ctx& c) {
  InstructionBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  if (auto err = store_.SetSessionChatFields(c.Context(), uid, row->ID, {.SystemInstruction = b.SystemInstruction}))
    return Fail(c, global::kCodeInternal, "Failed to update system instruction", err);
  global::ReplyOK(c);
}

void ChatRoutes::SaveDraft(web::Ctx& c) {
  DraftBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  if (auto err = store_.SessionDraftWithImages(c.Context(), uid, row->ID, b.Draft, {}))
    return Fail(c, global::kCodeInternal, "Failed to save draft", err);
  global::ReplyOK(c);
}

void ChatRoutes::Messages(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  // The stamp is taken before the read, so a commit racing it only makes
  // the next call read again.
  const std::optional<std::uint64_t> stamp = store_.DB().ChangeStamp();
  if (stamp)
    if (auto kept = renderings_.Find(uid, row->ID, *stamp)) return c.SendJSON(*kept);
  auto log = store_.ReadBySession(c.Context(), row->ID, 0, 0);
  if (!log.ok()) return Fail(c, global::kCodeInternal, "Failed to load messages", log.error());
  const std::vector<CompatMessage> list = ProjectChatMessages(row->ID, *log, &runner_.Gate());
  std::string body = global::OkBody(list);
  // An undecided card's state is the gate's ("pending" while it holds the
  // question, which it takes and lets go of without a commit): a list with
  // one is made again every time.
  const bool undecided = std::any_of(list.begin(), list.end(), [](const CompatMessage& m) {
    return m.State == "pending" || m.State == "expired";
  });
  if (stamp && !undecided) {
    auto kept = std::make_shared<const std::string>(body);
    renderings_.Keep(uid, row->ID, *stamp, kept, kept->size());
  }
  c.SendJSON(std::move(body));
}

void ChatRoutes::Clear(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  // Tidying only: neither failure is reported.
  if (row->LastSeq <= 0) {
    (void)store_.SetSessionChatFields(c.Context(), uid, row->ID, {});
  } else {
    (void)runner_.AppendEvent(c.Context(), row->ID, agentcore::kUserMessage,
                              {{"text", ""}, {"surfaceOp", {{"replace", {{"start", 1}, {"end", row->LastSeq}}}}}});
  }
  global::ReplyOK(c);
}

void ChatRoutes::Send(web::Ctx& c) {
  json::Value b;
  if (!internal::Body(c, b)) return;
  const auto wrong_type = [&](const char* key, auto is) {
    auto it = b.find(key);
    return it != b.end() && !it->is_null() && !is(*it);
  };
  if (wrong_type("text", [](const json::Value& v) { return v.is_string(); }) ||
      wrong_type("model", [](const json::Value& v) { return v.is_string(); }) ||
      wrong_type("temperature", [](const json::Value& v) { return v.is_number(); }) ||
      wrong_type("maxOutputTokens", [](const json::Value& v) { return v.is_number_integer(); }) ||
      wrong_type("connectionID", [](const json::Value& v) { return v.is_number_unsigned(); })) {
    c.Status(400);
    return;
  }
  const std::string text = json::StringOr(b, "text");
  if (text.empty()) return Refuse(c, global::kCodeInvalidInput, "text is required");
  const std::uint64_t uid = User(c);
  auto row = Conversation(c, uid);
  if (!row) return;
  if (auto title = TitleFromMessage(row->Title, text)) (void)store_.SessionTitle(c.Context(), uid, row->ID, *title);
  (void)store_.SessionDraftWithImages(c.Context(), uid, row->ID, "", {});
  SendOptions o;
  o.ConnectionID = internal::Opt<std::uint64_t>(b, "connectionID").value_or(0);
  o.Model = json::StringOr(b, "model");
  o.Temperature = internal::Opt<double>(b, "temperature");
  if (auto m = internal::Opt<std::int64_t>(b, "maxOutputTokens")) o.MaxOutputTokens = static_cast<int>(*m);
  if (auto it = b.find("context"); it != b.end()) o.ContextBlock = ChatContextBlock(*it);
  auto [delivered, err] = runner_.SendMessageWithOptions(c.Context(), uid, row->ID, text, o);
  (void)delivered;
  if (err) {
    if (err.Is(ErrInvalidInput)) return Fail(c, global::kCodeInvalidInput, "invalid request", err);
    return Fail(c, global::kCodeInternal, "Failed to send the message.", err);
  }
  global::ReplyOK(c, json::Value{{"sessionID", row->ID}});
}

void ChatRoutes::Confirm(web::Ctx& c) {
  ConfirmBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = User(c);
  if (!aichat::ResolveConfirmation(b.ConfirmID, b.Allow, uid)) return global::ReplyOK(c);
  if (runner_.Gate().Resolve(b.ConfirmID, uid, b.Allow ? agentcore::kAllowedOnce : agentcore::kRejected))
    return global::ReplyOK(c);
  if (b.Allow) return Refuse(c, global::kCodeNotFound, "unknown or already resolved confirmation");
  global::ReplyOK(c, json::Value{{"orphaned", true}});
}

global::Error SetupChatOverrides(AgentsApp& app, const SetupGroups&) {
  if (app.GetStore() == nullptr || app.GetRunner() == nullptr) return global::Error::New("no store or run engine");
  InstallChatOverrides(*app.GetStore(), *app.GetRunner());
  return {};
}

global::Error SetupAichatCompat(AgentsApp& app, const SetupGroups&) {
  Store* store = app.GetStore();
  Runner* runner = app.GetRunner();
  if (store == nullptr || runner == nullptr) return global::Error::New("no store or run engine");
  std::optional<web::RouteGroup> surface;
  if (global::SlotOf<aichat::CompatState>().Installed() != nullptr) surface = aichat::CompatSurface();
  if (!surface) {
    Log().Warnf("aichat compat surface unavailable — datasrc party not mounted");
  } else {
    auto routes = std::make_shared<ChatRoutes>(*store, *runner, &app.Changes());
    if (auto err = ChatRoutes::Mount(*surface, routes)) return err;
    app.KeepChatRoutes(std::move(routes));
  }
  if (global::SlotOf<db::MainState>().Installed() == nullptr) return {};
  if (db::DB main = db::MainDB()) {
    if (auto err = MigrateLegacyAichat(context::Background(), *store, main))
      Log().Warnf("aichat legacy migration: %v", err);
  }
  return {};
}

}  // namespace agents
