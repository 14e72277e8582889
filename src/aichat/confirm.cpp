#include "aichat/confirm.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "aichat/message.hpp"
#include "clk/clock.hpp"
#include "codec/uuid.hpp"
#include "concurrency/task.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/time.hpp"
#include "ws/ws.hpp"

namespace aichat {
namespace {

constexpr std::chrono::hours kConfirmWait{1};

const context::Key kSessionConfirmKey{"aichat.sessionConfirm"};

struct SessionConfirmBinding {
  std::uint64_t user_id = 0;
  std::string session_id;
  SessionConfirmFunc confirm;
};

const SessionConfirmBinding* SessionConfirmFrom(const context::Context& c) {
  return c.ValueAs<SessionConfirmBinding>(kSessionConfirmKey);
}

// One open confirmation. The answer is the one-value channel: set once,
// under the table's mutex, by the answering side, which then wakes the
// waiter by ending its wait context.
struct Pending {
  std::uint64_t user_id = 0;
  std::uint64_t message_id = 0;
  context::CancelFn wake;
  std::optional<bool> answer;
};

}  // namespace

struct ConfirmState {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
};

namespace {

ConfirmState& Table() { return global::SlotOf<ConfirmState>().Get(); }

// Moves a stored card to `state`; the outcome is not reported.
void SetConfirmState(std::uint64_t message_id, std::string_view state) {
  if (message_id == 0) return;
  db::DB h = db::MainDB();
  if (!h) return;
  (void)h.Exec("UPDATE ai_messages SET state = ? WHERE id = ?",
               {std::string(state), static_cast<std::int64_t>(message_id)});
}

// The stored card of a confirmation; 0 when it could not be stored.
std::uint64_t StoreCard(std::uint64_t conversation_id, const std::string& confirm_id, std::string_view title,
                        const std::vector<ConfirmField>& fields) {
  db::DB h = db::MainDB();
  if (!h) return 0;
  Message m{.ConversationID = conversation_id,
            .Type = kMessageTypeToolConfirm,
            .State = "pending",
            .Meta = MessageMeta{.ConfirmID = confirm_id, .Title = std::string(title), .Fields = fields},
            .CreatedAt = global::Time::Now()};
  if (auto err = h.Insert(m)) return 0;
  return m.ID;
}

}  // namespace

global::Installed<ConfirmState> InstallConfirmState() { return global::Install<ConfirmState>(); }

context::Context WithSessionConfirm(const context::Context& c, std::uint64_t user_id, std::string session_id,
                                    SessionConfirmFunc confirm) {
  return context::WithValue(
      c, kSessionConfirmKey,
      SessionConfirmBinding{.user_id = user_id, .session_id = std::move(session_id), .confirm = std::move(confirm)});
}

global::Result<bool> RequestConfirmation(const context::Context& c, std::uint64_t user_id,
                                         std::uint64_t conversation_id, std::string_view title,
                                         std::vector<ConfirmField> fields) {
  if (const SessionConfirmBinding* b = SessionConfirmFrom(c); b != nullptr && b->confirm) {
    return b->confirm(c, b->user_id, b->session_id, title, fields);
  }

  auto id = codec::NewUUIDv4();
  if (!id.ok()) return id.error();
  const std::string confirm_id = std::move(id).value();

  const std::uint64_t message_id =
      conversation_id != 0 ? StoreCard(conversation_id, confirm_id, title, fields) : 0;

  auto [wait_ctx, wake] = context::WithCancel(c);
  auto entry = std::make_shared<Pending>(Pending{.user_id = user_id, .message_id = message_id, .wake = wake});
  ConfirmState& table = Table();
  {
    std::lock_guard lock(table.mu);
    table.pending.emplace(confirm_id, entry);
  }
  // Whatever way the wait ends, the entry leaves the table; an answer that
  // took it out already decides.
  auto take_out = [&]() -> std::optional<bool> {
    std::lock_guard lock(table.mu);
    if (entry->answer) return entry->answer;
    if (auto it = table.pending.find(confirm_id); it != table.pending.end() && it->second == entry) {
      table.pending.erase(it);
    }
    return std::nullopt;
  };

  json::Value card = json::Value::object();
  card["confirmID"] = confirm_id;
  card["messageID"] = message_id;
  card["conversationID"] = conversation_id;
  card["title"] = std::string(title);
  card["fields"] = rec::ToValue(fields);
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "aichat-tool-confirm", .Data = std::move(card)}.Send();

  const clk::Clock& clock = clk::Default();
  concurrency::WaitUntil(wait_ctx, clock.Now() + kConfirmWait, clock);
  wake();  // lets go of the wait context's link to the caller's
  if (auto answer = take_out()) return *answer;

  SetConfirmState(message_id, "expired");
  if (c.IsDone()) return c.Err();
  return global::Errorf("confirmation timed out after %s", global::FormatDuration(kConfirmWait));
}

global::Error ResolveConfirmation(std::string_view confirm_id, bool approved, std::uint64_t user_id) {
  ConfirmState& table = Table();
  std::shared_ptr<Pending> entry;
  {
    std::lock_guard lock(table.mu);
    auto it = table.pending.find(std::string(confirm_id));
    if (it == table.pending.end()) return global::Error::New("confirmation not found or already resolved");
    if (it->second->user_id != user_id) return global::Error::New("not your confirmation");
    entry = std::move(it->second);
    table.pending.erase(it);
    entry->answer = approved;
  }
  SetConfirmState(entry->message_id, approved ? "confirmed" : "rejected");
  entry->wake();
  return {};
}

std::vector<PendingConfirmation> ListPendingConfirmations() {
  ConfirmState& table = Table();
  std::lock_guard lock(table.mu);
  std::vector<PendingConfirmation> out;
  out.reserve(table.pending.size());
  for (const auto& [id, p] : table.pending) {
    out.push_back({.ConfirmID = id, .UserID = p->user_id, .MessageID = p->message_id});
  }
  return out;
}

}  // namespace aichat
