#include "apps/telegram_bot/telegram_bot.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "aichat/confirm.hpp"
#include "appcore/registry.hpp"
#include "apps/telegram_bot/builtinmeta/builtinmeta.hpp"
#include "apps/telegram_bot/builtins/builtins.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "apps/telegram_bot/internal/log.hpp"
#include "apps/telegram_bot/modes/agent_mode.hpp"
#include "apps/telegram_bot/settings.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/readjson.hpp"
#include "querybuilder/querybuilder.hpp"
#include "ratelimit/registry.hpp"
#include "services/services.hpp"
#include "session/session.hpp"
#include "types/types.hpp"
#include "ws/ws.hpp"

namespace telegram_bot {

namespace {

using core::Trim;

constexpr const char* kBindingsUpdated = "tg-bot-bindings-updated";

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("telegram_bot.IDBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

struct RenameBody {
  std::uint64_t ID = 0;
  std::string Label;
  static void Describe(rec::Record<RenameBody>& r) {
    r.Name("telegram_bot.RenameBody");
    r.Field("ID", &RenameBody::ID).Json("id").Rules("required");
    r.Field("Label", &RenameBody::Label).Json("label").Rules("required");
  }
};

struct DefaultPolicyBody {
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> AllowedAgentTools;
  static void Describe(rec::Record<DefaultPolicyBody>& r) {
    r.Name("telegram_bot.DefaultPolicyBody");
    r.Field("AllowedCommands", &DefaultPolicyBody::AllowedCommands).Json("allowedCommands");
    r.Field("AllowedAgentTools", &DefaultPolicyBody::AllowedAgentTools).Json("allowedAgentTools");
  }
};

struct UserPolicyBody {
  std::int64_t TelegramUserID = 0;
  std::string DisplayName;
  std::optional<std::vector<std::string>> AllowedCommands;
  std::optional<std::vector<std::string>> AllowedAgentTools;
  static void Describe(rec::Record<UserPolicyBody>& r) {
    r.Name("telegram_bot.UserPolicyBody");
    r.Field("TelegramUserID", &UserPolicyBody::TelegramUserID).Json("telegramUserId").Rules("required");
    r.Field("DisplayName", &UserPolicyBody::DisplayName).Json("displayName");
    r.Field("AllowedCommands", &UserPolicyBody::AllowedCommands).Json("allowedCommands");
    r.Field("AllowedAgentTools", &UserPolicyBody::AllowedAgentTools).Json("allowedAgentTools");
  }
};

struct PairCodeBody {
  std::string Label;
  static void Describe(rec::Record<PairCodeBody>& r) {
    r.Name("telegram_bot.PairCodeBody");
    r.Field("Label", &PairCodeBody::Label).Json("label");
  }
};

struct StatusView {
  bool Enabled = true;
  bool Configured = false;
  bool BotRunning = false;
  std::int64_t Bindings = 0;
  static void Describe(rec::Record<StatusView>& r) {
    r.Name("telegram_bot.StatusView");
    r.Field("Enabled", &StatusView::Enabled).Json("enabled");
    r.Field("Configured", &StatusView::Configured).Json("configured");
    r.Field("BotRunning", &StatusView::BotRunning).Json("botRunning");
    r.Field("Bindings", &StatusView::Bindings).Json("bindings");
  }
};

struct CommandInfo {
  std::string ID;
  std::string AppID;
  std::string Label;
  std::string Description;
  bool Builtin = false;
  static void Describe(rec::Record<CommandInfo>& r) {
    r.Name("telegram_bot.commandInfo");
    r.Field("ID", &CommandInfo::ID).Json("id");
    r.Field("AppID", &CommandInfo::AppID).Json("appId");
    r.Field("Label", &CommandInfo::Label).Json("label");
    r.Field("Description", &CommandInfo::Description).Json("description");
    r.Field("Builtin", &CommandInfo::Builtin).Json("builtin");
  }
};

struct BindingView {
  Binding Bound;
  std::optional<DefaultUserPolicy> DefaultPolicy;
  static void Describe(rec::Record<BindingView>& r) {
    r.Name("telegram_bot.BindingView").Table("telegram_bot_bindings");
    r.Field("Bound", &BindingView::Bound).Embedded();
    r.Field("DefaultPolicy", &BindingView::DefaultPolicy).Json("defaultPolicy");
  }
};

const querybuilder::QueryBuilder& AuditQuery() {
  // Declared once, read by every request.
  static const querybuilder::QueryBuilder b = [] {
    querybuilder::QueryBuilder q;
    q.AddFieldWithMapping("createdAt", "created_at", {">=", "<=", "="});
    q.AddFieldWithMapping("chatId", "chat_id", {"="});
    q.AddFieldWithMapping("telegramUsername", "telegram_username", {"=", "LIKE"});
    q.AddField("command", {"=", "LIKE"});
    q.AddField("args", {"LIKE"});
    q.AddField("outcome", {"=", "IN"});
    q.AddField("message", {"LIKE"});
    q.AddOrderFieldWithMapping("createdAt", "created_at");
    q.AddOrderField("outcome");
    q.AddOrderField("command");
    q.AddOrderFieldWithMapping("telegramUsername", "telegram_username");
    return q;
  }();
  return b;
}

void Push(std::uint64_t user_id, web::Ctx* c = nullptr) {
  (void)ws::UserMsg{.UserIDs = {user_id}, .SenderCtx = c, .Event = std::string(kBindingsUpdated)}.Send();
}

}  // namespace

TelegramBotApp::TelegramBotApp() = default;
TelegramBotApp::~TelegramBotApp() = default;

std::vector<apps::AppNavEntry> TelegramBotApp::AppNav(std::uint64_t) const {
  return {{.Label = "Linked Chats", .Path = "/linked-chats", .Default = true},
          {.Label = "Audit Log", .Path = "/audit-log"},
          {.Label = "Settings", .Path = "/settings", .Icon = "settings"}};
}

std::string TelegramBotApp::Description() const {
  return "Drive " + edition::Current().Branding.ProductName + " from Telegram chats.";
}

core::Store TelegramBotApp::Data() const { return core::Store(db::MainDB(), core::Current().hooks); }

std::string TelegramBotApp::TrimmedToken(std::uint64_t user_id) const {
  return cfg_ ? Trim(cfg_->Get(user_id, kToken)) : std::string();
}

global::Error TelegramBotApp::Setup(apps::SetupContext& s) {
  cfg_ = &conf::Instance(kID);
  Data().EnsureTables();
  cfg_->EnsureSettings(SettingDefinitions());

  core::State& state = core::Current();
  commands::Registry& registry = commands::Shared();
  auto store = [] { return core::Store(db::MainDB(), core::Current().hooks); };
  dispatch_ = std::make_shared<core::Dispatch>(std::make_shared<builtins::BuiltIns>(store, state.hooks), store, state);
  std::weak_ptr<core::Dispatch> weak_dispatch = dispatch_;
  modes::RegisterModes(state, {.registry = &registry,
                               .app_enabled =
                                   [](const std::string& app, std::uint64_t uid) {
                                     auto* r = apps::Get();
                                     return r != nullptr && r->IsEnabled(app, uid);
                                   },
                               .agent = {.store = store, .set_mode = [weak_dispatch](const Binding& b, const std::string& m) {
                                           if (auto d = weak_dispatch.lock()) (void)d->SetMode(b, m);
                                         }}});
  manager_ = std::make_unique<core::Manager>(dispatch_);

  state.hooks.AppCommandIDs = [&registry] { return registry.AllIDs(); };
  state.hooks.OnBindingChanged = [this](const Binding& b) { OnBindingChanged(b); };
  state.hooks.TypingStarter = [this](std::uint64_t uid, std::int64_t chat) { return StartTyping(uid, chat); };
  state.hooks.SendToolConfirm = [this](std::uint64_t uid, std::int64_t chat, std::int64_t starter,
                                      const std::string& id, const std::string& text) {
    core::Current().tool_starters.Record(id, starter);
    SendToolConfirm(uid, chat, id, text);
  };
  state.hooks.ResolveToolConfirmation = [](const std::string& id, bool approved, std::uint64_t uid) {
    return aichat::ResolveConfirmation(id, approved, uid);
  };
  registry.SetChangeListener([this](const commands::Spec& spec) {
    if (manager_) manager_->RegisterCommand(spec.ID);
    RefreshAllBindingMenus();
  });

  SyncConfiguredBots();

  auto& bus = events::Default();
  bus.Subscribe<events::SettingChanged>([this](const events::SettingChanged& e) {
    const std::string token_key = std::string(kID) + "." + std::string(kToken.name);
    const std::string enabled_key = std::string(kID) + "." + std::string(kEnabled.name);
    if (e.Key != token_key && e.Key != enabled_key) return;
    if (e.Key == token_key && TrimmedToken(e.User.ID).empty()) (void)cfg_->Set(e.User.ID, kShowTutorial, true);
    SyncBotForUser(e.User.ID);
  });
  bus.Subscribe<events::Shutdown>([this](const events::Shutdown&) {
    if (manager_) manager_->StopAll();
  });
  ratelimit::RegisterInbound("telegram", [] { return core::Current().limiter.Snapshot(); });

  // Confirmations that nobody pressed in time, and their functions, go.
  (void)dispatch_->SweepPending();
  s.timers.Every(std::chrono::minutes(1), [d = dispatch_] { (void)d->SweepPending(); });
  return RegisterRoutes(s.api);
}

void TelegramBotApp::ChangedToEnabled(std::uint64_t user_id) {
  if (cfg_) cfg_->EnsureSettings(SettingDefinitions());
  SyncBotForUser(user_id);
}

void TelegramBotApp::ChangedToDisabled(std::uint64_t user_id) {
  if (manager_) manager_->Stop(user_id);
}

void TelegramBotApp::SyncConfiguredBots() {
  auto users = db::MainDB().Find<types::User>();
  if (!users.ok()) {
    Log().Errorf("failed to enumerate users: %v", users.error());
    return;
  }
  for (const auto& u : *users) SyncBotForUser(u.ID);
}

void TelegramBotApp::SyncBotForUser(std::uint64_t user_id) {
  if (!manager_ || cfg_ == nullptr) return;
  auto* registry = apps::Get();
  if (registry != nullptr && !registry->IsEnabled(kID, user_id)) {
    manager_->Stop(user_id);
    return;
  }
  if (!cfg_->Get(user_id, kEnabled)) {
    manager_->Stop(user_id);
    return;
  }
  const std::string token = TrimmedToken(user_id);
  if (auto err = manager_->Start(user_id, token); err) {
    Log().Errorf("start bot for user %d: %v", user_id, err);
  } else if (!token.empty()) {
    RefreshBindingMenusForUser(user_id);
  }
}

void TelegramBotApp::RefreshBindingMenusForUser(std::uint64_t user_id) const {
  auto list = Data().ListBindings(user_id);
  if (!list.ok()) {
    Log().Errorf("load bindings for user %d: %v", user_id, list.error());
    return;
  }
  for (const auto& b : *list) SetChatCommands(b);
}

void TelegramBotApp::RefreshAllBindingMenus() const {
  auto list = db::MainDB().Find<Binding>({}, {}, {.order = "id"});
  if (!list.ok()) {
    Log().Errorf("load bindings for menu refresh: %v", list.error());
    return;
  }
  for (const auto& b : *list) SetChatCommands(b);
}

std::vector<telegram::BotCommand> TelegramBotApp::BuildCommandMenu(const Binding& b,
                                                                   std::int64_t telegram_user_id) const {
  std::vector<telegram::BotCommand> out = {{"help", "Show available commands"},
                                           {"chatid", "Show this chat id"},
                                           {"whoami", "Show your binding info"}};
  const core::Store store = Data();
  const std::vector<telegram::BotCommand> optional = {{"acl", "Show current access policy"},
                                                      {"whois", "Show the id of a mentioned user"},
                                                      {"unlink", "Remove this chat binding"},
                                                      {"newchat", "Start an AI chat"},
                                                      {"endchat", "End the active AI chat"}};
  for (const auto& c : optional) {
    if (store.EvaluateCommand(&b, telegram_user_id, c.Command).allowed) out.push_back(c);
  }
  for (const auto& s : commands::Shared().All()) {
    if (s.Available && !s.Available(&b)) continue;
    if (store.EvaluateCommand(&b, telegram_user_id, s.ID).allowed) out.push_back({s.ID, s.Description});
  }
  return out;
}

void TelegramBotApp::SetChatCommands(const Binding& b) const {
  if (!manager_) return;
  auto bot = manager_->Bot(b.TerminalUserID);
  if (!bot) return;
  if (auto err = bot->Api().SetMyCommands(BuildCommandMenu(b, 0), telegram::CommandScope::Chat(b.ChatID)); err) {
    Log().Errorf("SetCommands(chat=%d) failed: %v", b.ChatID, err);
  }
  if (b.ChatType == "private") return;
  auto members = db::MainDB().Find<UserPolicy>("binding_id = ?", {b.ID}, {.order = "id"});
  if (!members.ok()) return;
  for (const auto& m : *members) {
    if (auto err = bot->Api().SetMyCommands(BuildCommandMenu(b, m.TelegramUserID),
                                            telegram::CommandScope::ChatMember(b.ChatID, m.TelegramUserID));
        err) {
      Log().Errorf("SetCommands(chat=%d,user=%d) failed: %v", b.ChatID, m.TelegramUserID, err);
    }
  }
}

void TelegramBotApp::OnBindingChanged(const Binding& b) const {
  SetChatCommands(b);
  Push(b.TerminalUserID);
  if (cfg_ && !TrimmedToken(b.TerminalUserID).empty()) (void)cfg_->Set(b.TerminalUserID, kShowTutorial, false);
}

std::function<void()> TelegramBotApp::StartTyping(std::uint64_t user_id, std::int64_t chat_id) const {
  auto bot = manager_ ? manager_->Bot(user_id) : nullptr;
  if (!bot) return [] {};
  auto loop = std::make_shared<std::jthread>([bot, chat_id](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      (void)bot->Api().SendChatAction(chat_id, "typing");
      std::unique_lock lock(mu);
      cv.wait_for(lock, st, std::chrono::seconds(4), [] { return false; });
    }
  });
  return [loop] { loop->request_stop(); };
}

void TelegramBotApp::SendToolConfirm(std::uint64_t user_id, std::int64_t chat_id, const std::string& id,
                                     const std::string& text) const {
  auto bot = manager_ ? manager_->Bot(user_id) : nullptr;
  if (!bot) return;
  telegram::Keyboard kb = {{{.Text = "✅ Allow", .Unique = "toolallow", .Data = "toolallow:" + id},
                            {.Text = "❌ Deny", .Unique = "tooldeny", .Data = "tooldeny:" + id}}};
  auto send = [&](std::string_view t, telegram::SendOptions o) {
    auto r = bot->Api().SendMessage(chat_id, t, o);
    return r.ok() ? global::Error{} : r.error();
  };
  if (auto err = core::SendWithParseFallback(send, text, true, kb); err) {
    Log().Errorf("failed to send tool confirm for user %d: %v", user_id, err);
  }
}

// ---------------------------------------------------------------- routes

global::Error TelegramBotApp::RegisterRoutes(web::RouteGroup& api) {
  static constexpr web::Route<TelegramBotApp> kRoutes[] = {
      {"GET", "/status", &TelegramBotApp::Status},
      {"POST", "/enable", &TelegramBotApp::Enable},
      {"POST", "/disable", &TelegramBotApp::Disable},
      {"GET", "/commands", &TelegramBotApp::ListCommands},
      {"GET", "/bindings", &TelegramBotApp::ListBindings},
      {"POST", "/bindings/unlink", &TelegramBotApp::UnlinkBinding},
      {"POST", "/bindings/rename", &TelegramBotApp::RenameBinding},
      {"GET", "/bindings/{bindingID:uint64}/default-policy", &TelegramBotApp::GetDefaultPolicy},
      {"POST", "/bindings/{bindingID:uint64}/default-policy", &TelegramBotApp::SetDefaultPolicy},
      {"GET", "/bindings/{bindingID:uint64}/user-policies", &TelegramBotApp::ListUserPolicies},
      {"POST", "/bindings/{bindingID:uint64}/user-policy", &TelegramBotApp::UpsertUserPolicy},
      {"POST", "/bindings/{bindingID:uint64}/user-policy/delete", &TelegramBotApp::DeleteUserPolicy},
      {"GET", "/pair-codes", &TelegramBotApp::ListPairCodes},
      {"POST", "/pair-codes", &TelegramBotApp::CreatePairCode},
      {"POST", "/pair-codes/revoke", &TelegramBotApp::RevokePairCode},
      {"POST", "/pair-codes/clear-expired", &TelegramBotApp::ClearExpiredPairCodes},
      {"POST", "/audit-log/page", &TelegramBotApp::ListAuditLog},
  };
  return web::Mount(api, *this, kRoutes);
}

std::optional<Binding> TelegramBotApp::OwnBinding(web::Ctx& c) const {
  const std::string raw(c.Param("bindingID"));
  std::uint64_t id = 0;
  try {
    std::size_t used = 0;
    id = std::stoull(raw, &used);
    if (used != raw.size()) id = 0;
  } catch (...) {
    id = 0;
  }
  auto b = Data().FindBindingByID(id);
  if (id == 0 || !b.ok() || b->TerminalUserID != session::GetUserID(c)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Binding not found");
    return std::nullopt;
  }
  return *b;
}

std::optional<Binding> TelegramBotApp::OwnGroupBinding(web::Ctx& c) const {
  auto b = OwnBinding(c);
  if (b && b->ChatType == "private") {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "User overrides are not available for private chats");
    return std::nullopt;
  }
  return b;
}

void TelegramBotApp::Status(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  StatusView v{.Enabled = cfg_->Get(uid, kEnabled), .Configured = !TrimmedToken(uid).empty()};
  auto n = db::MainDB().Count<Binding>("terminal_user_id = ?", {uid});
  v.Bindings = n.ok() ? *n : 0;
  v.BotRunning = manager_ && manager_->IsRunning(uid);
  global::ReplyOK(c, v);
}

void TelegramBotApp::Enable(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  (void)cfg_->Set(uid, kEnabled, true);
  SyncBotForUser(uid);
  global::ReplyOK(c);
}

void TelegramBotApp::Disable(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  (void)cfg_->Set(uid, kEnabled, false);
  SyncBotForUser(uid);
  global::ReplyOK(c);
}

void TelegramBotApp::ListCommands(web::Ctx& c) {
  std::vector<CommandInfo> out;
  for (const auto& s : builtinmeta::Specs()) {
    if (!s.AlwaysAllowed) out.push_back({.ID = s.ID, .Label = s.Label, .Description = s.Description, .Builtin = true});
  }
  for (const auto& s : commands::Shared().All()) {
    out.push_back({.ID = s.ID, .AppID = s.AppID, .Label = s.Label, .Description = s.Description});
  }
  std::stable_sort(out.begin(), out.end(), [](const CommandInfo& a, const CommandInfo& b) {
    if (a.Builtin != b.Builtin) return a.Builtin;
    if (a.AppID != b.AppID) return a.AppID < b.AppID;
    return a.ID < b.ID;
  });
  global::ReplyOK(c, out);
}

void TelegramBotApp::ListBindings(web::Ctx& c) {
  auto list = Data().ListBindings(session::GetUserID(c));
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load bindings", list.error());
    return;
  }
  std::vector<BindingView> out;
  for (const auto& b : *list) {
    BindingView v{.Bound = b};
    if (auto p = db::MainDB().First<DefaultUserPolicy>("binding_id = ?", {b.ID}); p.ok()) v.DefaultPolicy = *p;
    out.push_back(std::move(v));
  }
  global::ReplyOK(c, out);
}

void TelegramBotApp::UnlinkBinding(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto n = db::MainDB().DeleteWhere<Binding>("id = ? AND terminal_user_id = ?", {body.ID, uid});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to unlink binding", n.error());
    return;
  }
  if (*n > 0) Data().DeleteBindingDependents(body.ID);
  Push(uid, &c);
  global::ReplyOK(c);
}

void TelegramBotApp::RenameBinding(web::Ctx& c) {
  RenameBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto b = db::MainDB().First<Binding>("id = ? AND terminal_user_id = ?", {body.ID, uid});
  if (!b.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Binding not found", b.error());
    return;
  }
  b->Label = Trim(body.Label);
  (void)db::MainDB().Save(*b);
  Push(uid, &c);
  global::ReplyOK(c, *b);
}

void TelegramBotApp::GetDefaultPolicy(web::Ctx& c) {
  auto b = OwnBinding(c);
  if (!b) return;
  auto p = db::MainDB().First<DefaultUserPolicy>("binding_id = ?", {b->ID});
  if (!p.ok() && p.error().Is(global::errs::kNotFound)) {
    global::ReplyOK(c, DefaultUserPolicy{.BindingID = b->ID});
    return;
  }
  if (!p.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load policy", p.error());
    return;
  }
  global::ReplyOK(c, *p);
}

void TelegramBotApp::SetDefaultPolicy(web::Ctx& c) {
  auto b = OwnBinding(c);
  if (!b) return;
  DefaultPolicyBody body;
  if (!global::ReadJSON(c, body)) return;
  auto p = db::MainDB().First<DefaultUserPolicy>("binding_id = ?", {b->ID});
  DefaultUserPolicy out;
  if (!p.ok() && p.error().Is(global::errs::kNotFound)) {
    out = {.BindingID = b->ID, .AllowedCommands = body.AllowedCommands, .AllowedAgentTools = body.AllowedAgentTools,
           .UpdatedAt = global::Time::Now()};
    (void)db::MainDB().Insert(out);
  } else if (!p.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load policy", p.error());
    return;
  } else {
    out = *p;
    out.AllowedCommands = body.AllowedCommands;
    out.AllowedAgentTools = body.AllowedAgentTools;
    out.UpdatedAt = global::Time::Now();
    (void)db::MainDB().Save(out);
  }
  SetChatCommands(*b);
  global::ReplyOK(c, out);
}

void TelegramBotApp::ListUserPolicies(web::Ctx& c) {
  auto b = OwnGroupBinding(c);
  if (!b) return;
  auto rows = db::MainDB().Find<UserPolicy>("binding_id = ?", {b->ID}, {.order = "display_name ASC, id ASC"});
  global::ReplyOK(c, rows.ok() ? *rows : std::vector<UserPolicy>{});
}

void TelegramBotApp::UpsertUserPolicy(web::Ctx& c) {
  auto b = OwnGroupBinding(c);
  if (!b) return;
  UserPolicyBody body;
  if (!global::ReadJSON(c, body)) return;
  auto row = db::MainDB().First<UserPolicy>("binding_id = ? AND telegram_user_id = ?", {b->ID, body.TelegramUserID});
  UserPolicy out;
  const auto now = global::Time::Now();
  if (!row.ok() && row.error().Is(global::errs::kNotFound)) {
    out = {.BindingID = b->ID,
           .TelegramUserID = body.TelegramUserID,
           .DisplayName = body.DisplayName,
           .AllowedCommands = body.AllowedCommands,
           .AllowedAgentTools = body.AllowedAgentTools,
           .FirstSeenAt = now,
           .LastSeenAt = now};
    (void)db::MainDB().Insert(out);
  } else if (!row.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load policy", row.error());
    return;
  } else {
    out = *row;
    if (!body.DisplayName.empty()) out.DisplayName = body.DisplayName;
    out.AllowedCommands = body.AllowedCommands;
    out.AllowedAgentTools = body.AllowedAgentTools;
    out.LastSeenAt = now;
    (void)db::MainDB().Save(out);
  }
  SetChatCommands(*b);
  global::ReplyOK(c, out);
}

void TelegramBotApp::DeleteUserPolicy(web::Ctx& c) {
  auto b = OwnGroupBinding(c);
  if (!b) return;
  UserPolicyBody body;
  if (!global::ReadJSON(c, body)) return;
  (void)db::MainDB().DeleteWhere<UserPolicy>("binding_id = ? AND telegram_user_id = ?", {b->ID, body.TelegramUserID});
  SetChatCommands(*b);
  global::ReplyOK(c);
}

void TelegramBotApp::ListPairCodes(web::Ctx& c) {
  auto rows = db::MainDB().Find<PairCode>("terminal_user_id = ?", {session::GetUserID(c)},
                                          {.order = "created_at DESC, id DESC"});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load pair codes", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void TelegramBotApp::CreatePairCode(web::Ctx& c) {
  PairCodeBody body;
  if (!global::ReadJSON(c, body)) return;
  auto code = Data().GeneratePairCode(session::GetUserID(c), body.Label, "");
  if (!code.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create pair code", code.error());
    return;
  }
  global::ReplyOK(c, *code);
}

void TelegramBotApp::RevokePairCode(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto n = db::MainDB().DeleteWhere<PairCode>("id = ? AND terminal_user_id = ?", {body.ID, session::GetUserID(c)});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke pair code", n.error());
    return;
  }
  global::ReplyOK(c);
}

void TelegramBotApp::ClearExpiredPairCodes(web::Ctx& c) {
  auto n = db::MainDB().DeleteWhere<PairCode>("terminal_user_id = ? AND expires_at < ?",
                                             {session::GetUserID(c), global::Time::Now()});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear expired pair codes", n.error());
    return;
  }
  global::ReplyOK(c);
}

void TelegramBotApp::ListAuditLog(web::Ctx& c) {
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (req.OrderBy.empty()) {
    req.OrderBy = "createdAt";
    req.OrderDir = "DESC";
  }
  auto q = AuditQuery().NewQuery();
  q.SetRequest(req);
  q.SetLikeContainsMode(true);
  auto page = querybuilder::Execute<AuditEntry>(q, db::MainDB().WithContext(c.Context()),
                                                {"terminal_user_id = ?", {session::GetUserID(c)}});
  if (!page.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load audit log", page.error());
    return;
  }
  global::ReplyOK(c, *page);
}

void TelegramBotApp::KeepState(services::Services& services) {
  services.Keep(core::InstallState());
  services.Keep(commands::InstallRegistry());
}

}  // namespace telegram_bot
