// One assistant turn: which tools the model gets, what each wrapped call
// reports to the collector, the session's confirmation route, and the
// system prompt. A scripted model calls the tools as a model would.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "aichat/fake_model.hpp"
#include "aichat/probe_tool.hpp"
#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "global/rec.hpp"
#include "support/temp_dir.hpp"
#include "support/manual_home.hpp"

namespace {

using aichattest::FakeModel;

// The events a collector received, in order, as JSON.
class Recorder {
 public:
  std::shared_ptr<aichat::ToolUseCollector> Collector() {
    auto c = std::make_shared<aichat::ToolUseCollector>();
    c->SetEmitFunc([this](const aichat::ToolUseEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    });
    return c;
  }
  std::vector<aichat::ToolUseEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> JSON() const {
    std::vector<std::string> out;
    for (const auto& ev : Events()) out.push_back(rec::ToJSON(ev));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<aichat::ToolUseEvent> events_;
};

class ResolveTest : public ::testing::Test {
 protected:
  global::Installed<aichat::State> registry_ = aichat::InstallState();
  global::Installed<aichat::ConfirmState> confirms_ = aichat::InstallConfirmState();
  Recorder recorder_;
};

TEST_F(ResolveTest, AnAllowedCallRunsAtOnceAndReportsRunningThenDone) {
  aichat::RegisterScope({.Key = "ai", .Label = "General"});
  aichat::RegisterTool(aichattest::ProbeFetchTool());
  auto collector = recorder_.Collector();
  FakeModel model(aichat::ResolveTools("ai", std::nullopt,
                                       {.user_id = 7,
                                        .conversation_id = 3,
                                        .collector = collector,
                                        .allowed_urls = {"  ", "http://127.0.0.1:9/api/*"}}));

  const std::string input = R"({"title":"Read  the ticker","url":"http://127.0.0.1:9/api/ticker"})";
  auto out = model.Call({"fetch_probe", input});
  ASSERT_TRUE(out.found);
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "fetched http://127.0.0.1:9/api/ticker");
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty()) << "nothing was asked";

  const std::string raw = R"("{\"title\":\"Read  the ticker\",\"url\":\"http://127.0.0.1:9/api/ticker\"}")";
  EXPECT_EQ(recorder_.JSON(),
            (std::vector<std::string>{
                R"({"name":"fetch_probe","label":"Fetch","title":"Read the ticker","state":"running","input":)" + raw + "}",
                R"({"name":"fetch_probe","label":"Fetch","title":"Read the ticker","state":"done","input":)" + raw +
                    R"(,"output":"fetched http://127.0.0.1:9/api/ticker"})",
            }));
  EXPECT_EQ(collector->Input("fetch_probe"), input);
  EXPECT_EQ(collector->Input("other"), std::nullopt);

  // Off the list without a conversation: refused at once, reported as an error.
  FakeModel job(aichat::ResolveTools("ai", std::nullopt, {.user_id = 7, .collector = collector,
                                                           .allowed_urls = {"http://127.0.0.1:9/api/*"}}));
  auto refused = job.Call({"fetch_probe", R"({"url":"http://127.0.0.1:10/"})"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "URL http://127.0.0.1:10/ is not in the allowed URLs list for this job");
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].State, "error");
  EXPECT_EQ(events[3].Output, refused.text);
}

TEST_F(ResolveTest, ResultsAreCutForTheEventButWholeForTheModel) {
  const std::string long_error(260, 'e');
  aichat::RegisterTool({.Name = "echo",
                        .Description = "Echo",
                        .InputSchema = R"({"type":"object"})",
                        .Execute = [&](const context::Context&, std::uint64_t, std::uint64_t,
                                       std::string_view input) -> global::Result<std::string> {
                          if (input == "fail") return global::Error::New(long_error);
                          return std::string(input);
                        },
                        .Scopes = {"ai"}});
  FakeModel model(aichat::ResolveTools("ai", std::nullopt, {.user_id = 1, .collector = recorder_.Collector()}));

  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string want_output;
  };
  const std::string r200(200, 'r'), r201(201, 'r');
  const Case cases[] = {
      {"200 bytes whole", r200, true, r200},
      {"201 bytes cut", r201, true, r200 + "\xE2\x80\xA6"},
      {"error whole", "fail", false, long_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorder_.Events().size();
    auto out = model.Call({"echo", c.input});
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.text, c.ok ? c.input : long_error) << "the model gets the whole text";
    auto events = recorder_.Events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].State, "running");
    EXPECT_EQ(events[before].Output, "");
    EXPECT_EQ(events[before + 1].State, c.ok ? "done" : "error");
    EXPECT_EQ(events[before + 1].Output, c.want_output);
    EXPECT_EQ(events[before + 1].Title, "") << "input is no JSON object";
    EXPECT_EQ(events[before + 1].Label, "echo") << "no label: the name";
  }
  // The raw input in the event is cut at 300 bytes.
  const std::string big(301, 'i');
  model.Call({"echo", big});
  EXPECT_EQ(recorder_.Events().back().Input, big.substr(0, 300) + "\xE2\x80\xA6");
}

TEST_F(ResolveTest, CallsOfOneTurnRunAtOnceAndTheLastFinishedInputIsKept) {
  // Each call waits until the test releases its input.
  std::mutex mu;
  std::map<std::string, std::shared_future<void>> release;
  std::promise<void> first, second;
  release["1"] = first.get_future().share();
  release["2"] = second.get_future().share();
  std::atomic<int> running{0};
  aichat::RegisterTool({.Name = "wait",
                        .Execute = [&](const context::Context&, std::uint64_t, std::uint64_t,
                                       std::string_view input) -> global::Result<std::string> {
                          ++running;
                          std::shared_future<void> f;
                          {
                            std::lock_guard lock(mu);
                            f = release.at(std::string(input));
                          }
                          f.wait();
                          return "ok " + std::string(input);
                        },
                        .Scopes = {"ai"}});
  auto collector = recorder_.Collector();
  FakeModel model(aichat::ResolveTools("ai", std::nullopt, {.user_id = 1, .collector = collector}));

  auto both = std::async(std::launch::async, [&] { return model.CallAtOnce({{"wait", "1"}, {"wait", "2"}}); });
  while (running.load() < 2) std::this_thread::yield();  // both calls are inside the tool at once
  EXPECT_EQ(collector->Input("wait"), std::nullopt) << "a running call is not recorded";
  second.set_value();
  while (recorder_.Events().size() < 3) std::this_thread::yield();
  EXPECT_EQ(collector->Input("wait"), "2");
  first.set_value();
  auto outs = both.get();
  EXPECT_EQ(outs[0].text, "ok 1");
  EXPECT_EQ(outs[1].text, "ok 2");
  EXPECT_EQ(collector->Input("wait"), "1") << "the call that finished last";

  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].State, "running");
  EXPECT_EQ(events[1].State, "running");
  EXPECT_EQ(events[2].State, "done");
  EXPECT_EQ(events[2].Output, "ok 2");
  EXPECT_EQ(events[3].Output, "ok 1");
}

TEST_F(ResolveTest, EnabledListsScopesAndNamesSelectTheTools) {
  aichat::RegisterScope({.Key = "aijobs", .AllTools = true, .Hidden = true});
  aichat::RegisterTool({.Name = "a", .Description = "A", .InputSchema = R"({"a":1})", .Scopes = {"ai"}});
  aichat::RegisterTool({.Name = "always", .Scopes = {"ai"}, .AlwaysOn = true});
  aichat::RegisterTool({.Name = "c", .Scopes = {"taxes"}});
  aichat::RegisterTool({.Name = "loose"});
  aichat::RegisterTool({.Name = "gated", .Scopes = {"ai"}, .AppID = "brimel_notes"});
  aichat::RegisterTool({.Name = "sub", .Scopes = {"ai:deep"}});

  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<aichat::ClientTool> tools;
    Names want;
  };
  auto turn = [&] { return aichat::TurnOptions{.user_id = 1, .collector = recorder_.Collector()}; };
  const Case cases[] = {
      {"no list: whole scope", aichat::ResolveTools("ai", std::nullopt, turn()), {"a", "always"}},
      {"empty list: always-on only", aichat::ResolveTools("ai", Names{}, turn()), {"always"}},
      {"named, other scope's name ignored", aichat::ResolveTools("ai", Names{"c", "a"}, turn()), {"a", "always"}},
      {"long list", aichat::ResolveTools("ai", Names{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "a"}, turn()),
       {"a", "always"}},
      {"long list without the name",
       aichat::ResolveTools("ai", Names{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "A"}, turn()),
       {"always"}},
      {"sub-scope", aichat::ResolveTools("ai:deep", std::nullopt, turn()), {"a", "always", "sub"}},
      {"unknown scope", aichat::ResolveTools("nothing", std::nullopt, turn()), {}},
      {"all-tools scope", aichat::ResolveTools("aijobs", std::nullopt, turn()), {"a", "always", "c", "loose", "sub"}},
      {"all-tools scope, named", aichat::ResolveTools("aijobs", Names{"loose"}, turn()), {"always", "loose"}},
      {"by name", aichat::ResolveToolsByName(Names{"loose", "c", "gated"}, turn()), {"always", "c", "loose"}},
      {"by name, none named", aichat::ResolveToolsByName(Names{}, turn()), {"always"}},
      {"by name, long list",
       aichat::ResolveToolsByName(Names{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "sub", "loose"}, turn()),
       {"always", "loose", "sub"}},
      {"by name, every tool", aichat::ResolveToolsByName(std::nullopt, turn()), {"a", "always", "c", "loose", "sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FakeModel(c.tools).Offered(), c.want);
  }

  // The client form carries name, model description and schema unchanged.
  auto tools = aichat::ResolveTools("ai", Names{"a"}, turn());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "a");
  EXPECT_EQ(tools[0].Description, "A");
  EXPECT_EQ(tools[0].InputSchema, R"({"a":1})");
  EXPECT_TRUE(tools[0].Function);

  // A description changed after the resolution reaches the next turn only.
  ASSERT_TRUE(aichat::SetToolDescription("a", "A2"));
  EXPECT_EQ(tools[0].Description, "A");
  EXPECT_EQ(aichat::ResolveTools("ai", Names{"a"}, turn())[0].Description, "A2");
}

TEST_F(ResolveTest, ASessionTurnConfirmsThroughTheSessionAndAsksNoBrowser) {
  aichat::RegisterTool(aichattest::ProbeFetchTool());
  struct Asked {
    std::uint64_t user_id;
    std::string session_id, title;
    std::vector<aichat::ConfirmField> fields;
    std::size_t pending_while_asked;
  };
  std::vector<Asked> asked;
  bool approve = true;
  aichat::SessionConfirmFunc confirm = [&](const context::Context&, std::uint64_t user_id, std::string_view session,
                                           std::string_view title,
                                           const std::vector<aichat::ConfirmField>& fields) -> global::Result<bool> {
    asked.push_back({user_id, std::string(session), std::string(title), fields,
                     aichat::ListPendingConfirmations().size()});
    if (session == "broken") return global::Error::New("session gone");
    return approve;
  };
  // The probe asks only in a conversation; give it one by wrapping the
  // session's tool with a conversation of its own.
  aichat::RegisterTool({.Name = "ask",
                        .Execute = [](const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                                      std::string_view) -> global::Result<std::string> {
                          auto ok = aichat::RequestConfirmation(c, 99, 5, "Go?", {{.Label = "conv",
                                                                                   .Value = std::to_string(conversation_id)}});
                          if (!ok.ok()) return ok.error();
                          return *ok ? "yes" : "no";
                        },
                        .Scopes = {"ai"}});
  auto session_turn = [&](std::string session) {
    return FakeModel(aichat::ResolveToolsForSession(
        "ai", std::nullopt,
        {.user_id = 4, .session_id = std::move(session), .collector = recorder_.Collector(), .confirm = confirm}));
  };

  EXPECT_EQ(session_turn("s-1").Call({"ask", "{}"}).text, "yes");
  approve = false;
  EXPECT_EQ(session_turn("s-1").Call({"ask", "{}"}).text, "no");
  auto failed = session_turn("broken").Call({"ask", "{}"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "session gone");
  // Sessions have no stored conversation: the probe refuses at once.
  EXPECT_EQ(session_turn("s-1").Call({"fetch_probe", R"({"url":"https://x.example/"})"}).text,
            "URL https://x.example/ is not in the allowed URLs list for this job");

  ASSERT_EQ(asked.size(), 3u);
  for (const auto& a : asked) {
    EXPECT_EQ(a.user_id, 4u) << "the binding's user, not the caller's";
    EXPECT_EQ(a.title, "Go?");
    EXPECT_EQ(a.fields, (std::vector<aichat::ConfirmField>{{.Label = "conv", .Value = "0"}}));
    EXPECT_EQ(a.pending_while_asked, 0u);
  }
  EXPECT_EQ(asked[0].session_id, "s-1");
  EXPECT_EQ(asked[2].session_id, "broken");
}

TEST_F(ResolveTest, ThePromptIsTheBasePromptThenTheScopesTexts) {
  const std::string golden = testsupport::ReadFile(std::string(TERMINAL_SOURCE_DIR) +
                                                   "/tests/aichat/testdata/base_prompt.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(std::string(aichat::kBasePrompt), golden);
  EXPECT_NE(golden.back(), '\n');

  std::vector<std::uint64_t> asked_for;
  auto dynamic = [&](std::string text, bool fail) {
    return [&asked_for, text, fail](const context::Context&, std::uint64_t user_id) -> global::Result<std::string> {
      asked_for.push_back(user_id);
      if (fail) return global::Error::New("no data");
      return text;
    };
  };
  aichat::RegisterScope({.Key = "static", .StaticContext = "Static part."});
  aichat::RegisterScope({.Key = "both", .StaticContext = "S.", .DynamicContext = dynamic("Balance: 5", false)});
  aichat::RegisterScope({.Key = "dyn", .DynamicContext = dynamic("Only dynamic", false)});
  aichat::RegisterScope({.Key = "failing", .StaticContext = "S.", .DynamicContext = dynamic("unused", true)});
  aichat::RegisterScope({.Key = "blank", .DynamicContext = dynamic("", false)});
  aichat::RegisterScope({.Key = "static", .StaticContext = "Second descriptor."});

  struct Case {
    const char* scope;
    std::string want;
  };
  const Case cases[] = {
      {"unknown", golden},
      {"static", golden + "\n\nStatic part."},
      {"both", golden + "\n\nS.\n\nBalance: 5"},
      {"dyn", golden + "\n\nOnly dynamic"},
      {"failing", golden + "\n\nS."},
      {"blank", golden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(aichat::AssembleContext(context::Background(), c.scope, 42), c.want);
  }
  EXPECT_EQ(asked_for, (std::vector<std::uint64_t>{42, 42, 42, 42}));
}

using testsupport::ManualHome;

TEST_F(ResolveTest, WaitingConfirmationsParkTheirTasksNotTheThread) {
  clk::Fake fake(clk::FromUnix(1'800'000'000));
  clk::ScopedDefault use(fake);
  ManualHome home;
  constexpr int kWaiting = 50;
  std::vector<std::optional<global::Result<bool>>> results(kWaiting);
  // One thread starts every request; each parks and hands the thread back.
  for (int i = 0; i < kWaiting; ++i) {
    const bool finished = concurrency::StartTask(home.Poster(), [&results, i] {
      results[i] = aichat::RequestConfirmation(context::Background(), 1, 0, "Go?", {});
    });
    ASSERT_FALSE(finished) << "request " << i << " held the thread";
  }
  auto open = aichat::ListPendingConfirmations();
  ASSERT_EQ(open.size(), static_cast<std::size_t>(kWaiting));

  // Every answer but the last wakes its task on its home.
  for (int i = 0; i + 1 < kWaiting; ++i) {
    ASSERT_FALSE(aichat::ResolveConfirmation(open[i].ConfirmID, i % 2 == 0, 1));
  }
  EXPECT_EQ(home.Drain(), static_cast<std::size_t>(kWaiting - 1));
  int approved = 0, answered = 0;
  for (const auto& r : results) {
    if (!r) continue;
    ASSERT_TRUE(r->ok()) << r->error().Text();
    ++answered;
    approved += **r ? 1 : 0;
  }
  EXPECT_EQ(answered, kWaiting - 1);
  EXPECT_EQ(approved, kWaiting / 2);

  // The last one runs out of time on the clock.
  fake.Advance(std::chrono::hours(1));
  EXPECT_EQ(home.Drain(), 1u);
  int expired = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    if (!r->ok()) {
      EXPECT_EQ(r->error().Text(), "confirmation timed out after 1h0m0s");
      ++expired;
    }
  }
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty());
  EXPECT_EQ(concurrency::LiveTasks(), 0u);
}

}  // namespace
