// Work on a task's whole log on both databases: the running-task guard,
// compaction and its next span, fork, rewind with the HTML cache and the
// search documents, the export read back by python3, the usage roll-up,
// and the five routes over a web app.

#include "apps/agents/durability.hpp"

#include <gtest/gtest.h>

#include <set>

#include "apps/agents/durability_routes.hpp"
#include "apps/agents/tools/shell.hpp"
#include "event_store_fixture.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "httpclient/address_policy.hpp"
#include "support/fake_ai_server.hpp"
#include "support/run_process.hpp"
#include "web/routes.hpp"
#include "web/test_client.hpp"

namespace {

using agentstest::Ev;

class FakeRuns final : public agents::RunningTasks {
 public:
  std::set<std::string> running;
  bool IsRunning(const std::string& s) const override { return running.contains(s); }
};

TEST(Guard, RefusesOnlyARunningTask) {
  FakeRuns runs;
  runs.running.insert("busy");
  EXPECT_FALSE(agents::GuardRunningTask(&runs, "idle"));
  EXPECT_FALSE(agents::GuardRunningTask(nullptr, "busy"));
  auto err = agents::GuardRunningTask(&runs, "busy");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid: task is running");
  EXPECT_TRUE(err.Is(agents::ErrInvalidInput));
  const std::int64_t now = agents::TimeNow();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(agentstest::NowMs()), 5000.0);
}

std::string Msg(const std::string& text) { return json::Value{{"text", text}}.dump(); }

class Durability : public agentstest::EventStore {
 protected:
  agents::Session Task(const std::string& title = "Plan") {
    agents::Session s{.ProjectID = "p1", .WorkspaceID = "w1", .UserID = 1, .Title = title, .Model = "gpt",
                      .ConnectionID = 7, .ThinkingLevel = "high", .SkillID = "sk", .DelegationDepth = 2};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s;
  }
  void Add(const agents::Session& s, std::vector<agentcore::Event> evs) {
    ASSERT_FALSE(store_->Append(ctx_, s.ID, evs));
  }
  // A log of 12 events: six user and assistant messages around tool and
  // turn events.
  void Twelve(const agents::Session& s) {
    Add(s, {Ev(s.ID, "turn/start"), Ev(s.ID, "user/message", Msg("alpha question")),
            Ev(s.ID, "assistant/message", Msg("beta answer")), Ev(s.ID, "tool/call", R"({"callID":"c1","name":"read","args":"{}"})"),
            Ev(s.ID, "tool/result", R"({"callID":"c1","name":"read","text":"ok"})"), Ev(s.ID, "turn/end"),
            Ev(s.ID, "user/message", Msg("gamma question")), Ev(s.ID, "assistant/message", Msg("delta answer")),
            Ev(s.ID, "user/message", Msg("epsilon question")), Ev(s.ID, "assistant/message", Msg("zeta answer")),
            Ev(s.ID, "step/end"), Ev(s.ID, "turn/end")});
  }
  std::vector<agentcore::Event> Log(const std::string& id) {
    auto l = store_->ReadBySession(ctx_, id, 0, 0);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<agentcore::Event>{};
  }
  // The stored data: the text as written on SQLite; PostgreSQL keeps it as
  // jsonb, which spaces and orders it its own way, so there it is compared
  // as a value.
  void ExpectData(const agentcore::Event& ev, const std::string& want) {
    if (GetParam() == db::Dialect::kSQLite) EXPECT_EQ(ev.Data, want);
    auto got = json::Parse(ev.Data);
    auto exp = json::Parse(want);
    ASSERT_TRUE(got.ok() && exp.ok());
    EXPECT_EQ(*got, *exp);
  }
  std::set<std::string> Hits(const std::string& q) {
    std::set<std::string> out;
    auto hits = store_->Search(ctx_, {.Query = q, .Mode = std::string(agents::kSearchContent), .UserID = 1});
    EXPECT_TRUE(hits.ok()) << hits.error().Text();
    if (hits.ok())
      for (const auto& h : *hits) out.insert(h.SessionID + "/" + h.Role);
    return out;
  }
};

TEST_P(Durability, CompactionReplacesTheSpanAndTheNextOneStartsAtTheSummary) {
  auto task = Task();
  Add(task, {Ev(task.ID, "turn/start"), Ev(task.ID, "step/start"), Ev(task.ID, "user/message", Msg("one")),
             Ev(task.ID, "assistant/message", Msg("two")), Ev(task.ID, "user/message", Msg("three"))});
  struct Call {
    std::string system;
    std::vector<agentcore::Message> messages;
    std::vector<std::string> tools;
  };
  std::vector<Call> calls;
  std::string reply = "SUMMARY one";
  agents::CompactDeps d{.store = store_.get(),
                        .summarize = [&](const context::Context&, const agents::Session& s, const std::string& system,
                                         const std::vector<agentcore::Message>& msgs,
                                         const agents::ToolList& tools) -> global::Result<std::string> {
                          EXPECT_EQ(s.ID, task.ID);
                          Call call{.system = system, .messages = msgs};
                          for (const auto& t : tools) call.tools.push_back(t->Name());
                          calls.push_back(call);
                          if (reply == "fail") return global::Errorf("summarizer step: %w", global::Error::New("boom"));
                          if (reply == "throw") throw std::runtime_error("client blew up");
                          return reply;
                        },
                        .system_prompt = [](const context::Context&, const agents::Session& s) {
                          return "system of " + s.Title;
                        }};
  auto err = agents::Compact(ctx_, d, task, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "nothing to compact");
  EXPECT_TRUE(calls.empty()) << "the model is not asked";

  Add(task, {Ev(task.ID, "assistant/message", Msg("four")), Ev(task.ID, "turn/end")});
  agentcore::Registry reg;
  agents::ToolList none;
  ASSERT_FALSE(agents::Compact(ctx_, d, task, agents::CompactionTools(&reg, &none)));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, "system of Plan");
  ASSERT_EQ(calls[0].messages.size(), 5u);
  EXPECT_EQ(calls[0].messages[0].Text, "one");
  EXPECT_EQ(calls[0].messages[4].Role, "user");
  EXPECT_EQ(calls[0].messages[4].Text, agents::kSummarizerDirective);
  auto log = Log(task.ID);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[7].Type, "compaction/start");
  ExpectData(log[7], R"({"directive":")" + std::string(agents::kSummarizerDirective) + R"(","from":3,"to":6})");
  EXPECT_EQ(log[8].Type, "user/message");
  ExpectData(log[8], R"({"surfaceOp":{"replace":{"end":6,"start":3}},"text":"SUMMARY one"})");
  EXPECT_EQ(log[9].Type, "compaction/end");
  ExpectData(log[9], "{}");
  auto derived = agentcore::DeriveMessages(log);
  ASSERT_TRUE(derived.ok());
  ASSERT_EQ(derived->size(), 1u);
  EXPECT_EQ((*derived)[0].Text, "SUMMARY one");
  EXPECT_EQ((*derived)[0].Seq, 9);

  // Three more messages: the next span starts at the summary's seq.
  Add(task, {Ev(task.ID, "user/message", Msg("five")), Ev(task.ID, "assistant/message", Msg("six")),
             Ev(task.ID, "user/message", Msg("seven"))});
  reply = "SUMMARY two";
  ASSERT_FALSE(agents::Compact(ctx_, d, task, {}));
  log = Log(task.ID);
  ASSERT_EQ(log.size(), 16u);
  ExpectData(log[13], R"({"directive":")" + std::string(agents::kSummarizerDirective) + R"(","from":9,"to":13})");
  EXPECT_EQ(calls[1].messages[0].Text, "SUMMARY one");
  derived = agentcore::DeriveMessages(log);
  ASSERT_TRUE(derived.ok());
  ASSERT_EQ(derived->size(), 1u);
  EXPECT_EQ((*derived)[0].Text, "SUMMARY two");

  // A blank or failed answer appends nothing.
  Add(task, {Ev(task.ID, "assistant/message", Msg("eight")), Ev(task.ID, "user/message", Msg("nine")),
             Ev(task.ID, "assistant/message", Msg("ten"))});
  const std::map<std::string, std::string> failures = {{" \n\t", "summarizer returned empty summary"},
                                                       {"fail", "summarizer step: boom"},
                                                       {"throw", "summarizer step: client blew up"}};
  for (const auto& [r, text] : failures) {
    reply = r;
    err = agents::Compact(ctx_, d, task, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
    EXPECT_EQ(Log(task.ID).size(), 19u);
  }
  // The model summariser hands the task's model errors back unchanged.
  agents::ModelSources models;
  models.connection = [](std::uint64_t) -> global::Result<agents::ModelConnection> {
    return global::Error::New("connection 7 not found");
  };
  d.summarize = agents::ModelSummarizer(models);
  err = agents::Compact(ctx_, d, task, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "connection 7 not found");
}

TEST_P(Durability, TheRouteCompactsWithTheRegistryAndTheTasksOwnPrompt) {
  auto task = Task();
  Twelve(task);
  agentcore::Registry reg;
  reg.Register(agents::tools::NewShellTool(nullptr, nullptr, nullptr));
  agents::PromptSources prompts;
  prompts.product_name = "Acme";
  std::string system;
  std::vector<std::string> tools;
  auto summarize = [&](const context::Context&, const agents::Session&, const std::string& s,
                       const std::vector<agentcore::Message>&, const agents::ToolList& t) -> global::Result<std::string> {
    system = s;
    for (const auto& tool : t) tools.push_back(tool->Name());
    return std::string("short");
  };
  int lookups = 0;
  auto compact = agents::CompactionWithoutRun(
      *store_, &reg, prompts, summarize,
      [&](const context::Context&, std::uint64_t user, const std::string& id) -> global::Result<agents::Skill> {
        ++lookups;
        EXPECT_EQ(user, 1u);
        if (id != "sk") return global::Error::New("record not found");
        return agents::Skill{.ID = id, .Name = "Reviewer", .Prompt = "Review."};
      });
  ASSERT_FALSE(compact(ctx_, task));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(tools, (std::vector<std::string>{"shell"}));
  EXPECT_NE(system.find("You are the Acme agent, "), std::string::npos);
  EXPECT_NE(system.find("## Skill: Reviewer\nReview.\n\n"), std::string::npos) << system;
  EXPECT_EQ(Log(task.ID).size(), 15u);
  // A skill that cannot be found leaves its block out.
  task.SkillID = "gone";
  Add(task, {Ev(task.ID, "user/message", Msg("a")), Ev(task.ID, "assistant/message", Msg("b")),
             Ev(task.ID, "user/message", Msg("c"))});
  ASSERT_FALSE(compact(ctx_, task));
  EXPECT_EQ(system.find("## Skill"), std::string::npos);
}

// The summariser over a real model client: one streamed step against the
// fake AI service, the task's model and the directive last.
TEST_P(Durability, TheModelSummarizerAsksTheTasksOwnModelOnce) {
  global::Installed<aiproviders::registry::State> providers = aiproviders::registry::InstallState();
  aiproviders::providers::all::RegisterAll();
  global::Installed<httpclient::AddressPolicyState> policy =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  testsupport::FakeAIServer ai;
  ai.Script("/v1/chat/completions", "",
            {testsupport::FakeAIServer::SSE(
                "data: {\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Goal: ship. "
                "Next: tests.\"},\"finish_reason\":\"stop\"}]}\n\n"
                "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n")});
  auto task = Task();
  Twelve(task);
  agents::ModelSources models = agents::DefaultModelSources();
  std::vector<std::uint64_t> asked;
  models.connection = [&](std::uint64_t id) -> global::Result<agents::ModelConnection> {
    asked.push_back(id);
    return agents::ModelConnection{.UserID = 1, .Service = "ollama", .Configuration = {{"baseURL", ai.URL()}}};
  };
  agents::CompactDeps d{.store = store_.get(),
                        .summarize = agents::ModelSummarizer(models),
                        .system_prompt = [](const context::Context&, const agents::Session&) {
                          return std::string("be brief");
                        }};
  ASSERT_FALSE(agents::Compact(ctx_, d, task, {}));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{7}));
  auto log = Log(task.ID);
  ASSERT_EQ(log.size(), 15u);
  auto data = json::Parse(log[13].Data);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(json::StringOr(*data, "text"), "Goal: ship. Next: tests.");
  auto reqs = ai.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Parse(reqs[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(json::StringOr(*body, "model"), "gpt");
  const auto& msgs = (*body)["messages"];
  ASSERT_TRUE(msgs.is_array());
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.front().value("role", ""), "system");
  EXPECT_EQ(msgs.front().value("content", ""), "be brief");
  EXPECT_EQ(msgs.back().value("role", ""), "user");
  EXPECT_EQ(msgs.back().value("content", ""), agents::kSummarizerDirective);
  EXPECT_FALSE(body->contains("tools")) << "no tools: none are sent";
}

TEST_P(Durability, ForkCopiesTheRowAndTheLogUpToAPoint) {
  auto src = Task();
  Twelve(src);
  struct Case {
    std::string title;
    std::int64_t upto;
    std::size_t events;
  };
  const Case cases[] = {{"Plan", 5, 5}, {"Plan", 0, 12}, {"Plan", -3, 12}, {"Plan", 12, 12}, {"Plan", 40, 12}};
  const auto original = Log(src.ID);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.upto);
    auto fork = store_->ForkSession(ctx_, 1, src.ID, k.upto);
    ASSERT_TRUE(fork.ok()) << fork.error().Text();
    EXPECT_EQ(fork->ID.size(), 32u);
    EXPECT_EQ(fork->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(fork->ID, src.ID);
    EXPECT_EQ(fork->Title, "Plan (fork)");
    EXPECT_EQ(fork->LastSeq, static_cast<std::int64_t>(k.events));
    EXPECT_EQ(fork->Status, "idle");
    EXPECT_EQ(std::tie(fork->ProjectID, fork->WorkspaceID, fork->UserID, fork->Model, fork->ConnectionID,
                       fork->ThinkingLevel, fork->SkillID, fork->DelegationDepth),
              std::tie(src.ProjectID, src.WorkspaceID, src.UserID, src.Model, src.ConnectionID, src.ThinkingLevel,
                       src.SkillID, src.DelegationDepth));
    auto copied = Log(fork->ID);
    ASSERT_EQ(copied.size(), k.events);
    for (std::size_t i = 0; i < copied.size(); ++i) {
      EXPECT_EQ(copied[i].Seq, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(std::tie(copied[i].Type, copied[i].Time, copied[i].Data),
                std::tie(original[i].Type, original[i].Time, original[i].Data));
    }
    auto row = store_->GetSessionRow(ctx_, 1, fork->ID);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Kind, "task");
    EXPECT_EQ(row->LastSeq, static_cast<std::int64_t>(k.events));
    EXPECT_TRUE(row->ParentSessionID.empty());
  }
  // A fork of a fork keeps one suffix; its messages are searchable.
  auto first = store_->ForkSession(ctx_, 1, src.ID, 3);
  ASSERT_TRUE(first.ok());
  auto second = store_->ForkSession(ctx_, 1, first->ID, 0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Title, "Plan (fork)");
  EXPECT_EQ(second->LastSeq, 3);
  // A title that fills its column gives way to the suffix.
  auto full = Task(std::string(250, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9");
  auto full_fork = store_->ForkSession(ctx_, 1, full.ID, 0);
  ASSERT_TRUE(full_fork.ok()) << full_fork.error().Text();
  EXPECT_EQ(full_fork->Title, std::string(248, 'x') + " (fork)");
  if (store_->HasFTS()) {
    const auto hits = Hits("beta");
    EXPECT_TRUE(hits.contains(second->ID + "/assistant"));
    EXPECT_TRUE(hits.contains(src.ID + "/assistant"));
    EXPECT_FALSE(Hits("gamma").contains(first->ID + "/user")) << "beyond the fork point";
  }

  // Refusals, each leaving no new task behind.
  auto before = store_->ListSessions(ctx_, 1, 0, "", "");
  ASSERT_TRUE(before.ok());
  auto busy = Task("Busy");
  ASSERT_FALSE(store_->SessionStatus(ctx_, busy.ID, "needs-answer"));
  auto chat = store_->CreateChatSession(ctx_, 1, "ai", "Chat", "m", "", 0, false, 0, 0);
  ASSERT_TRUE(chat.ok());
  struct Refusal {
    std::uint64_t user;
    std::string id;
    std::string text;
    bool invalid;
  };
  const Refusal refusals[] = {{1, busy.ID, "invalid: cannot fork a running task", true},
                              {1, chat->ID, "invalid: cannot fork a chat conversation", true},
                              {2, src.ID, "record not found", false},
                              {1, "nosuch", "record not found", false}};
  for (const Refusal& r : refusals) {
    auto got = store_->ForkSession(ctx_, r.user, r.id, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), r.text);
    EXPECT_EQ(got.error().Is(agents::ErrInvalidInput), r.invalid);
    EXPECT_EQ(got.error().Is(global::errs::kNotFound), !r.invalid);
  }
  auto after = store_->ListSessions(ctx_, 1, 0, "", "");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), before->size() + 1) << "only the running task was added";
}

TEST_P(Durability, RewindCutsTheLogItsRenderingsAndSearch) {
  auto task = Task();
  Twelve(task);
  for (std::int64_t seq : {2, 3, 8, 10}) EXPECT_TRUE(store_->EnsureEventHTML(ctx_, task.ID, seq, "**md**").second);
  auto row = store_->GetSessionRow(ctx_, 1, task.ID);
  ASSERT_TRUE(row.ok());
  const std::int64_t updated = row->UpdatedAt;

  // At or above the last seq: unchanged, nothing written.
  for (std::int64_t seq : {12, 13}) {
    auto same = store_->RewindSession(ctx_, 1, task.ID, seq);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->LastSeq, 12);
    EXPECT_EQ(same->UpdatedAt, updated);
    EXPECT_EQ(Count(task.ID), 12);
  }
  auto cut = store_->RewindSession(ctx_, 1, task.ID, 5);
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  EXPECT_EQ(cut->LastSeq, 5);
  EXPECT_EQ(cut->Title, "Plan");
  EXPECT_EQ(cut->Status, "idle");
  EXPECT_GE(cut->UpdatedAt, updated);
  auto log = Log(task.ID);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.back().Seq, 5);
  auto html = h_.Query("SELECT seq FROM agent_event_htmls WHERE session_id = ? ORDER BY seq", {task.ID});
  ASSERT_TRUE(html.ok());
  ASSERT_EQ(html->rows.size(), 2u);
  EXPECT_EQ(html->rows[1][0].Int(), 3);
  auto stored = store_->GetSessionRow(ctx_, 1, task.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LastSeq, 5);
  if (store_->HasFTS()) {
    EXPECT_TRUE(Hits("alpha").contains(task.ID + "/user"));
    EXPECT_TRUE(Hits("beta").contains(task.ID + "/assistant"));
    EXPECT_FALSE(Hits("gamma").contains(task.ID + "/user"));
    EXPECT_FALSE(Hits("zeta").contains(task.ID + "/assistant"));
  }
  // The next append continues after the cut.
  Add(task, {Ev(task.ID, "user/message", Msg("eta again"))});
  EXPECT_EQ(Log(task.ID).back().Seq, 6);

  // A negative seq counts as 0: every event, rendering and document goes.
  auto empty = store_->RewindSession(ctx_, 1, task.ID, -4);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->LastSeq, 0);
  EXPECT_EQ(Count(task.ID), 0);
  html = h_.Query("SELECT COUNT(*) FROM agent_event_htmls WHERE session_id = ?", {task.ID});
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->rows[0][0].Int(), 0);
  if (store_->HasFTS()) EXPECT_FALSE(Hits("alpha").contains(task.ID + "/user"));
  EXPECT_EQ(store_->GetSessionRow(ctx_, 1, task.ID)->Title, "Plan");

  auto busy = Task("Busy");
  Twelve(busy);
  ASSERT_FALSE(store_->SessionStatus(ctx_, busy.ID, "running"));
  auto refused = store_->RewindSession(ctx_, 1, busy.ID, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "invalid: cannot rewind a running task");
  auto chat = store_->CreateChatSession(ctx_, 1, "ai", "Chat", "m", "", 0, false, 0, 0);
  ASSERT_TRUE(chat.ok());
  refused = store_->RewindSession(ctx_, 1, chat->ID, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "invalid: cannot rewind a chat conversation");
  refused = store_->RewindSession(ctx_, 2, busy.ID, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(global::errs::kNotFound));
  EXPECT_EQ(Count(busy.ID), 12);
}

TEST_P(Durability, ExportLinesReadBackByPython) {
  auto task = Task();
  Twelve(task);
  // Quotes, a line break, non-ASCII text and a nested object in the data.
  Add(task, {Ev(task.ID, "user/message", json::Value{{"text", "say \"hi\"\nnaïve €"}, {"meta", {{"k", 1}}}}.dump())});
  std::string out;
  int writes = 0;
  ASSERT_FALSE(store_->ExportJSONL(ctx_, task.ID, [&](std::string_view line) {
    ++writes;
    out += line;
    return global::Error{};
  }));
  EXPECT_EQ(writes, 13);
  const std::string script =
      "import json, sys\n"
      "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "    o = json.loads(line, object_pairs_hook=lambda p: p)\n"
      "    keys = [k for k, _ in o]\n"
      "    assert keys == ['SessionID', 'Seq', 'Type', 'Time', 'Data'], keys\n"
      "    d = dict(o)\n"
      "    assert isinstance(d['Data'], str)\n"
      "    data = json.loads(d['Data'])\n"
      "    print(d['SessionID'], d['Seq'], d['Type'], d['Time'], data.get('text', '-'))\n";
  auto r = testsupport::RunProcess({"/usr/bin/python3", "-c", script}, out);
  ASSERT_EQ(r.status, 0) << out;
  std::string want;
  for (const auto& ev : Log(task.ID)) {
    auto data = json::Parse(ev.Data);
    want += task.ID + " " + std::to_string(ev.Seq) + " " + ev.Type + " " + std::to_string(ev.Time) + " " +
            json::StringOr(*data, "text", "-") + "\n";
  }
  want.pop_back();
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(out.back(), '\n');

  // Longer logs are read a page at a time: every event once, in order,
  // across the page boundaries of the store call and of the route.
  auto long_task = Task("Long");
  std::vector<agentcore::Event> many;
  for (int i = 0; i < 1001; ++i)
    many.push_back(Ev(long_task.ID, "assistant/message", R"({"text":"x","usage":{"inputTokens":1}})"));
  Add(long_task, many);
  std::vector<std::int64_t> seqs;
  ASSERT_FALSE(store_->ExportJSONL(ctx_, long_task.ID, [&](std::string_view line) {
    auto o = json::Parse(line);
    EXPECT_TRUE(o.ok());
    if (o.ok()) seqs.push_back(json::ValueOr<std::int64_t>(*o, "Seq", -1));
    return global::Error{};
  }));
  ASSERT_EQ(seqs.size(), 1001u);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
  auto usage = store_->UsageRollup(ctx_, long_task.ID);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->Steps, 1001);
  EXPECT_EQ(usage->InputTokens, 1001);

  // The first failed write ends the export with its error.
  writes = 0;
  auto err = store_->ExportJSONL(ctx_, task.ID, [&](std::string_view) {
    return ++writes == 4 ? global::Error::New("disk full") : global::Error{};
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(writes, 4);
}

TEST_P(Durability, UsageSumsTheStepsThatCarryUsage) {
  auto empty = Task();
  Add(empty, {Ev(empty.ID, "user/message", Msg("hi")), Ev(empty.ID, "turn/end")});
  auto zero = store_->UsageRollup(ctx_, empty.ID);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, agents::Store::SessionUsage{});
  EXPECT_EQ(zero->ToJSON().dump(),
            R"({"cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":0,"outputTokens":0,"reasoningTokens":0,"steps":0,"totalTokens":0})");

  auto task = Task();
  Add(task, {
                Ev(task.ID, "assistant/message",
                   R"({"text":"a","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15,"reasoningTokens":2,"cacheReadTokens":3,"cacheWriteTokens":1}})"),
                Ev(task.ID, "assistant/message", R"({"text":"b"})"),                        // no usage
                Ev(task.ID, "assistant/message", R"({"text":"c","usage":"lots"})"),         // not an object
                Ev(task.ID, "assistant/message", R"({"text":"d","usage":{"inputTokens":7}})"),
                Ev(task.ID, "user/message", R"({"text":"e","usage":{"inputTokens":1000}})"),  // not a step
                Ev(task.ID, "assistant/message", R"({"usage":{"outputTokens":4,"totalTokens":4}})"),
            });
  auto u = store_->UsageRollup(ctx_, task.ID);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (agents::Store::SessionUsage{.InputTokens = 17,
                                             .OutputTokens = 9,
                                             .TotalTokens = 19,
                                             .ReasoningTokens = 2,
                                             .CacheReadTokens = 3,
                                             .CacheWriteTokens = 1,
                                             .Steps = 3}));
}

// The five routes on a web app, the user taken from a request header.
TEST_P(Durability, Routes) {
  auto task = Task();
  Twelve(task);
  auto busy = Task("Busy");
  Twelve(busy);
  FakeRuns runs;
  runs.running.insert(busy.ID);
  std::vector<std::string> compacted;
  global::Error compact_err;
  auto routes = std::make_shared<agents::DurabilityRoutes>(agents::DurabilityRoutes::Options{
      .store = store_.get(),
      .runs = &runs,
      .compact = [&](const context::Context&, const agents::Session& s) {
        compacted.push_back(s.ID);
        return compact_err;
      },
      .user = [](web::Ctx& c) { return static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-User")))); }});
  web::App app;
  auto api = app.Group("/api/agents");
  ASSERT_FALSE(agents::DurabilityRoutes::Mount(api, routes));
  web::TestClient client(app);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body, int user = 1) {
    web::TestRequest req{.method = method, .target = "/api/agents" + path, .headers = {{"X-User", std::to_string(user)}},
                         .body = body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return client.Do(req);
  };
  auto envelope = [](const web::TestResponse& r) {
    auto v = json::Parse(r.body);
    return v.ok() && v->is_object() ? *v : json::Value::object();
  };

  struct Case {
    std::string name, method, path, body;
    int user;
    bool result;
    int code;
    std::string data;  // the failure's sentence
  };
  const std::string t = "/sessions/" + task.ID, b = "/sessions/" + busy.ID;
  const Case refusals[] = {
      {"rewind without a body", "POST", t + "/rewind", "", 1, false, 1009, "invalid: fromSeq is required"},
      {"rewind with a malformed body", "POST", t + "/rewind", "{\"fromSeq\":", 1, false, 1009,
       "invalid: fromSeq is required"},
      {"rewind with a text seq", "POST", t + "/rewind", R"({"fromSeq":"3"})", 1, false, 1009,
       "invalid: fromSeq is required"},
      {"rewind of a running task", "POST", b + "/rewind", R"({"fromSeq":3})", 1, false, 1009,
       "invalid: task is running"},
      {"fork of a running task", "POST", b + "/fork", "", 1, false, 1009, "invalid: task is running"},
      {"fork of another user's task", "POST", t + "/fork", "", 2, false, 1018, "Session not found."},
      {"rewind of another user's task", "POST", t + "/rewind", R"({"fromSeq":1})", 2, false, 1018,
       "Session not found."},
      {"usage of another user's task", "GET", t + "/usage", "", 2, false, 1018, "Session not found."},
      {"export of another user's task", "GET", t + "/export", "", 2, false, 1018, "Session not found."},
      {"compact of another user's task", "POST", t + "/compact", "", 2, false, 1018, "Session not found."},
      {"compact of a running task", "POST", b + "/compact", "", 1, false, 1009, "invalid: task is running"},
  };
  for (const Case& k : refusals) {
    SCOPED_TRACE(k.name);
    auto r = call(k.method, k.path, k.body, k.user);
    EXPECT_EQ(r.status, 200);
    auto e = envelope(r);
    EXPECT_EQ(e.value("result", true), k.result) << r.body;
    EXPECT_EQ(e.value("code", 0), k.code) << r.body;
    EXPECT_EQ(e.value("data", std::string()), k.data) << r.body;
  }
  EXPECT_EQ(Count(task.ID), 12) << "no refused request cut the log";
  EXPECT_EQ(Count(busy.ID), 12);
  EXPECT_TRUE(compacted.empty());

  // Fork reads its body leniently.
  for (const auto& [body, events] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 12}, {"not json", 12}, {R"({"fromSeq":"5"})", 12}, {R"({"fromSeq":5})", 5}}) {
    SCOPED_TRACE(body);
    auto e = envelope(call("POST", t + "/fork", body));
    ASSERT_EQ(e.value("code", -1), 0) << e.dump();
    EXPECT_EQ(e["data"].value("Title", std::string()), "Plan (fork)");
    EXPECT_EQ(e["data"].value("LastSeq", std::int64_t{-1}), events);
    EXPECT_EQ(Count(e["data"].value("ID", std::string())), events);
  }

  // Usage and export of the owner's task.
  auto usage = envelope(call("GET", t + "/usage", ""));
  EXPECT_EQ(usage.value("code", -1), 0);
  EXPECT_EQ(usage["data"].value("steps", -1), 0);
  auto exp = call("GET", t + "/export", "");
  EXPECT_EQ(exp.status, 200);
  EXPECT_EQ(exp.Header("Content-Disposition"),
            "attachment; filename=\"" + task.ID + ".jsonl\"; filename*=UTF-8''" + task.ID + ".jsonl");
  EXPECT_EQ(exp.Header("Content-Type"), "application/jsonl");
  std::string want;
  for (const auto& ev : Log(task.ID)) want += agents::ExportLine(ev);
  EXPECT_EQ(exp.body, want);
  // A log of exactly two route pages, and one more event.
  for (int n : {1000, 1}) {
    std::vector<agentcore::Event> more;
    for (int i = 0; i < n; ++i) more.push_back(Ev(busy.ID, "turn/end"));
    Add(busy, more);
    exp = call("GET", b + "/export", "");
    std::string lines;
    for (const auto& ev : Log(busy.ID)) lines += agents::ExportLine(ev);
    EXPECT_EQ(exp.body, lines) << "events: " << Log(busy.ID).size();
  }

  // Compaction: its failure through the store-error reply, then success.
  compact_err = global::Error::New("nothing to compact");
  auto e = envelope(call("POST", t + "/compact", ""));
  EXPECT_EQ(e.value("code", 0), 1000);
  EXPECT_EQ(e.value("data", std::string()), "Internal error.");
  compact_err = {};
  e = envelope(call("POST", t + "/compact", ""));
  EXPECT_EQ(e.dump(), R"({"code":0,"data":null,"result":true})");
  EXPECT_EQ(compacted, (std::vector<std::string>{task.ID, task.ID}));

  // Rewind with a readable seq cuts; 0 removes every event.
  e = envelope(call("POST", t + "/rewind", R"({"fromSeq":4})"));
  EXPECT_EQ(e["data"].value("LastSeq", std::int64_t{-1}), 4);
  EXPECT_EQ(Count(task.ID), 4);
  e = envelope(call("POST", t + "/rewind", R"({"fromSeq":0})"));
  EXPECT_EQ(e["data"].value("LastSeq", std::int64_t{-1}), 0);
  EXPECT_EQ(Count(task.ID), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Durability, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
