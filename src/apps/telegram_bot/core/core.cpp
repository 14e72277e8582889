#include "apps/telegram_bot/core/core.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "apps/telegram_bot/builtinmeta/builtinmeta.hpp"
#include "apps/telegram_bot/internal/log.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/random.hpp"
#include "user/twofa.hpp"

namespace telegram_bot::core {

const global::Error kErrCodeNotFound = global::Error::New("pair code not found");
const global::Error kErrCodeUsed = global::Error::New("pair code already used");
const global::Error kErrCodeExpired = global::Error::New("pair code expired");

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

global::Result<std::string> RandomCode() {
  auto bytes = global::GenerateRandomBytes(10);
  if (!bytes.ok()) return bytes.error();
  std::string enc = user::Base32Encode(std::string(bytes->begin(), bytes->end()));
  for (auto& ch : enc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 16 characters; the code shows the first twelve in three groups.
  return enc.substr(0, 4) + "-" + enc.substr(4, 4) + "-" + enc.substr(8, 4);
}

}  // namespace

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// ---------------------------------------------------------------- rate limit

bool RateLimiter::AllowCommand(std::uint64_t binding_id) {
  if (o_.limit <= 0 || binding_id == 0) {
    ++allowed_;
    return true;
  }
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  auto& hits = buckets_[binding_id];
  const auto oldest = now - o_.window;
  std::erase_if(hits, [&](const clk::TimePoint& t) { return t <= oldest; });
  if (hits.size() >= static_cast<std::size_t>(o_.limit)) {
    ++rejected_;
    return false;
  }
  hits.push_back(now);
  ++allowed_;
  return true;
}

std::string WindowText(std::chrono::nanoseconds window) {
  using namespace std::chrono;
  if (window.count() > 0 && window % minutes(1) == nanoseconds(0)) {
    return global::Sprintf("%dm", duration_cast<minutes>(window).count());
  }
  if (window.count() > 0 && window % seconds(1) == nanoseconds(0)) {
    return global::Sprintf("%ds", duration_cast<seconds>(window).count());
  }
  return global::Sprintf("%v", window);
}

std::vector<ratelimit::InboundStat> RateLimiter::Snapshot() const {
  ratelimit::InboundStat s{.Source = "telegram", .Name = "bot commands", .Kind = "commands"};
  if (o_.limit <= 0) {
    s.Limit = "disabled";
    s.Allowed = allowed_.load();
    s.Rejected = rejected_.load();
    return {s};
  }
  s.Limit = global::Sprintf("%d / %s per binding", o_.limit, WindowText(o_.window));
  const auto oldest = clock_->Now() - o_.window;
  std::lock_guard lock(mu_);
  std::uint64_t busiest = 0;
  std::size_t most = 0;
  for (const auto& [id, hits] : buckets_) {
    const auto n = static_cast<std::size_t>(std::count_if(hits.begin(), hits.end(), [&](auto t) { return t > oldest; }));
    if (n > most) {
      most = n;
      busiest = id;
    }
  }
  s.Allowed = allowed_.load();
  s.Rejected = rejected_.load();
  if (most > 0) {
    s.Busiest = global::Sprintf("binding #%d", busiest);
    s.BusiestValue = global::Sprintf("%d/%d", most, o_.limit);
    s.AtCap = most >= static_cast<std::size_t>(o_.limit);
  }
  return {s};
}

// ---------------------------------------------------------------- state

void ToolStarters::Record(const std::string& confirm_id, std::int64_t telegram_user_id) {
  std::lock_guard lock(mu_);
  // Prompts answered elsewhere (or never) leave entries behind; the map
  // stays bounded.
  if (starters_.size() >= kMaxToolStarters) starters_.erase(starters_.begin());
  starters_[confirm_id] = telegram_user_id;
}

std::int64_t ToolStarters::Starter(const std::string& confirm_id, bool take) {
  std::lock_guard lock(mu_);
  auto it = starters_.find(confirm_id);
  if (it == starters_.end()) return 0;
  const std::int64_t who = it->second;
  if (take) starters_.erase(it);
  return who;
}

global::Installed<State> InstallState() { return global::Install<State>(); }
State& Current() { return global::SlotOf<State>().Get(); }

// ---------------------------------------------------------------- store

void Store::EnsureTables() const {
  db::EnsureTable<Binding>(&h_);
  db::EnsureTable<PairCode>(&h_);
  db::EnsureTable<AclRule>(&h_);
  db::EnsureTable<ModeState>(&h_);
  db::EnsureTable<PendingConfirmation>(&h_);
  db::EnsureTable<AuditEntry>(&h_);
  db::EnsureTable<DefaultUserPolicy>(&h_);
  db::EnsureTable<UserPolicy>(&h_);
}

global::Time Store::Now() const { return global::Time::FromSys(clock_->Now()); }

global::Result<Binding> Store::FindBinding(std::uint64_t user_id, std::int64_t chat_id) const {
  return h_.First<Binding>("terminal_user_id = ? AND chat_id = ?", {user_id, chat_id});
}

global::Result<Binding> Store::FindBindingByID(std::uint64_t id) const {
  return h_.First<Binding>("id = ?", {id});
}

global::Result<std::vector<Binding>> Store::ListBindings(std::uint64_t user_id) const {
  return h_.Find<Binding>("terminal_user_id = ?", {user_id}, {.order = "created_at DESC, id DESC"});
}

void Store::UpdateLastSeen(std::uint64_t binding_id) const {
  (void)h_.Exec("UPDATE telegram_bot_bindings SET last_seen_at = ? WHERE id = ?", {Now(), binding_id});
}

global::Error Store::MigrateChatID(std::uint64_t user_id, std::int64_t old_chat, std::int64_t new_chat) const {
  auto r = h_.Exec("UPDATE telegram_bot_bindings SET chat_id = ? WHERE terminal_user_id = ? AND chat_id = ?",
                   {new_chat, user_id, old_chat});
  return r.ok() ? global::Error{} : r.error();
}

global::Error Store::DeleteBindingsForChat(std::uint64_t user_id, std::int64_t chat_id) const {
  auto r = h_.DeleteWhere<Binding>("terminal_user_id = ? AND chat_id = ?", {user_id, chat_id});
  return r.ok() ? global::Error{} : r.error();
}

void Store::DeleteBindingDependents(std::uint64_t binding_id) const {
  (void)h_.DeleteWhere<DefaultUserPolicy>("binding_id = ?", {binding_id});
  (void)h_.DeleteWhere<UserPolicy>("binding_id = ?", {binding_id});
  (void)h_.DeleteWhere<AclRule>("binding_id = ?", {binding_id});
  (void)h_.DeleteWhere<ModeState>("binding_id = ?", {binding_id});
}

global::Result<PairCode> Store::GeneratePairCode(std::uint64_t user_id, std::string label, std::string role) const {
  auto code = RandomCode();
  if (!code.ok()) return code.error();
  const auto now = Now();
  PairCode c{.Code = *code,
             .TerminalUserID = user_id,
             .Label = std::move(label),
             .Role = role.empty() ? std::string(kDefaultRole) : std::move(role),
             .ExpiresAt = now.Add(kPairCodeLifetime),
             .CreatedAt = now};
  if (auto err = h_.Insert(c); err) return err;
  return c;
}

global::Result<PairCode> Store::FindPairCode(std::string_view code) const {
  std::string text = Trim(code);
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return h_.First<PairCode>("code = ?", {text});
}

global::Result<Binding> Store::RedeemPairCode(const Redemption& r) const {
  auto code = FindPairCode(r.code);
  if (!code.ok() || code->TerminalUserID != r.user_id) return kErrCodeNotFound;
  if (code->UsedAt) return kErrCodeUsed;
  const auto now = Now();
  // Expired from its expiry instant on, as the claim below counts it.
  if (!now.Before(code->ExpiresAt)) return kErrCodeExpired;

  Binding out;
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    // The claim: of two chats racing for one code only one update counts.
    auto claimed = tx.Exec(
        "UPDATE telegram_bot_pair_codes SET used_at = ? WHERE code = ? AND used_at IS NULL AND expires_at > ?",
        {now, code->Code, now});
    if (!claimed.ok()) return claimed.error();
    if (*claimed == 0) {
      auto again = tx.First<PairCode>("id = ?", {code->ID});
      if (again.ok() && again->UsedAt) return kErrCodeUsed;
      return kErrCodeExpired;
    }
    auto existing = tx.First<Binding>("terminal_user_id = ? AND chat_id = ?", {code->TerminalUserID, r.chat_id});
    if (!existing.ok() && !existing.error().Is(global::errs::kNotFound)) return existing.error();
    bool created = false;
    if (existing.ok()) {
      out = *existing;
      out.TerminalUserID = code->TerminalUserID;
      out.ChatType = r.chat_type;
      out.ChatTitle = r.chat_title;
      out.TelegramUsername = r.telegram_username;
      out.TelegramName = r.telegram_name;
      out.Role = code->Role;
      out.Label = code->Label;
      out.LastSeenAt = now;
      (void)tx.Save(out);
    } else {
      out = Binding{.TerminalUserID = code->TerminalUserID,
                    .ChatID = r.chat_id,
                    .ChatType = r.chat_type,
                    .ChatTitle = r.chat_title,
                    .TelegramUserID = r.telegram_user_id,
                    .TelegramUsername = r.telegram_username,
                    .TelegramName = r.telegram_name,
                    .Role = code->Role,
                    .Label = code->Label,
                    .CreatedAt = now,
                    .LastSeenAt = now};
      if (auto e = tx.Insert(out); e) return e;
      created = true;
    }
    (void)tx.Exec("UPDATE telegram_bot_pair_codes SET used_binding_id = ? WHERE id = ?", {out.ID, code->ID});
    if (created) Store(tx, *hooks_, *clock_).EnsureDefaultUserPolicy(out.ID);
    return {};
  });
  if (err) return err;
  if (hooks_->OnBindingChanged && out.ID != 0) hooks_->OnBindingChanged(out);
  return out;
}

Store::Policy Store::ResolvePolicy(std::uint64_t binding_id, std::int64_t telegram_user_id) const {
  Policy p;
  auto def = h_.First<DefaultUserPolicy>("binding_id = ?", {binding_id});
  if (!def.ok()) return p;
  p.commands = def->AllowedCommands;
  p.agent_tools = def->AllowedAgentTools;
  if (telegram_user_id != 0) {
    auto over = h_.First<UserPolicy>("binding_id = ? AND telegram_user_id = ?", {binding_id, telegram_user_id});
    if (over.ok()) {
      if (over->AllowedCommands) p.commands = *over->AllowedCommands;
      if (over->AllowedAgentTools) p.agent_tools = *over->AllowedAgentTools;
    }
  }
  return p;
}

void Store::EnsureDefaultUserPolicy(std::uint64_t binding_id) const {
  std::vector<std::string> defaults;
  if (hooks_->AppCommandIDs) defaults = hooks_->AppCommandIDs();
  for (const auto& s : builtinmeta::Specs()) {
    if (!s.AlwaysAllowed) defaults.push_back(s.ID);
  }
  auto row = h_.First<DefaultUserPolicy>("binding_id = ?", {binding_id});
  if (!row.ok()) {
    DefaultUserPolicy p{.BindingID = binding_id, .AllowedCommands = defaults, .UpdatedAt = Now()};
    (void)h_.Insert(p);
    return;
  }
  bool appended = false;
  for (const auto& c : defaults) {
    if (!Contains(row->AllowedCommands, c)) {
      row->AllowedCommands.push_back(c);
      appended = true;
    }
  }
  if (!appended) return;
  row->UpdatedAt = Now();
  (void)h_.Save(*row);
}

Store::Verdict Store::EvaluateCommand(const Binding* binding, std::int64_t telegram_user_id,
                                      std::string_view command) const {
  if (binding == nullptr) return {false, "no binding"};
  if (const auto* spec = builtinmeta::Find(command); spec != nullptr && spec->AlwaysAllowed) return {true, ""};
  const Policy p = ResolvePolicy(binding->ID, telegram_user_id);
  if (Contains(p.commands, command) || Contains(p.commands, "*")) return {true, ""};
  return {false, "not in allowlist"};
}

void Store::AuditWrite(AuditEntry e) const {
  if (e.CreatedAt.IsZero()) e.CreatedAt = Now();
  if (auto err = h_.Insert(e); err) Log().Errorf("telegram_bot: audit write failed: %v", err);
}

}  // namespace telegram_bot::core
