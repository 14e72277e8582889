#include "apps/telegram_bot/core/dispatch.hpp"

#include <algorithm>
#include <utility>

#include "apps/telegram_bot/internal/log.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace telegram_bot::core {

const global::Error kErrModeUnavailable = global::Error::New("mode is not available for this binding");
const global::Error kErrConfirmationExpired = global::Error::New("confirmation expired");
const global::Error kErrConfirmationNotYours = global::Error::New("confirmation is not for this user");

namespace {

constexpr const char* kNotPaired =
    "This chat is not paired. Run `/pair <code>` with a pairing code from the Terminal Telegram Bot settings.";

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string FullName(const telegram::User& u) { return Trim(u.FirstName + " " + u.LastName); }

telegram::SendOptions Plain() { return {}; }
telegram::SendOptions Markdown() { return {.parse_mode = std::string(telegram::kMarkdown)}; }

}  // namespace

void ParseCommand(std::string_view text, std::string& command, std::string& args) {
  command.clear();
  args.clear();
  if (text.empty() || text[0] != '/') {
    args = std::string(text);
    return;
  }
  const auto end = text.find_first_of(" \t\n");
  std::string word(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  if (end != std::string_view::npos) args = Trim(text.substr(end + 1));
  if (const auto at = word.find('@'); at != std::string::npos) word.resize(at);
  command = std::move(word);
}

global::Error SendWithParseFallback(const std::function<global::Error(std::string_view, telegram::SendOptions)>& send,
                                    std::string_view text, bool markdown,
                                    const std::optional<telegram::Keyboard>& keyboard) {
  telegram::SendOptions o{.keyboard = keyboard};
  if (markdown) o.parse_mode = std::string(telegram::kMarkdown);
  auto err = send(text, o);
  if (!err || !markdown || !err.Is(telegram::kErrCantParseEntities)) return err;
  return send(text, {.keyboard = keyboard});
}

// ---------------------------------------------------------------- registries

void ModeRegistry::Register(std::shared_ptr<Mode> m) {
  std::unique_lock lock(mu_);
  const std::string id = m->ID();
  modes_[id] = std::move(m);
}

std::shared_ptr<Mode> ModeRegistry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = modes_.find(id);
  return it == modes_.end() ? nullptr : it->second;
}

void PendingApplies::Store(const std::string& token, ApplyFn fn) {
  std::lock_guard lock(mu_);
  fns_[token] = std::move(fn);
}

std::optional<ApplyFn> PendingApplies::Pop(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = fns_.find(token);
  if (it == fns_.end()) return std::nullopt;
  ApplyFn fn = std::move(it->second);
  fns_.erase(it);
  return fn;
}

void PendingApplies::Drop(const std::vector<std::string>& tokens) {
  std::lock_guard lock(mu_);
  for (const auto& t : tokens) fns_.erase(t);
}

std::size_t PendingApplies::Size() const {
  std::lock_guard lock(mu_);
  return fns_.size();
}

// ---------------------------------------------------------------- dispatch

Dispatch::Dispatch(std::shared_ptr<BuiltInHandler> builtins, std::function<Store()> store, State& state)
    : builtins_(std::move(builtins)), store_(std::move(store)), state_(&state) {}

bool Dispatch::CommandExists(const std::string& command) const {
  if (builtins_->IsBuiltIn(command)) return true;
  if (!state_->hooks.AppCommandIDs) return false;
  const auto ids = state_->hooks.AppCommandIDs();
  return std::find(ids.begin(), ids.end(), command) != ids.end();
}

global::Error Dispatch::OnMessage(std::uint64_t user_id, telegram::Context& c) {
  const telegram::Message* m = c.Get().Msg ? &*c.Get().Msg : nullptr;
  if (m == nullptr || !m->From) return {};
  const std::string text = Trim(m->Text.value_or(""));
  std::string command, args;
  ParseCommand(text, command, args);
  const std::int64_t chat_id = m->In.ID;
  const std::string chat_title = m->In.Title.empty() ? m->In.Username : m->In.Title;
  const telegram::User& sender = *m->From;

  const Store store = store_();
  auto found = store.FindBinding(user_id, chat_id);
  const Binding* b = found.ok() ? &*found : nullptr;
  // The chat was seen: written once the answer is on its way, on every way
  // out, so that the write does not hold up the reply.
  struct SeenOnExit {
    const Store& store;
    const Binding* b;
    ~SeenOnExit() {
      if (b != nullptr) store.UpdateLastSeen(b->ID);
    }
  } seen{store, b};
  if (b == nullptr && command != "pair" && command != "help" && command != "start" && command != "chatid") {
    return c.Reply(kNotPaired, Markdown());
  }

  auto audit = [&](const char* outcome, std::string message) {
    store.AuditWrite({.BindingID = b->ID,
                      .TerminalUserID = b->TerminalUserID,
                      .ChatID = chat_id,
                      .TelegramUserID = sender.ID,
                      .TelegramUsername = sender.Username,
                      .Command = command,
                      .Args = args,
                      .Outcome = outcome,
                      .Message = std::move(message)});
  };

  if (b != nullptr && !command.empty() && CommandExists(command)) {
    const auto v = store.EvaluateCommand(b, sender.ID, command);
    if (!v.allowed) {
      audit(kOutcomeDenied, v.reason);
      return c.Reply("Not permitted: " + v.reason, Plain());
    }
  }
  if (!command.empty() && builtins_->IsBuiltIn(command)) {
    return RunBuiltIn(user_id, c, b, command, args, chat_title);
  }
  if (b == nullptr) return c.Reply("Send `/help` for available commands.", Markdown());

  if (!state_->limiter.AllowCommand(b->ID)) {
    audit(kOutcomeRateLimited, "");
    return c.Reply("Rate limit exceeded. Please slow down.", Plain());
  }

  ModeRequest req{.TerminalUserID = user_id,
                  .Bound = *b,
                  .SenderTelegramUserID = sender.ID,
                  .Command = command,
                  .Args = args,
                  .RawText = text};
  std::string mode_id = "app";
  if (command.empty()) {
    auto row = store.Handle().First<ModeState>("binding_id = ?", {b->ID});
    const bool agent_mode = row.ok() ? row->Mode == "agent" : row.error().Is(global::errs::kNotFound);
    if (agent_mode && state_->modes.Get("agent") != nullptr) {
      std::vector<std::string> tools = store.ResolvePolicy(b->ID, sender.ID).agent_tools;
      if (!tools.empty()) {
        mode_id = "agent";
        req.AgentTools = std::move(tools);
        req.State = row.ok() ? std::optional<ModeState>(std::move(row).value()) : std::nullopt;
      }
    }
  }
  auto mode = state_->modes.Get(mode_id);
  if (mode == nullptr) return {};
  // The mode is read: the chat's next update may run beside this one's
  // command or agent turn, which can take long (a second message is told
  // that a turn is pending; a pressed button reaches the running turn).
  ChatLanes::Release();
  const ModeResponse r = mode->Handle(req);
  return WriteResponse(c, b, mode_id, command, args, Answer::kReply, r);
}

global::Error Dispatch::RunBuiltIn(std::uint64_t user_id, const telegram::Context& c, const Binding* b,
                                   const std::string& command, const std::string& args,
                                   const std::string& chat_title) {
  const telegram::Message& m = *c.Get().Msg;
  const telegram::User& sender = *m.From;
  ModeRequest req{.TerminalUserID = user_id,
                  .SenderTelegramUserID = sender.ID,
                  .Command = command,
                  .Args = args,
                  .RawText = m.Text.value_or("")};
  const std::string raw = m.Text.value_or("");
  for (const auto& e : m.Entities) {
    if (e.Type == "mention") {
      std::string name = telegram::EntityText(raw, e);
      if (name.starts_with("@")) name.erase(0, 1);
      req.Mentions.push_back({.UserID = 0, .Username = name});
    } else if (e.Type == "text_mention" && e.Who) {
      req.Mentions.push_back({.UserID = e.Who->ID, .Username = e.Who->Username, .Name = FullName(*e.Who)});
    }
  }
  if (b != nullptr) {
    req.Bound = *b;
  } else {
    // Never stored: what an unpaired chat's built-ins (pair, help) need.
    req.Bound = Binding{.TerminalUserID = user_id,
                        .ChatID = m.In.ID,
                        .ChatType = m.In.Type,
                        .ChatTitle = chat_title,
                        .TelegramUserID = sender.ID,
                        .TelegramUsername = sender.Username,
                        .TelegramName = FullName(sender)};
  }
  ModeResponse r = builtins_->Handle(req);
  if (!r.Reply.empty() || r.Error) {
    store_().AuditWrite({.BindingID = b ? b->ID : 0,
                         .TerminalUserID = user_id,
                         .ChatID = m.In.ID,
                         .TelegramUserID = sender.ID,
                         .TelegramUsername = sender.Username,
                         .Mode = "builtin",
                         .Command = command,
                         .Args = args,
                         .Outcome = r.Error ? kOutcomeError : kOutcomeOK,
                         .Message = FirstLine(r.Reply)});
  }
  if (b == nullptr) {
    r.Confirm.reset();
    r.InlineActions.reset();
  }
  return WriteResponse(c, b, "builtin", command, args, Answer::kReply, r);
}

global::Error Dispatch::WriteResponse(const telegram::Context& c, const Binding* b, const std::string& mode,
                                      const std::string& command, const std::string& args, Answer kind,
                                      const ModeResponse& r) {
  auto answer = [&](std::string_view text, telegram::SendOptions o) {
    return kind == Answer::kReply ? c.Reply(text, std::move(o)) : c.Edit(text, std::move(o));
  };
  const std::int64_t chat_id = c.ChatOf() ? c.ChatOf()->ID : 0;
  const std::int64_t tg_user = c.Sender() ? c.Sender()->ID : 0;
  if (r.Confirm && b != nullptr) {
    auto p = CreatePending(*b, chat_id, tg_user, r.Confirm->Command, r.Confirm->Args, mode);
    if (!p.ok()) {
      Log().Errorf("telegram_bot: confirmation create failed: %v", p.error());
      return answer("Could not start confirmation.", Plain());
    }
    if (r.Confirm->Apply) state_->applies.Store(p->Token, r.Confirm->Apply);
    telegram::Keyboard kb = {{{.Text = "Confirm", .Unique = "yes", .Data = "yes:" + p->Token},
                              {.Text = "Cancel", .Unique = "no", .Data = "no:" + p->Token}}};
    return answer(r.Confirm->Prompt, {.keyboard = std::move(kb)});
  }
  std::optional<telegram::Keyboard> kb;
  if (r.InlineActions && b != nullptr) {
    telegram::Keyboard rows;
    global::Error failed;
    for (const auto& row : r.InlineActions->Rows) {
      std::vector<telegram::Button> buttons;
      for (const auto& a : row) {
        if (Trim(a.Text).empty() || !a.Apply) continue;
        auto p = CreatePending(*b, chat_id, tg_user, command, args, mode);
        if (!p.ok()) {
          failed = p.error();
          break;
        }
        state_->applies.Store(p->Token, a.Apply);
        buttons.push_back({.Text = a.Text, .Unique = "cb", .Data = "cb:" + p->Token});
      }
      if (failed) break;
      if (!buttons.empty()) rows.push_back(std::move(buttons));
    }
    if (failed) {
      Log().Errorf("telegram_bot: inline action create failed: %v", failed);
      return answer("Could not build actions.", Plain());
    }
    kb = std::move(rows);
  }
  if (r.Error && r.Reply.empty()) return answer("Error: " + r.Error.Text(), Plain());
  std::string text = r.Reply;
  if (text.empty() && kb) text = "Updated.";
  if (text.empty()) return {};
  return SendWithParseFallback(answer, text, r.Markdown, kb);
}

global::Result<PendingConfirmation> Dispatch::CreatePending(const Binding& b, std::int64_t chat_id,
                                                            std::int64_t tg_user, const std::string& command,
                                                            const std::string& args, const std::string& mode) {
  auto token = global::GenerateRandomHexE(12);
  if (!token.ok()) return token.error();
  const Store store = store_();
  const auto now = store.Now();
  PendingConfirmation p{.Token = *token,
                        .BindingID = b.ID,
                        .ChatID = chat_id,
                        .TelegramUserID = tg_user,
                        .Command = command,
                        .Args = args,
                        .Mode = mode,
                        .ExpiresAt = now.Add(kPendingLifetime),
                        .CreatedAt = now};
  // Every button's data, with its unique name in front, must fit Telegram's
  // 64 bytes: "\fyes|yes:" and 24 hex digits is the longest (38).
  static_assert(1 + 3 + 1 + 4 + 24 <= telegram::kMaxCallbackData);
  if (auto err = store.Handle().Insert(p); err) return err;
  return p;
}

global::Result<PendingConfirmation> Dispatch::ConsumePending(const std::string& token, std::int64_t chat_id,
                                                             std::int64_t tg_user) {
  const Store store = store_();
  PendingConfirmation out;
  auto err = store.Handle().Transaction([&](const db::DB& tx) -> global::Error {
    auto row = tx.First<PendingConfirmation>("token = ?", {token});
    if (!row.ok()) return row.error();
    if (store.Now().After(row->ExpiresAt)) return kErrConfirmationExpired;
    if (row->ChatID != chat_id || row->TelegramUserID != tg_user) return kErrConfirmationNotYours;
    auto del = tx.Delete(*row);
    if (!del.ok()) return del.error();
    // A second consumer that read the row before the delete finds nothing
    // to delete and does not get it.
    if (*del == 0) return global::errs::kNotFound;
    out = *row;
    return {};
  });
  if (err) return err;
  return out;
}

std::int64_t Dispatch::SweepPending() {
  const Store store = store_();
  auto rows = store.Handle().Find<PendingConfirmation>("expires_at < ?", {store.Now()});
  if (!rows.ok() || rows->empty()) return 0;
  std::vector<std::string> tokens;
  for (const auto& r : *rows) tokens.push_back(r.Token);
  auto n = store.Handle().DeleteWhere<PendingConfirmation>("expires_at < ?", {store.Now()});
  state_->applies.Drop(tokens);
  return n.ok() ? *n : 0;
}

global::Error Dispatch::OnCallback(std::uint64_t user_id, telegram::Context& c) {
  const telegram::CallbackQuery* q = c.Callback();
  if (q == nullptr || q->From.ID == 0) return {};
  std::string data = Trim(q->Data);
  if (const auto bar = data.find('|'); bar != std::string::npos) data = data.substr(bar + 1);
  const auto colon = data.find(':');
  if (colon == std::string::npos) {
    (void)c.Respond("Unknown action.");
    return {};
  }
  const std::string action = data.substr(0, colon);
  const std::string value = data.substr(colon + 1);
  const telegram::Chat* chat = c.ChatOf();
  if (chat == nullptr) return {};
  const Store store = store_();

  if (action == "toolallow" || action == "tooldeny") {
    const bool allow = action == "toolallow";
    auto b = store.FindBinding(user_id, chat->ID);
    if (!b.ok()) {
      (void)c.Respond("Binding not found.");
      return {};
    }
    if (store.ResolvePolicy(b->ID, q->From.ID).agent_tools.empty()) {
      (void)c.Respond("Confirmation no longer valid.");
      return {};
    }
    // Only the member whose message started the turn answers its tools;
    // another member's press leaves the prompt standing. A prompt this
    // process did not post waits for nobody here and expires below.
    if (const auto starter = state_->tool_starters.Starter(value, false); starter != 0 && starter != q->From.ID) {
      store.AuditWrite({.BindingID = b->ID,
                        .TerminalUserID = user_id,
                        .ChatID = chat->ID,
                        .TelegramUserID = q->From.ID,
                        .TelegramUsername = q->From.Username,
                        .Mode = "agent",
                        .Command = action,
                        .Args = value,
                        .Outcome = kOutcomeDenied,
                        .Message = "tool confirmation pressed by another member"});
      (void)c.Respond("Confirmation no longer valid.");
      return {};
    }
    (void)state_->tool_starters.Starter(value, true);
    bool resolved = false;
    if (state_->hooks.ResolveToolConfirmation) {
      resolved = !state_->hooks.ResolveToolConfirmation(value, allow, user_id);
    }
    if (!resolved && state_->hooks.ResolveChatConfirm) resolved = state_->hooks.ResolveChatConfirm(user_id, value, allow);
    if (!resolved) {
      (void)c.Respond("Confirmation expired.");
      return c.Edit("Confirmation expired.", Plain());
    }
    (void)c.Respond(allow ? "Allowed." : "Denied.");
    return c.Edit(allow ? "✅ Allowed." : "❌ Denied.", Plain());
  }

  auto rejected = [&](const std::string& what, const global::Error& err) {
    store.AuditWrite({.TerminalUserID = user_id,
                      .ChatID = chat->ID,
                      .TelegramUserID = q->From.ID,
                      .TelegramUsername = q->From.Username,
                      .Command = value,
                      .Outcome = kOutcomeDenied,
                      .Message = what + err.Text()});
  };
  auto pending = ConsumePending(value, chat->ID, q->From.ID);
  const bool is_cb = action == "cb";
  if (!pending.ok()) {
    rejected(is_cb ? "callback action rejected: " : "confirmation rejected: ", pending.error());
    (void)c.Respond(is_cb ? "Action no longer valid." : "Confirmation no longer valid.");
    return {};
  }
  auto b = store.FindBindingByID(pending->BindingID);
  if (!b.ok()) {
    (void)c.Respond("Binding not found.");
    return {};
  }
  auto audit = [&](const char* outcome, std::string message) {
    store.AuditWrite({.BindingID = b->ID,
                      .TerminalUserID = b->TerminalUserID,
                      .ChatID = pending->ChatID,
                      .TelegramUserID = pending->TelegramUserID,
                      .TelegramUsername = q->From.Username,
                      .Mode = pending->Mode,
                      .Command = pending->Command,
                      .Args = pending->Args,
                      .Outcome = outcome,
                      .Message = std::move(message)});
  };
  const char* kExpired = "Session expired. Please run the command again.";
  if (is_cb || action == "yes") {
    auto fn = state_->applies.Pop(value);
    if (!fn) {
      audit(kOutcomeError, is_cb ? "callback session lost (server restart), user must retry"
                                 : "confirmation session lost (server restart), user must retry");
      (void)c.Respond(is_cb ? "Session expired." : kExpired);
      return c.Edit(kExpired, Plain());
    }
    const ModeResponse r = (*fn)();
    audit(is_cb ? kOutcomeOK : kOutcomeConfirmed, FirstLine(r.Reply));
    (void)c.Respond(is_cb ? "Updated." : "Confirmed.");
    return WriteResponse(c, &*b, pending->Mode, pending->Command, pending->Args, Answer::kEdit, r);
  }
  if (action == "no") {
    audit(kOutcomeCancelled, "");
    state_->applies.Drop({value});
    (void)c.Respond("Cancelled.");
    return c.Edit("Cancelled.", Plain());
  }
  (void)c.Respond("Unknown action.");
  return {};
}

global::Error Dispatch::OnMigration(std::uint64_t user_id, telegram::Context& c) {
  const auto& m = c.Get().Msg;
  if (!m || m->MigrateToChatID == 0) return {};
  const std::int64_t from = m->In.ID, to = m->MigrateToChatID;
  if (auto err = store_().MigrateChatID(user_id, from, to); err) {
    Log().Errorf("telegram_bot: MigrateChatID(user=%d, %d -> %d) failed: %v", user_id, from, to, err);
  } else {
    Log().Infof("telegram_bot: user %d migrated bindings from chat %d to %d", user_id, from, to);
  }
  return {};
}

global::Error Dispatch::OnMyChatMember(std::uint64_t user_id, telegram::Context& c) {
  const auto& mc = c.Get().MyChatMember;
  if (!mc || !mc->NewStatus || mc->In.ID == 0) return {};
  if (*mc->NewStatus != "kicked" && *mc->NewStatus != "left") return {};
  if (auto err = store_().DeleteBindingsForChat(user_id, mc->In.ID); err) {
    Log().Errorf("telegram_bot: DeleteBindingsForChat(user=%d, %d) failed: %v", user_id, mc->In.ID, err);
  } else {
    Log().Infof("telegram_bot: user %d bot removed from chat %d, bindings purged", user_id, mc->In.ID);
  }
  return {};
}

global::Error Dispatch::SetMode(const Binding& b, const std::string& mode_id) {
  auto mode = state_->modes.Get(mode_id);
  if (mode == nullptr || !mode->Available(b)) return kErrModeUnavailable;
  const Store store = store_();
  auto row = store.Handle().First<ModeState>("binding_id = ?", {b.ID});
  if (row.ok()) {
    if (auto old = state_->modes.Get(row->Mode); old != nullptr && old->ID() != mode->ID()) (void)old->OnLeave(b);
    row->Mode = mode->ID();
    row->UpdatedAt = store.Now();
    (void)store.Handle().Save(*row);
  } else if (row.error().Is(global::errs::kNotFound)) {
    ModeState s{.BindingID = b.ID, .Mode = mode->ID(), .UpdatedAt = store.Now()};
    (void)store.Handle().Insert(s);
  }
  if (state_->hooks.OnBindingChanged && b.ID != 0) state_->hooks.OnBindingChanged(b);
  return mode->OnEnter(b);
}

}  // namespace telegram_bot::core
