// The agent mode and the AI chat set-up through the bot's manager and
// dispatcher, on SQLite and PostgreSQL: a fake Bot API on loopback feeds
// the updates, and an in-test chat bridge stands for the agents app (its
// turns answer, fail, hang or ask for a tool confirmation on demand).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aichat/scopes.hpp"
#include "apps/telegram_bot/builtins/builtins.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/dispatch.hpp"
#include "apps/telegram_bot/modes/agent_mode.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "global/format.hpp"
#include "support/fake_bot_api.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace telegram_bot;
using testsupport::FakeBotAPI;
using JSON = nlohmann::json;

constexpr const char* kToken = "778:AgentModeTokenValue_y";
constexpr std::uint64_t kOwner = 9;
constexpr std::int64_t kGroup = -1001;
constexpr std::int64_t kAnn = 501;  // pairs the group
constexpr std::int64_t kBob = 502;  // another member

// The agents app as the bot sees it. A turn's text picks what it does:
// "ask" asks for one tool confirmation and waits for its answer, "hang"
// waits until its context ends, "hold" waits for Release(), "fail" fails,
// "blank" answers white space; anything else is echoed.
class FakeBridge final : public core::AgentsChatBridge {
 public:
  struct Turn {
    std::uint64_t user = 0;
    std::string session, text, model;
    std::uint64_t connection = 0;
    std::vector<std::string> tools;
  };
  struct Made {
    std::string title, scope, model;
    std::uint64_t connection = 0;
  };

  bool Ready() const override { return true; }
  global::Result<std::string> CreateChatSession(const context::Context&, std::uint64_t user, const std::string& scope,
                                                const std::string& title, const std::string& model,
                                                std::uint64_t connection) override {
    std::lock_guard lock(mu_);
    if (fail_create) return global::Error::New("store down");
    const std::string id = "s" + std::to_string(made.size() + 1);
    made.push_back({title, scope, model, connection});
    owners_[id] = user;
    return id;
  }
  global::Error SendChatTurn(const context::Context& c, std::uint64_t user, const std::string& session,
                             const std::string& text, std::uint64_t connection, const std::string& model,
                             const std::vector<std::string>& tools) override {
    std::unique_lock lock(mu_);
    turns.push_back({user, session, text, model, connection, tools});
    if (owners_[session] != user) return global::errs::kNotFound;
    if (text == "fail") return global::Error::New("model exploded");
    if (text == "blank") {
      replies_[session] = " \n\t";
    } else if (text == "hang" || text == "hold") {
      auto reg = c.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return c.IsDone() || (text == "hold" && released_); });
      replies_[session] = "held reply";
    } else if (text == "ask") {
      const std::string id = "cf" + std::to_string(++asked_);
      auto notifier = notifiers_[session];
      waiting_[id] = {user, std::nullopt};
      lock.unlock();
      if (notifier) notifier(id, "Place order", {{.Label = "symbol", .Value = "BTC"},
                                                 {.Label = "payload", .Value = "{\"qty\":1}", .Code = true}});
      lock.lock();
      auto reg = c.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return c.IsDone() || waiting_[id].second.has_value(); });
      const bool allowed = waiting_[id].second.value_or(false);
      waiting_.erase(id);
      if (allowed) ++tool_runs;
      replies_[session] = allowed ? "tool ran" : "tool refused";
    } else {
      replies_[session] = "echo: " + text;
    }
    return {};
  }
  global::Result<std::string> LastChatReplyText(const context::Context&, std::uint64_t,
                                                const std::string& session) override {
    std::lock_guard lock(mu_);
    if (fail_read) return global::Error::New("log unreadable");
    return replies_[session];
  }
  bool ChatSessionAlive(const context::Context&, std::uint64_t user, const std::string& session) override {
    std::lock_guard lock(mu_);
    auto it = owners_.find(session);
    return it != owners_.end() && it->second == user;
  }
  bool ResolveChatConfirm(std::uint64_t user, const std::string& id, bool allow) override {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second.first != user || it->second.second) return false;
    it->second.second = allow;
    cv_.notify_all();
    return true;
  }
  void RegisterSessionConfirmNotifier(const std::string& session, core::SessionConfirmNotifier n) override {
    std::lock_guard lock(mu_);
    notifiers_[session] = std::move(n);
    ++registrations;
  }
  void UnregisterSessionConfirmNotifier(const std::string& session) override {
    std::lock_guard lock(mu_);
    notifiers_.erase(session);
  }
  bool InterruptChatTurn(std::uint64_t, const std::string& session) override {
    std::lock_guard lock(mu_);
    interrupted.push_back(session);
    return true;
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Forget(const std::string& session) {
    std::lock_guard lock(mu_);
    owners_.erase(session);
  }
  std::size_t Notifiers() {
    std::lock_guard lock(mu_);
    return notifiers_.size();
  }
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  template <class F>
  auto Locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  std::vector<Made> made;
  std::vector<Turn> turns;
  std::vector<std::string> interrupted;
  int registrations = 0;
  int tool_runs = 0;
  bool fail_create = false;
  bool fail_read = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::uint64_t> owners_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, core::SessionConfirmNotifier> notifiers_;
  std::map<std::string, std::pair<std::uint64_t, std::optional<bool>>> waiting_;
  int asked_ = 0;
  bool released_ = false;
};

datasrc::core::Connection AI(std::uint64_t id, const std::string& label) {
  return {.ID = id, .Label = label, .UserID = kOwner, .Service = "ollama", .Category = "ai"};
}

global::Result<std::vector<std::string>> Models(global::Result<std::vector<std::string>> r) { return r; }

std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class AgentModeTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_.endpoints = {.base_url = api_.URL(), .idle_pause = std::chrono::milliseconds(5)};
    auto store = [this] { return core::Store(h_, state_.hooks); };
    store().EnsureTables();
    ASSERT_FALSE(db::Migrate(h_, rec::Info<aichat::Scope>()));
    state_.hooks.TypingStarter = [this](std::uint64_t, std::int64_t) {
      ++typing_starts_;
      return std::function<void()>([this] { ++typing_stops_; });
    };
    state_.hooks.SendToolConfirm = [this](std::uint64_t user, std::int64_t chat, std::int64_t starter,
                                          const std::string& id, const std::string& text) {
      state_.tool_starters.Record(id, starter);
      std::lock_guard lock(mu_);
      prompts_.push_back({.user = user, .chat = chat, .id = id, .text = text});
    };
    dispatch_ = std::make_shared<core::Dispatch>(std::make_shared<builtins::BuiltIns>(store, state_.hooks), store,
                                                 state_);
    agent_ = modes::RegisterModes(
        state_, {.registry = &registry_,
                 .app_enabled = [](const std::string&, std::uint64_t) { return true; },
                 .agent = {.store = store,
                           .set_mode = [this](const Binding& b, const std::string& m) { (void)dispatch_->SetMode(b, m); },
                           .ai_enabled = [this](std::uint64_t) { return ai_enabled_.load(); },
                           .ai_connections =
                               [this](std::uint64_t user) -> global::Result<std::vector<datasrc::core::Connection>> {
                             std::lock_guard lock(mu_);
                             std::vector<datasrc::core::Connection> out;
                             for (const auto& c : connections_) {
                               if (c.UserID == user) out.push_back(c);
                             }
                             return out;
                           },
                           .models = [this](std::uint64_t, std::uint64_t conn) -> global::Result<std::vector<std::string>> {
                             std::lock_guard lock(mu_);
                             ++model_fetches_;
                             auto it = models_.find(conn);
                             if (it == models_.end()) return std::vector<std::string>{};
                             return it->second;
                           },
                           .bridge = [this]() -> core::AgentsChatBridge* { return bridge_on_ ? &bridge_ : nullptr; },
                           .turn_limit = std::chrono::milliseconds(400)}});
    manager_ = std::make_unique<core::Manager>(dispatch_);
    ASSERT_FALSE(manager_->Start(kOwner, kToken));
  }
  void TearDown() override {
    bridge_.Release();
    manager_.reset();
    DialectTest::TearDown();
  }

  core::Store Data() { return core::Store(h_, state_.hooks); }

  std::vector<JSON> Sent(std::size_t from) {
    std::vector<JSON> out;
    const auto calls = api_.Calls("sendMessage");
    for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].params);
    return out;
  }
  // Sends a text and returns the first answer it caused (its parameters).
  JSON Say(std::int64_t from, const std::string& text) {
    const auto before = api_.Calls("sendMessage").size();
    api_.Script(api_.Text(kGroup, from, text, 0, "group", from == kAnn ? "ann" : "bob"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }))
        << "no answer to " << text;
    auto sent = Sent(before);
    return sent.empty() ? JSON::object() : sent.front();
  }
  std::string Text(std::int64_t from, const std::string& text) { return Say(from, text).value("text", "<none>"); }

  // Presses a button the bot answers and then edits the message of;
  // returns the notice and the edit (its parameters). The edit comes after
  // the notice, so both are waited for: the next step sees only its own.
  std::pair<std::string, JSON> Press(std::int64_t from, const std::string& data) {
    const auto answers = api_.Calls("answerCallbackQuery").size();
    const auto edits = api_.Calls("editMessageText").size();
    api_.Script(api_.Press(kGroup, from, data));
    EXPECT_TRUE(api_.WaitForCalls("answerCallbackQuery", answers)) << "no notice for " << data;
    EXPECT_TRUE(api_.WaitForCalls("editMessageText", edits)) << "no edit for " << data;
    const auto calls = api_.Calls("answerCallbackQuery");
    const auto edited = api_.Calls("editMessageText");
    return {calls.size() > answers ? calls[answers].params.value("text", "") : "<none>",
            edited.size() > edits ? edited[edits].params : JSON()};
  }
  // Presses a button the bot refuses: the notice is the last thing it does
  // for the press, and the message stays as it was. Returns the notice.
  std::string Refused(std::int64_t from, const std::string& data) {
    const auto answers = api_.Calls("answerCallbackQuery").size();
    const auto edits = api_.Calls("editMessageText").size();
    api_.Script(api_.Press(kGroup, from, data));
    EXPECT_TRUE(api_.WaitForCalls("answerCallbackQuery", answers)) << "no notice for " << data;
    EXPECT_EQ(api_.Calls("editMessageText").size(), edits) << "a refused press edited its message: " << data;
    const auto calls = api_.Calls("answerCallbackQuery");
    return calls.size() > answers ? calls[answers].params.value("text", "") : "<none>";
  }

  // The buttons of a reply, row by row: text and callback data.
  static std::vector<std::vector<std::pair<std::string, std::string>>> Buttons(const JSON& msg) {
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    if (!msg.contains("reply_markup")) return rows;
    for (const auto& row : msg["reply_markup"]["inline_keyboard"]) {
      rows.emplace_back();
      for (const auto& b : row) rows.back().emplace_back(b["text"], b["callback_data"]);
    }
    return rows;
  }
  static std::vector<std::vector<std::string>> Labels(const JSON& msg) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : Buttons(msg)) {
      out.emplace_back();
      for (const auto& [text, data] : row) {
        EXPECT_LE(data.size(), telegram::kMaxCallbackData) << data;
        out.back().push_back(text);
      }
    }
    return out;
  }
  static std::string DataOf(const JSON& msg, const std::string& label) {
    for (const auto& row : Buttons(msg)) {
      for (const auto& [text, data] : row) {
        if (text == label) return data;
      }
    }
    ADD_FAILURE() << "no button " << label << " in " << msg.dump();
    return "";
  }

  Binding PairGroup(std::vector<std::string> agent_tools = {"t_order", "t_quote"}) {
    auto code = Data().GeneratePairCode(kOwner, "desk", "");
    EXPECT_TRUE(code.ok());
    EXPECT_EQ(Text(kAnn, "/pair " + code->Code), "Paired. Role: owner. Chat ID: -1001.");
    auto b = Data().FindBinding(kOwner, kGroup);
    EXPECT_TRUE(b.ok());
    auto p = h_.First<DefaultUserPolicy>("binding_id = ?", {b->ID});
    EXPECT_TRUE(p.ok());
    p->AllowedAgentTools = std::move(agent_tools);
    EXPECT_FALSE(h_.Save(*p));
    return *b;
  }

  std::optional<aichat::Scope> TelegramScope() {
    auto rows = h_.Find<aichat::Scope>("user_id = ? AND scope = ?", {kOwner, std::string("telegram")});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    EXPECT_EQ(rows->size(), 1u);
    return rows->back();
  }
  std::string StoredSession(std::uint64_t binding) {
    auto row = h_.First<ModeState>("binding_id = ?", {binding});
    if (!row.ok()) return "<no row>";
    auto it = row->Scope.find("sessionID");
    return it == row->Scope.end() ? "" : it->second;
  }
  std::string StoredMode(std::uint64_t binding) {
    auto row = h_.First<ModeState>("binding_id = ?", {binding});
    return row.ok() ? row->Mode : "<no row>";
  }

  struct Prompt {
    std::uint64_t user = 0;
    std::int64_t chat = 0;
    std::string id, text;
  };
  std::vector<Prompt> Prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  FakeBotAPI api_{kToken};
  core::State state_;
  commands::Registry registry_;
  FakeBridge bridge_;
  std::atomic<bool> bridge_on_{true};
  std::atomic<bool> ai_enabled_{true};
  std::atomic<int> typing_starts_{0};
  std::atomic<int> typing_stops_{0};
  std::mutex mu_;
  std::vector<datasrc::core::Connection> connections_;
  std::map<std::uint64_t, global::Result<std::vector<std::string>>> models_;
  int model_fetches_ = 0;
  std::vector<Prompt> prompts_;
  std::shared_ptr<core::Dispatch> dispatch_;
  std::shared_ptr<modes::AgentMode> agent_;
  std::unique_ptr<core::Manager> manager_;
};

TEST_P(AgentModeTest, TurnsReplyInTheChatsOneSessionUntilTheAgentsAppForgetsIt) {
  connections_ = {AI(12, "Second"), AI(4, "Main")};
  models_.insert_or_assign(4, Models(std::vector<std::string>{"m-first", "m-second"}));
  const Binding b = PairGroup();

  const JSON first = Say(kAnn, "  hello *there*  ");
  EXPECT_EQ(first.value("text", ""), "echo: hello *there*");
  EXPECT_EQ(first.value("parse_mode", ""), "Markdown");
  ASSERT_EQ(bridge_.made.size(), 1u);
  EXPECT_EQ(bridge_.made[0].title, "Telegram: Chat -1001");
  EXPECT_EQ(bridge_.made[0].scope, "telegram");
  EXPECT_EQ(bridge_.made[0].connection, 4u) << "the AI connection with the lowest ID";
  EXPECT_EQ(bridge_.made[0].model, "m-first") << "the connection's first model";
  ASSERT_EQ(bridge_.turns.size(), 1u);
  EXPECT_EQ(bridge_.turns[0].text, "hello *there*");
  EXPECT_EQ(bridge_.turns[0].user, kOwner);
  EXPECT_EQ(bridge_.turns[0].tools, (std::vector<std::string>{"t_order", "t_quote", "load_scope_context"}));
  EXPECT_EQ(StoredSession(b.ID), "s1");
  EXPECT_EQ(StoredMode(b.ID), "agent");

  EXPECT_EQ(Text(kAnn, "again"), "echo: again");
  EXPECT_EQ(bridge_.made.size(), 1u) << "the stored session is reused";
  EXPECT_EQ(bridge_.turns.back().session, "s1");

  // The agents app no longer has it: the next turn makes another.
  bridge_.Forget("s1");
  EXPECT_EQ(Text(kAnn, "third"), "echo: third");
  ASSERT_EQ(bridge_.made.size(), 2u);
  EXPECT_EQ(StoredSession(b.ID), "s2");

  // Unbalanced Markdown still reaches the chat, as plain text.
  const auto before = api_.Calls("sendMessage").size();
  EXPECT_EQ(Text(kAnn, "half *bold"), "echo: half *bold");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() == before + 2; }));
  EXPECT_FALSE(api_.Calls("sendMessage").back().params.contains("parse_mode"));

  EXPECT_EQ(typing_starts_.load(), 4);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return typing_stops_.load() == 4; }));
  EXPECT_EQ(bridge_.registrations, 4);
  EXPECT_EQ(bridge_.Notifiers(), 0u) << "every turn removes its notifier";
  EXPECT_EQ(agent_->RunningTurns(), 0u);
}

// Each way out of a turn, called as the dispatcher calls the mode.
TEST_P(AgentModeTest, EveryWayOutAnswersItsSentenceAndStopsWhatItStarted) {
  const Binding b = PairGroup();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    std::string want;
    bool markdown = false;
    bool typed = true;  // the typing indicator was started
    bool session = true;
  };
  const std::vector<Case> cases = {
      {"ai off", [&] { ai_enabled_ = false; }, "hi", "AI features are disabled. Enable them in Terminal → Settings.",
       false, false, false},
      {"no bridge", [&] { bridge_on_ = false; }, "hi", "The agents app is not available in this edition.", false,
       false, false},
      {"ai off comes first", [&] { ai_enabled_ = false; bridge_on_ = false; }, "hi",
       "AI features are disabled. Enable them in Terminal → Settings.", false, false, false},
      {"no tools for the sender", [&] {
         auto p = h_.First<DefaultUserPolicy>("binding_id = ?", {b.ID});
         p->AllowedAgentTools.clear();
         (void)h_.Save(*p);
       },
       "hi", "AI agent is not enabled for you in this chat.", false, false, false},
      {"no connection", [] {}, "hi", "No AI datasource found. Add an AI connection in Terminal → Settings → AI.",
       false, true, false},
      {"models fail", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(global::Error::New("boom"))); }, "hi",
       "Configure an AI model: set a Telegram scope with a model in Terminal → Settings → AI.", false, true, false},
      {"no models", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(std::vector<std::string>{})); }, "hi",
       "Configure an AI model: set a Telegram scope with a model in Terminal → Settings → AI.", false, true, false},
      {"session refused", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(std::vector<std::string>{"m"}));
         bridge_.Locked([&] { bridge_.fail_create = true; return 0; }); },
       "hi", "Could not load conversation.", false, true, false},
      {"turn fails", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(std::vector<std::string>{"m"})); }, "fail",
       "AI request failed: model exploded"},
      {"reply unreadable", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(std::vector<std::string>{"m"}));
         bridge_.Locked([&] { bridge_.fail_read = true; return 0; }); },
       "hi", "Could not read the reply."},
      {"blank reply", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(std::vector<std::string>{"m"})); }, "blank",
       "The assistant returned an empty reply."},
      {"answer", [&] { connections_ = {AI(3, "A")}; models_.insert_or_assign(3, Models(std::vector<std::string>{"m"})); }, "hi", "echo: hi",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai_enabled_ = true;
    bridge_on_ = true;
    connections_.clear();
    models_.clear();
    bridge_.Locked([&] { bridge_.fail_create = bridge_.fail_read = false; bridge_.made.clear(); return 0; });
    auto p = h_.First<DefaultUserPolicy>("binding_id = ?", {b.ID});
    p->AllowedAgentTools = {"t_order"};
    ASSERT_FALSE(h_.Save(*p));
    agent_->ClearConversation(b.ID);
    const int starts = typing_starts_, stops = typing_stops_, registered = bridge_.registrations;
    c.arrange();
    const auto r = agent_->Handle({.TerminalUserID = kOwner, .Bound = b, .SenderTelegramUserID = kAnn,
                                   .Args = c.text, .RawText = c.text});
    EXPECT_EQ(r.Reply, c.want);
    EXPECT_EQ(r.Markdown, c.markdown);
    EXPECT_FALSE(r.Error);
    EXPECT_EQ(typing_starts_ - starts, c.typed ? 1 : 0);
    EXPECT_EQ(typing_stops_ - stops, c.typed ? 1 : 0);
    EXPECT_EQ(bridge_.made.size(), c.session ? 1u : 0u);
    EXPECT_EQ(bridge_.registrations - registered, c.session ? 1 : 0);
    EXPECT_EQ(bridge_.Notifiers(), 0u);
  }
}

TEST_P(AgentModeTest, ASavedChoiceIsUsedEvenWhenItsConnectionIsGone) {
  connections_ = {AI(3, "A")};
  models_.insert_or_assign(3, Models(std::vector<std::string>{"m3"}));
  models_.insert_or_assign(77, Models(std::vector<std::string>{"m77-a", "m77-b"}));
  const Binding b = PairGroup();
  aichat::Scope saved{.UserID = kOwner, .ScopeKey = "telegram", .Name = "Telegram Bot", .ConnectionID = 77};
  ASSERT_FALSE(h_.Insert(saved));
  EXPECT_EQ(Text(kAnn, "hi"), "echo: hi");
  EXPECT_EQ(bridge_.turns.back().connection, 77u);
  EXPECT_EQ(bridge_.turns.back().model, "m77-a") << "no saved model: the connection's first";
  saved.Model = "picked";
  ASSERT_FALSE(h_.Save(saved));
  EXPECT_EQ(Text(kAnn, "hi"), "echo: hi");
  EXPECT_EQ(bridge_.turns.back().model, "picked");
  EXPECT_EQ(bridge_.turns.back().session, "s1") << "a reused session gets the choice of the moment";

  // /newchat names the missing connection by its ID.
  const JSON r = Say(kAnn, "/newchat");
  EXPECT_EQ(r.value("text", ""), "New conversation started.\n\nCurrent AI: *Connection #77* — picked\n\nSend me a "
                                 "message to start chatting.");
  EXPECT_EQ(Labels(r), (std::vector<std::vector<std::string>>{{"Change AI Settings"}}));
  EXPECT_EQ(StoredSession(b.ID), "");
}

TEST_P(AgentModeTest, ToolConfirmationsAreAnsweredOnlyByTheSenderAndOnlyWhileTheTurnWaits) {
  connections_ = {AI(3, "A")};
  models_.insert_or_assign(3, Models(std::vector<std::string>{"m"}));
  PairGroup();
  auto ask = [&] {
    const auto before = api_.Calls("sendMessage").size();
    api_.Script(api_.Text(kGroup, kAnn, "ask", 0, "group", "ann"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return bridge_.Waiting() == 1; }));
    EXPECT_EQ(api_.Calls("sendMessage").size(), before) << "no answer while the tool waits";
    return before;
  };

  auto before = ask();
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].user, kOwner);
  EXPECT_EQ(prompts[0].chat, kGroup);
  EXPECT_EQ(prompts[0].text, "⚠️ *Place order*\n`symbol`: BTC\n`payload`:\n```\n{\"qty\":1}\n```");
  const std::string id = prompts[0].id;
  // Another member's press changes nothing.
  EXPECT_EQ(Refused(kBob, "\ftoolallow|toolallow:" + id), "Confirmation no longer valid.");
  EXPECT_EQ(bridge_.Waiting(), 1u);
  const auto [notice, edit] = Press(kAnn, "\ftoolallow|toolallow:" + id);
  EXPECT_EQ(notice, "Allowed.");
  EXPECT_EQ(edit.value("text", ""), "✅ Allowed.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }));
  EXPECT_EQ(Sent(before).front().value("text", ""), "tool ran");
  EXPECT_EQ(bridge_.tool_runs, 1);

  before = ask();
  const std::string denied = Prompts().back().id;
  EXPECT_EQ(Press(kAnn, "\ftooldeny|tooldeny:" + denied).first, "Denied.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }));
  EXPECT_EQ(Sent(before).front().value("text", ""), "tool refused");
  EXPECT_EQ(bridge_.tool_runs, 1);

  // After the turn: the prompt is told it expired, and nothing runs.
  const auto [late, late_edit] = Press(kAnn, "\ftoolallow|toolallow:" + id);
  EXPECT_EQ(late, "Confirmation expired.");
  EXPECT_EQ(late_edit.value("text", ""), "Confirmation expired.");
  EXPECT_EQ(bridge_.tool_runs, 1);
  EXPECT_EQ(bridge_.Notifiers(), 0u);
}

TEST_P(AgentModeTest, ATurnThatNeverEndsIsCutAndOneTurnRunsPerChat) {
  connections_ = {AI(3, "A")};
  models_.insert_or_assign(3, Models(std::vector<std::string>{"m"}));
  PairGroup();
  // A run that never ends, with a confirmation still waiting when it is cut.
  const auto before = api_.Calls("sendMessage").size();
  api_.Script(api_.Text(kGroup, kAnn, "ask", 0, "group", "ann"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return bridge_.Waiting() == 1; }));
  EXPECT_EQ(Text(kAnn, "meanwhile"), "A reply is still pending in this chat. Please wait for it.");
  EXPECT_EQ(bridge_.turns.size(), 1u) << "the second message started no turn";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() >= before + 2; }));
  EXPECT_EQ(Sent(before).back().value("text", ""), "AI request failed: no reply within 400ms");
  EXPECT_EQ(bridge_.interrupted, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(agent_->RunningTurns(), 0u);
  EXPECT_EQ(typing_stops_.load(), typing_starts_.load());
  EXPECT_EQ(bridge_.Notifiers(), 0u);
  // The prompt of the cut turn approves nothing.
  EXPECT_EQ(Press(kAnn, "\ftoolallow|toolallow:" + Prompts().back().id).first, "Confirmation expired.");
  EXPECT_EQ(bridge_.tool_runs, 0);

  // A turn that ends in time is answered; the chat takes turns again.
  const auto held = api_.Calls("sendMessage").size();
  api_.Script(api_.Text(kGroup, kAnn, "hold", 0, "group", "ann"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return agent_->RunningTurns() == 1; }));
  bridge_.Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > held; }));
  EXPECT_EQ(Sent(held).front().value("text", ""), "held reply");
  EXPECT_EQ(agent_->RunningTurns(), 0u);
  EXPECT_EQ(Text(kAnn, "next"), "echo: next");
}

TEST_P(AgentModeTest, NewChatWalksThroughConnectionAndModelAndSavesTheChoice) {
  const Binding b = PairGroup();
  // No AI connection: the opening text and the refusal, no buttons.
  JSON r = Say(kAnn, "/newchat");
  EXPECT_EQ(r.value("text", ""), "New conversation started.\n\nNo AI connection configured yet — pick one:\n\nNo AI "
                                 "connections found. Add one in Terminal → Settings → AI.");
  EXPECT_TRUE(Labels(r).empty());

  // One connection: its first model page at once; twelve models, three pages.
  connections_ = {AI(5, "Main")};
  models_.insert_or_assign(5, Models(Names("model-with-a-rather-long-name-that-cannot-travel-in-button-data-", 12)));
  const std::string p = "model-with-a-rather-long-name-that-cannot-travel-in-button-data-";
  r = Say(kAnn, "/newchat");
  EXPECT_EQ(r.value("text", ""), "New conversation started.\n\nNo AI connection configured yet — pick one:\n\n"
                                 "Select a model for *Main* (page 1/3):");
  EXPECT_EQ(r.value("parse_mode", ""), "Markdown");
  EXPECT_EQ(Labels(r), (std::vector<std::vector<std::string>>{
                           {p + "1"}, {p + "2"}, {p + "3"}, {p + "4"}, {p + "5"}, {"Next → (1/3)"}}));
  auto [notice, page2] = Press(kAnn, DataOf(r, "Next → (1/3)"));
  EXPECT_EQ(notice, "Updated.");
  EXPECT_EQ(page2.value("text", ""), "Select a model for *Main* (page 2/3):");
  EXPECT_EQ(Labels(page2), (std::vector<std::vector<std::string>>{
                               {p + "6"}, {p + "7"}, {p + "8"}, {p + "9"}, {p + "10"}, {"← Prev", "Next → (2/3)"}}));
  auto page3 = Press(kAnn, DataOf(page2, "Next → (2/3)")).second;
  EXPECT_EQ(page3.value("text", ""), "Select a model for *Main* (page 3/3):");
  EXPECT_EQ(Labels(page3), (std::vector<std::vector<std::string>>{{p + "11"}, {p + "12"}, {"← Prev"}}));
  const int fetches = model_fetches_;
  auto back = Press(kAnn, DataOf(page3, "← Prev")).second;
  EXPECT_EQ(back.value("text", ""), "Select a model for *Main* (page 2/3):");
  EXPECT_EQ(model_fetches_, fetches) << "a page turn reuses the list";
  // Another member cannot press Ann's buttons.
  EXPECT_EQ(Refused(kBob, DataOf(back, p + "7")), "Action no longer valid.");
  EXPECT_FALSE(TelegramScope());

  auto chosen = Press(kAnn, DataOf(back, p + "7")).second;
  EXPECT_EQ(chosen.value("text", ""), "AI set to *Main* — " + p + "7\n\nSend me a message to start chatting.");
  auto saved = TelegramScope();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ConnectionID, std::optional<std::uint64_t>(5));
  EXPECT_EQ(saved->Model, p + "7");
  EXPECT_EQ(saved->Name, "Telegram Bot");
  EXPECT_EQ(StoredMode(b.ID), "agent");

  // Several connections, by label; five models make one page.
  connections_ = {AI(5, "Main"), AI(6, "Alt")};
  models_.insert_or_assign(6, Models(Names("alt-", 5)));
  r = Say(kAnn, "/newchat");
  EXPECT_EQ(r.value("text", ""), "New conversation started.\n\nCurrent AI: *Main* — " + p +
                                     "7\n\nSend me a message to start chatting.");
  auto pick = Press(kAnn, DataOf(r, "Change AI Settings")).second;
  EXPECT_EQ(pick.value("text", ""), "Select an AI connection:");
  EXPECT_EQ(Labels(pick), (std::vector<std::vector<std::string>>{{"Alt"}, {"Main"}}));
  auto alt = Press(kAnn, DataOf(pick, "Alt")).second;
  EXPECT_EQ(alt.value("text", ""), "Select a model for *Alt*:");
  EXPECT_EQ(Labels(alt), (std::vector<std::vector<std::string>>{{"alt-1"}, {"alt-2"}, {"alt-3"}, {"alt-4"}, {"alt-5"}}));

  // The choice is checked when saved: a connection gone meanwhile is refused.
  connections_ = {AI(5, "Main")};
  EXPECT_EQ(Press(kAnn, DataOf(alt, "alt-2")).second.value("text", ""), "Failed to save settings: connection 6 not found");
  EXPECT_EQ(TelegramScope()->ConnectionID, std::optional<std::uint64_t>(5));
  EXPECT_EQ(*h_.Count<aichat::Scope>(), 1);

  // A model list that fails, or is empty.
  connections_ = {AI(5, "Main"), AI(6, "Alt")};
  models_.insert_or_assign(6, Models(global::Error::New("plugin down")));
  pick = Press(kAnn, DataOf(Say(kAnn, "/newchat"), "Change AI Settings")).second;
  EXPECT_EQ(Press(kAnn, DataOf(pick, "Alt")).second.value("text", ""), "Could not load models for *Alt*: plugin down");
  models_.insert_or_assign(6, Models(std::vector<std::string>{}));
  pick = Press(kAnn, DataOf(Say(kAnn, "/newchat"), "Change AI Settings")).second;
  EXPECT_EQ(Press(kAnn, DataOf(pick, "Alt")).second.value("text", ""), "No models returned by *Alt*.");
}

TEST_P(AgentModeTest, EndChatForgetsTheSessionAndNewChatStartsAnother) {
  connections_ = {AI(3, "A")};
  models_.insert_or_assign(3, Models(std::vector<std::string>{"m"}));
  const Binding b = PairGroup();
  EXPECT_EQ(Text(kAnn, "one"), "echo: one");
  EXPECT_EQ(StoredSession(b.ID), "s1");

  EXPECT_EQ(Text(kAnn, "/endchat"), "AI chat ended. The bot is back to command mode.");
  EXPECT_EQ(StoredMode(b.ID), "app");
  EXPECT_EQ(StoredSession(b.ID), "");
  // In command mode a plain text starts no turn.
  const auto turns = bridge_.turns.size();
  api_.Script(api_.Text(kGroup, kAnn, "ignored", 0, "group", "ann"));
  EXPECT_EQ(Text(kAnn, "/chatid"), "Chat ID: `-1001`");
  EXPECT_EQ(bridge_.turns.size(), turns);

  // /newchat with no saved choice offers the models; picking one switches
  // to the agent and the next text opens a new session.
  const JSON r = Say(kAnn, "/newchat");
  Press(kAnn, DataOf(r, "m"));
  EXPECT_EQ(StoredMode(b.ID), "agent");
  EXPECT_EQ(Text(kAnn, "two"), "echo: two");
  EXPECT_EQ(StoredSession(b.ID), "s2");
  EXPECT_EQ(bridge_.made.size(), 2u);
  EXPECT_TRUE(bridge_.ChatSessionAlive({}, kOwner, "s1")) << "the old session stays in the agents app";
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentModeTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST(AgentModels, NamesOfAModelsAnswer) {
  struct Case {
    std::string name, data;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"objects", R"({"models":[{"name":"a"},{"name":""},{"id":"x"},{"name":"b","displayName":"B"}]})", {"a", "b"}},
      {"not a list", R"({"models":{"name":"a"}})", {}},
      {"names not objects", R"({"models":["a","b"]})", {}},
      {"not an object", R"([{"name":"a"}])", {}},
      {"name not a string", R"({"models":[{"name":5},{"name":"c"}]})", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modes::ModelNamesOf(JSON::parse(c.data)), c.want);
  }
}

}  // namespace
