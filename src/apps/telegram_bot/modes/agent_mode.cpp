#include "apps/telegram_bot/modes/agent_mode.hpp"

#include <algorithm>
#include <utility>

#include "aichat/scopes.hpp"
#include "apps/telegram_bot/internal/log.hpp"
#include "apps/telegram_bot/modes/app_mode.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/query.hpp"
#include "global/format.hpp"

namespace telegram_bot::modes {

namespace {

using core::ModeResponse;

constexpr std::string_view kSessionKey = "sessionID";

ModeResponse Plain(std::string_view s) { return {.Reply = std::string(s)}; }
ModeResponse Marked(std::string s) { return {.Reply = std::move(s), .Markdown = true}; }

// Runs `fn` when the scope ends, on every way out of a turn.
template <class F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

// The confirmations one turn posted, so that its end can refuse any still
// waiting and forget who may answer them.
struct TurnPrompts {
  std::mutex mu;
  std::vector<std::string> ids;
};

std::string PromptText(const std::string& title, const std::vector<agentcore::ConfirmField>& fields) {
  std::string text = "\u26A0\uFE0F *" + title + "*";
  for (const auto& f : fields) {
    if (f.Code) {
      text += "\n`" + f.Label + "`:\n```\n" + f.Value + "\n```";
    } else {
      text += "\n`" + f.Label + "`: " + f.Value;
    }
  }
  return text;
}

// The program's own sources of what the mode reads outside the bot.
void FillDefaults(AgentDeps& d) {
  if (!d.ai_enabled) {
    d.ai_enabled = [](std::uint64_t user) {
      return conf::Instance(conf::kCoreAppID).Get(user, conf::keys::kAIEnabled);
    };
  }
  if (!d.ai_connections) {
    d.ai_connections = [](std::uint64_t user) {
      return datasrc::ConnectionsQuery{.UserID = user, .Categories = {"ai"}}.Execute();
    };
  }
  if (!d.models) {
    d.models = [](std::uint64_t user, std::uint64_t connection) -> global::Result<std::vector<std::string>> {
      auto ds = datasrc::Manager();
      if (!ds) return global::Error::New("datasrc not initialized");
      // On behalf of the user: another user's connection is refused before
      // the cache or the source is reached.
      auto r = ds->RequestFor(context::Background(), user, connection, {.Name = "getModels"});
      if (!r.Result) return global::Error::New(r.Error);
      return ModelNamesOf(r.Data);
    };
  }
  if (!d.bridge) d.bridge = [] { return core::AgentsBridge(); };
}

}  // namespace

std::vector<std::string> ModelNamesOf(const json::Value& data) {
  std::vector<std::string> out;
  if (!data.is_object()) return out;
  auto models = data.find("models");
  if (models == data.end() || !models->is_array()) return out;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string() && !name->get<std::string>().empty()) out.push_back(*name);
  }
  return out;
}

AgentMode::AgentMode(AgentDeps deps, core::State& state) : deps_(std::move(deps)), state_(&state) {
  FillDefaults(deps_);
}

std::size_t AgentMode::RunningTurns() const {
  std::lock_guard lock(mu_);
  return turns_.size();
}

ModeResponse AgentMode::Handle(const core::ModeRequest& r) {
  const Binding& b = r.Bound;
  const std::uint64_t user = b.TerminalUserID;
  if (!deps_.ai_enabled(user)) return Plain(kAIDisabled);
  core::AgentsChatBridge* bridge = deps_.bridge();
  if (bridge == nullptr) return Plain(core::kNoAgentsApp);
  std::vector<std::string> tools =
      r.AgentTools ? *r.AgentTools : deps_.store().ResolvePolicy(b.ID, r.SenderTelegramUserID).agent_tools;
  if (tools.empty()) return Plain(kAgentNotAllowed);
  // One turn per chat: a second message while one runs would only queue
  // behind it in the same session and hold another update task.
  {
    std::lock_guard lock(mu_);
    if (!turns_.insert(b.ID).second) return Plain(kTurnPending);
  }
  Finally release([this, id = b.ID] {
    std::lock_guard lock(mu_);
    turns_.erase(id);
  });
  std::function<void()> stop_typing;
  if (state_->hooks.TypingStarter) stop_typing = state_->hooks.TypingStarter(user, b.ChatID);
  Finally typing([&stop_typing] {
    if (stop_typing) stop_typing();
  });
  return Turn(r, *bridge, std::move(tools));
}

ModeResponse AgentMode::Turn(const core::ModeRequest& r, core::AgentsChatBridge& bridge,
                             std::vector<std::string> tools) {
  const Binding& b = r.Bound;
  const std::uint64_t user = b.TerminalUserID;
  auto target = ResolveConnectionAndModel(user);
  if (!target.ok()) return Plain(target.error().Text());
  const auto [connection, model] = *target;

  auto session = ChatSession(context::Background(), b, user, model, connection, r.State);
  if (!session.ok()) {
    Log().Errorf("telegram agent: session for binding %d: %v", b.ID, session.error());
    return Plain("Could not load conversation.");
  }
  const std::string id = *session;

  // Only the member whose message started the turn may answer its tool
  // calls; the prompts of an ended turn answer nothing.
  auto prompts = std::make_shared<TurnPrompts>();
  core::State* state = state_;
  bridge.RegisterSessionConfirmNotifier(
      id, [state, prompts, user, chat = b.ChatID, starter = r.SenderTelegramUserID](
              const std::string& confirm_id, const std::string& title,
              const std::vector<agentcore::ConfirmField>& fields) {
        {
          std::lock_guard lock(prompts->mu);
          prompts->ids.push_back(confirm_id);
        }
        if (state->hooks.SendToolConfirm) {
          state->hooks.SendToolConfirm(user, chat, starter, confirm_id, PromptText(title, fields));
        }
      });
  Finally unregister([&bridge, state, prompts, id, user] {
    bridge.UnregisterSessionConfirmNotifier(id);
    std::vector<std::string> ids;
    {
      std::lock_guard lock(prompts->mu);
      ids.swap(prompts->ids);
    }
    for (const auto& c : ids) {
      (void)bridge.ResolveChatConfirm(user, c, false);
      (void)state->tool_starters.Starter(c, true);
    }
  });

  // The assistant reaches the other scopes through this tool whatever the
  // chat's list names.
  if (std::find(tools.begin(), tools.end(), kLoadScopeContextTool) == tools.end()) {
    tools.emplace_back(kLoadScopeContextTool);
  }
  auto [ctx, cancel] = context::WithTimeout(context::Background(), deps_.turn_limit);
  Finally end_ctx([&cancel] { cancel(); });
  auto err = bridge.SendChatTurn(ctx, user, id, r.RawText, connection, model, tools);
  if (ctx.IsDone()) {
    // The wait was cut: the run is stopped too, so it neither goes on
    // working nor asks for anything the chat can no longer answer.
    (void)bridge.InterruptChatTurn(user, id);
    Log().Warnf("telegram agent: turn of session %s cut after %v", id, deps_.turn_limit);
    return Plain(global::Sprintf("AI request failed: no reply within %v", deps_.turn_limit));
  }
  if (err) return Plain("AI request failed: " + err.Text());
  auto reply = bridge.LastChatReplyText(context::Background(), user, id);
  if (!reply.ok()) return Plain("Could not read the reply.");
  if (core::Trim(*reply).empty()) return Plain("The assistant returned an empty reply.");
  return Marked(*reply);
}

global::Result<std::pair<std::uint64_t, std::string>> AgentMode::ResolveConnectionAndModel(
    std::uint64_t user) const {
  const auto scope = ReadTelegramScope(user);
  std::uint64_t connection = scope && scope->ConnectionID ? *scope->ConnectionID : 0;
  if (connection == 0) {
    auto rows = deps_.ai_connections(user);
    if (!rows.ok() || rows->empty()) return global::Error::New(std::string(kNoAIDatasource));
    connection = std::min_element(rows->begin(), rows->end(), [](const auto& a, const auto& b) {
                   return a.ID < b.ID;
                 })->ID;
  }
  if (scope && !scope->Model.empty()) return std::pair{connection, scope->Model};
  auto models = FetchAllModels(user, connection);
  if (!models.ok() || models->empty()) return global::Error::New(std::string(kNoModel));
  return std::pair{connection, models->front()};
}

std::optional<aichat::Scope> AgentMode::ReadTelegramScope(std::uint64_t user) const {
  auto rows = deps_.store().Handle().Find<aichat::Scope>("user_id = ? AND scope = ?",
                                                          {user, std::string(kTelegramScope)},
                                                          {.order = "id DESC", .limit = 1});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return rows->front();
}

global::Result<std::string> AgentMode::ChatSession(const context::Context& c, const Binding& b, std::uint64_t user,
                                                   const std::string& model, std::uint64_t connection,
                                                   const std::optional<std::optional<ModeState>>& state) const {
  core::AgentsChatBridge* bridge = deps_.bridge();
  if (bridge == nullptr) return global::Error::New(std::string(core::kNoAgentsApp));
  const core::Store store = deps_.store();
  global::Result<ModeState> row = global::errs::kNotFound;
  if (!state) {
    row = store.Handle().First<ModeState>("binding_id = ?", {b.ID});
  } else if (*state) {
    row = **state;
  }
  if (row.ok()) {
    auto it = row->Scope.find(std::string(kSessionKey));
    if (it != row->Scope.end() && !it->second.empty() && bridge->ChatSessionAlive(c, user, it->second)) {
      return it->second;
    }
  }
  const std::string title = b.ChatTitle.empty() ? "Telegram Chat" : "Telegram: " + b.ChatTitle;
  auto made = bridge->CreateChatSession(c, user, std::string(kTelegramScope), title, model, connection);
  if (!made.ok()) return made.error();
  global::Error saved;
  if (row.ok()) {
    row->Scope[std::string(kSessionKey)] = *made;
    row->UpdatedAt = store.Now();
    saved = store.Handle().Save(*row);
  } else {
    ModeState s{.BindingID = b.ID, .Mode = "agent", .Scope = {{std::string(kSessionKey), *made}},
                .UpdatedAt = store.Now()};
    saved = store.Handle().Insert(s);
  }
  // The turn still runs; the next one makes another session.
  if (saved) Log().Errorf("telegram agent: store session of binding %d: %v", b.ID, saved);
  return *made;
}

void AgentMode::ClearConversation(std::uint64_t binding_id) const {
  const core::Store store = deps_.store();
  auto row = store.Handle().First<ModeState>("binding_id = ?", {binding_id});
  if (!row.ok()) return;
  row->Scope.erase(std::string(kSessionKey));
  row->UpdatedAt = store.Now();
  (void)store.Handle().Save(*row);
}

global::Result<std::vector<std::string>> AgentMode::FetchAllModels(std::uint64_t user,
                                                                   std::uint64_t connection) const {
  return deps_.models(user, connection);
}

// ---------------------------------------------------------------- set-up flows

ModeResponse AgentMode::NewChatResponse(const Binding& b, std::uint64_t user) {
  ClearConversation(b.ID);
  const auto scope = ReadTelegramScope(user);
  if (scope && scope->ConnectionID && *scope->ConnectionID != 0 && !scope->Model.empty()) {
    const std::uint64_t conn = *scope->ConnectionID;
    std::string label = global::Sprintf("Connection #%d", conn);
    if (auto rows = deps_.ai_connections(user); rows.ok()) {
      for (const auto& c : *rows) {
        if (c.ID == conn) label = c.Label;
      }
    }
    if (deps_.set_mode) deps_.set_mode(b, "agent");
    ModeResponse r = Marked(global::Sprintf(
        "New conversation started.\n\nCurrent AI: *%s* — %s\n\nSend me a message to start chatting.", label,
        scope->Model));
    r.InlineActions = core::InlineActionsRequest{
        .Rows = {{{.Text = "Change AI Settings",
                   .Apply = [this, id = b.ID, user] { return ConnectionSelection(id, user); }}}}};
    return r;
  }
  ModeResponse choice = ConnectionSelection(b.ID, user);
  choice.Reply = "New conversation started.\n\nNo AI connection configured yet — pick one:\n\n" + choice.Reply;
  return choice;
}

ModeResponse AgentMode::EndChatResponse(const Binding& b) {
  ClearConversation(b.ID);
  if (deps_.set_mode) deps_.set_mode(b, "app");
  return Plain("AI chat ended. The bot is back to command mode.");
}

ModeResponse AgentMode::ConnectionSelection(std::uint64_t binding_id, std::uint64_t user) const {
  auto rows = deps_.ai_connections(user);
  std::vector<datasrc::core::Connection> list = rows.ok() ? *rows : std::vector<datasrc::core::Connection>{};
  if (!rows.ok()) Log().Errorf("telegram agent: AI connections of user %d: %v", user, rows.error());
  if (list.empty()) return Plain("No AI connections found. Add one in Terminal → Settings → AI.");
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Label < b.Label; });
  if (list.size() == 1) return ModelSelection(binding_id, user, 0, {.connection = list[0].ID, .label = list[0].Label});
  core::InlineActionsRequest rows_out;
  for (const auto& c : list) {
    Choice choice{.connection = c.ID, .label = c.Label};
    rows_out.Rows.push_back({{.Text = c.Label, .Apply = [this, binding_id, user, choice] {
                                return ModelSelection(binding_id, user, 0, choice);
                              }}});
  }
  ModeResponse r = Plain("Select an AI connection:");
  r.InlineActions = std::move(rows_out);
  return r;
}

ModeResponse AgentMode::ModelSelection(std::uint64_t binding_id, std::uint64_t user, int page,
                                       const Choice& c) const {
  auto models = FetchAllModels(user, c.connection);
  if (!models.ok()) return Marked(global::Sprintf("Could not load models for *%s*: %s", c.label, models.error().Text()));
  if (models->empty()) return Marked(global::Sprintf("No models returned by *%s*.", c.label));
  return ModelPage(binding_id, user, std::make_shared<const std::vector<std::string>>(std::move(*models)), page, c);
}

ModeResponse AgentMode::ModelPage(std::uint64_t binding_id, std::uint64_t user,
                                  std::shared_ptr<const std::vector<std::string>> models, int page,
                                  const Choice& c) const {
  const int pages = static_cast<int>((models->size() + kModelsPerPage - 1) / kModelsPerPage);
  page = std::clamp(page, 0, pages - 1);
  core::InlineActionsRequest rows;
  const std::size_t from = static_cast<std::size_t>(page) * kModelsPerPage;
  const std::size_t to = std::min(models->size(), from + kModelsPerPage);
  // The buttons carry only a token; the model name stays with the action.
  for (std::size_t i = from; i < to; ++i) {
    rows.Rows.push_back({{.Text = (*models)[i], .Apply = [this, binding_id, user, c, name = (*models)[i]] {
                            return ModelChosen(binding_id, user, c, name);
                          }}});
  }
  if (pages > 1) {
    std::vector<core::InlineAction> nav;
    if (page > 0) {
      nav.push_back({.Text = "← Prev", .Apply = [this, binding_id, user, models, page, c] {
                       return ModelPage(binding_id, user, models, page - 1, c);
                     }});
    }
    if (page < pages - 1) {
      nav.push_back({.Text = global::Sprintf("Next → (%d/%d)", page + 1, pages),
                     .Apply = [this, binding_id, user, models, page, c] {
                       return ModelPage(binding_id, user, models, page + 1, c);
                     }});
    }
    rows.Rows.push_back(std::move(nav));
  }
  ModeResponse r = Marked(pages == 1 ? global::Sprintf("Select a model for *%s*:", c.label)
                                     : global::Sprintf("Select a model for *%s* (page %d/%d):", c.label, page + 1,
                                                       pages));
  r.InlineActions = std::move(rows);
  return r;
}

ModeResponse AgentMode::ModelChosen(std::uint64_t binding_id, std::uint64_t user, const Choice& c,
                                    const std::string& model) const {
  if (auto err = UpsertTelegramScope(user, c.connection, model); err) {
    return Plain("Failed to save settings: " + err.Text());
  }
  if (auto b = deps_.store().FindBindingByID(binding_id); b.ok() && deps_.set_mode) deps_.set_mode(*b, "agent");
  return Marked(global::Sprintf("AI set to *%s* — %s\n\nSend me a message to start chatting.", c.label, model));
}

global::Error AgentMode::UpsertTelegramScope(std::uint64_t user, std::uint64_t connection,
                                             const std::string& model) const {
  // The choice is checked again when saved: the connection must still be
  // one of the user's AI connections, and the model one it lists.
  auto rows = deps_.ai_connections(user);
  if (!rows.ok()) return rows.error();
  if (std::none_of(rows->begin(), rows->end(), [&](const auto& c) { return c.ID == connection; })) {
    return global::Errorf("connection %d not found", connection);
  }
  auto models = FetchAllModels(user, connection);
  if (!models.ok()) return models.error();
  if (std::find(models->begin(), models->end(), model) == models->end()) {
    return global::Errorf("model %q is not offered by this connection", model);
  }
  const core::Store store = deps_.store();
  const global::Time now = store.Now();
  if (auto scope = ReadTelegramScope(user)) {
    scope->ConnectionID = connection;
    scope->Model = model;
    scope->UpdatedAt = now;
    return store.Handle().Save(*scope);
  }
  aichat::Scope row{.UserID = user,
                    .ScopeKey = std::string(kTelegramScope),
                    .Name = std::string(kTelegramScopeName),
                    .ConnectionID = connection,
                    .Model = model,
                    .CreatedAt = now,
                    .UpdatedAt = now};
  return store.Handle().Insert(row);
}

// ---------------------------------------------------------------- registration

std::shared_ptr<AgentMode> RegisterModes(core::State& state, ModesOptions o) {
  auto store = o.agent.store;
  state.modes.Register(std::make_shared<AppMode>(*o.registry, store, std::move(o.app_enabled)));
  auto agent = std::make_shared<AgentMode>(std::move(o.agent), state);
  state.modes.Register(agent);
  std::weak_ptr<AgentMode> weak = agent;
  state.hooks.NewChatResponse = [weak](const Binding& b, std::uint64_t user) {
    auto m = weak.lock();
    return m ? m->NewChatResponse(b, user) : core::ModeResponse{};
  };
  state.hooks.EndChatResponse = [weak](const Binding& b) {
    auto m = weak.lock();
    return m ? m->EndChatResponse(b) : core::ModeResponse{};
  };
  state.hooks.ResolveChatConfirm = [bridge = agent->BridgeSource()](std::uint64_t user, const std::string& id,
                                                                     bool allow) {
    core::AgentsChatBridge* b = bridge();
    return b != nullptr && b->ResolveChatConfirm(user, id, allow);
  };
  return agent;
}

}  // namespace telegram_bot::modes
