#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "accessctl/access_fixture.hpp"
#include "accessctl/signed_in.hpp"
#include "bgjobs/bgjobs.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "support/run_process.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"
#include "web/ws_client.hpp"
#include "ws/ws.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using logging::Level;

constexpr std::int64_t kStart = 1'760'000'000;
constexpr const char* kToken = "token-ok";
constexpr const char* kPushPrefix = ";default;admin;msg;0;0;";

// The main database with the access tables, the job manager on a fake clock
// and its own executor, and a listening server with the socket at /echo and
// the job routes under /api, whose requests carry the role named by the
// header X-Role. An administrator's socket in the room "admin" records the
// pushes.
class BgJobsTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<web::App>(web::AppOptions{.io_threads = 1, .worker_threads = 2});
    sessions_ = std::make_unique<accesstest::SignedIn>(*server_);
    // Jobs made and finished by their owner, for the npm peer.
    server_->Post("/test/jobs/start", [](web::Ctx& c) {
      auto job = bgjobs::New(std::string(c.Query("id")), "Snapshot").Icon("snapshot").Start();
      c.SendString(job.ok() ? "ok" : job.error().Text());
    });
    server_->Post("/test/jobs/complete", [](web::Ctx& c) {
      auto err = bgjobs::Update(std::string(c.Query("id"))).Complete("done").Apply();
      c.SendString(err ? err.Text() : "ok");
    });
    web::RouteGroup api = server_->Group("/api");
    api.Use([](web::Ctx& c) {
      const std::string role(c.Header("X-Role"));
      if (!role.empty()) c.Set(accessctl::kCurrentRoleIDLocal, std::uint64_t{std::stoull(role)});
      c.Next();
    });
    bgjobs::RegisterRoutes(api);
    ws::Start(*server_, accessctl::CheckAclAccess, {.verify_token = [](std::string_view token) -> global::Error {
                if (token == kToken) return {};
                return global::Errorf("invalid token");
              }});
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
    client_ = std::make_unique<web::TestClient>(*server_);
  }

  void TearDown() override {
    socket_.reset();
    if (server_) server_->Shutdown(2s);
    events::Default().WaitBackground();
    client_.reset();
    // The manager's timers use the database: it ends first.
    state_.Reset();
    executor_.Stop();
    server_.reset();
    sessions_.reset();
    AccessDBTest::TearDown();
  }

  void Start() { bgjobs::Init({.executor = &executor_, .clock = &clock_}); }
  std::shared_ptr<bgjobs::Manager> M() { return bgjobs::GetManager(); }

  // A restart: a fresh state and manager over the same database.
  void Restart() {
    state_ = bgjobs::InstallState();
    Start();
  }

  void Advance(clk::Duration d) {
    clock_.Advance(d);
    executor_.WaitIdle();
  }

  global::Time Now() const { return global::Time::FromSys(clock_.Now()).UTC(); }

  // An administrator's socket joined to the room "admin".
  void OpenAdminSocket() {
    web::TestClient browser(*server_);
    accesstest::SignedIn::SignIn(browser, 1, admin_role_, "dev-1", kToken);
    const std::string cookie = std::string(accesstest::kCookieName) + "=" + browser.Cookie(accesstest::kCookieName);
    auto socket = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port_) + "/echo",
                                         {.headers = {{"Cookie", cookie}}});
    ASSERT_TRUE(socket.ok()) << socket.error().Text();
    socket_ = std::move(*socket);
    auto ask = [&](const std::string& frame) {
      EXPECT_TRUE(socket_->Send(frame));
      auto m = socket_->Receive(5s);
      EXPECT_TRUE(m.ok()) << m.error().Text();
      return m.ok() ? m->data : std::string();
    };
    ASSERT_TRUE(ask("M").starts_with("A"));
    ASSERT_EQ(ask("1;default;;_OnNamespaceConnect;0;0;"), "1;;;;;;");
    ASSERT_EQ(ask("2;default;admin;_OnRoomJoin;0;0;"), "2;;;;;;");
  }

  // The next push to the room: {"event", "data", ...}.
  json NextPush() {
    auto m = socket_->Receive(5s);
    EXPECT_TRUE(m.ok()) << "no push arrived";
    if (!m.ok()) return json();
    EXPECT_TRUE(m->data.starts_with(kPushPrefix)) << m->data;
    return json::parse(m->data.substr(std::string_view(kPushPrefix).size()), nullptr, false);
  }

  // No push arrives within a short wait.
  void ExpectNoPush() {
    auto m = socket_->Receive(200ms);
    EXPECT_FALSE(m.ok()) << "unexpected push " << m->data;
  }

  web::TestResponse Call(const std::string& method, const std::string& target, std::uint64_t role,
                         const std::string& body = "") {
    web::TestRequest req{.method = method, .target = target, .body = body};
    req.headers.emplace_back("X-Role", std::to_string(role));
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    return client_->Do(req);
  }

  bgjobs::Job Load(const std::string& id) {
    auto job = M()->Get(id);
    EXPECT_TRUE(job.ok()) << job.error().Text();
    return job.ok() ? *job : bgjobs::Job{};
  }

  static std::vector<std::string> IDs(const std::vector<bgjobs::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.ID);
    return out;
  }

  bool InRunning(const std::string& id) {
    for (const auto& j : M()->ListRunning()) {
      if (j.ID == id) return true;
    }
    return false;
  }
  bool InPast(const std::string& id) {
    for (const auto& j : M()->ListPast()) {
      if (j.ID == id) return true;
    }
    return false;
  }

  clk::Fake clock_{clk::FromUnix(kStart)};
  concurrency::Executor executor_{clock_};
  global::Installed<ws::Registry> sockets_ = ws::InstallRegistry();
  global::Installed<bgjobs::State> state_ = bgjobs::InstallState();
  std::unique_ptr<web::App> server_;
  std::unique_ptr<accesstest::SignedIn> sessions_;
  std::unique_ptr<web::TestClient> client_;
  std::unique_ptr<web::WsClient> socket_;
  int port_ = 0;
};

TEST_P(BgJobsTest, StartStoresARunningJobWithUnknownProgressAndEmptyActionsAndPushesIt) {
  Start();
  OpenAdminSocket();
  auto job = bgjobs::New("import:7", "Importing trades").Icon("import").Description("reading file").Start();
  ASSERT_TRUE(job.ok()) << job.error().Text();

  auto raw = h_.Query("SELECT status, progress, actions, archived, cleanup_ends_at FROM jobs WHERE id = ?",
                      {std::string("import:7")});
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ(raw->At(0, "status").String(), "running");
  EXPECT_EQ(raw->At(0, "actions").String(), "[]");
  EXPECT_TRUE(raw->At(0, "cleanup_ends_at").IsNull());
  EXPECT_EQ(Load("import:7").Progress, -1);

  json push = NextPush();
  EXPECT_EQ(push["event"], "bgjob-created");
  const json& d = push["data"];
  EXPECT_EQ(d["id"], "import:7");
  EXPECT_EQ(d["title"], "Importing trades");
  EXPECT_EQ(d["icon"], "import");
  EXPECT_EQ(d["description"], "reading file");
  EXPECT_EQ(d["status"], "running");
  EXPECT_EQ(d["progress"], -1);
  EXPECT_EQ(d["actions"], json::array());
  EXPECT_EQ(d["startedAt"], global::Time::FromUnix(kStart).String());
  EXPECT_EQ(d["updatedAt"], global::Time::FromUnix(kStart).String());
  // Absent values are left out.
  EXPECT_FALSE(d.contains("cleanupEndsAt"));
  EXPECT_FALSE(d.contains("subject"));
  EXPECT_EQ(IDs(M()->ListRunning()), std::vector<std::string>{"import:7"});
}

TEST_P(BgJobsTest, CompletedJobGetsADeadlineFiveSecondsAheadAndIsArchivedWhenItPasses) {
  Start();
  ASSERT_TRUE(bgjobs::New("export:1", "Export").Action("Cancel", "cancel", "x", "danger").Start().ok());
  OpenAdminSocket();
  Advance(2s);
  ASSERT_FALSE(bgjobs::Update("export:1").Complete("exported %d files", 3).Apply());

  json done = NextPush();
  EXPECT_EQ(done["event"], "bgjob-updated");
  EXPECT_EQ(done["data"]["status"], "completed");
  EXPECT_EQ(done["data"]["description"], "exported 3 files");
  EXPECT_FALSE(done["data"].contains("cleanupEndsAt"));
  json deadline = NextPush();
  EXPECT_EQ(deadline["event"], "bgjob-updated");
  EXPECT_EQ(deadline["data"]["cleanupEndsAt"], global::Time::FromUnix(kStart + 7).String());

  // Between its terminal update and its archive the job is in neither list.
  Advance(4999ms);
  EXPECT_FALSE(Load("export:1").Archived);
  EXPECT_FALSE(InRunning("export:1"));
  EXPECT_FALSE(InPast("export:1"));
  ExpectNoPush();

  Advance(1ms);
  bgjobs::Job archived = Load("export:1");
  EXPECT_TRUE(archived.Archived);
  EXPECT_TRUE(archived.Actions.empty());
  EXPECT_FALSE(archived.CleanupEndsAt.has_value());
  EXPECT_EQ(archived.UpdatedAt.Unix(), kStart + 7);
  EXPECT_EQ(IDs(M()->ListPast()), std::vector<std::string>{"export:1"});
  json pushed = NextPush();
  EXPECT_EQ(pushed["event"], "bgjob-updated");
  EXPECT_EQ(pushed["data"]["archived"], true);
  EXPECT_EQ(pushed["data"]["actions"], json::array());
  EXPECT_FALSE(pushed["data"].contains("cleanupEndsAt"));
}

TEST_P(BgJobsTest, EveryTerminalStatusArchivesAfterTheDelayGivenByBuilderOrUpdater) {
  Start();
  struct Case {
    std::string name;
    std::optional<clk::Duration> built, updated;
    std::string status;
    clk::Duration want;
  } cases[] = {
      {"no delay", std::nullopt, std::nullopt, "completed", 5s},
      {"builder minute", 1min, std::nullopt, "failed", 1min},
      {"updater replaces builder", 1min, 2min, "cancelled", 2min},
      {"zero from updater keeps builder's", 30s, 0s, "completed", 30s},
      {"negative builder", -3s, std::nullopt, "completed", 5s},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "job:" + std::to_string(n++);
    auto b = bgjobs::New(id, tc.name);
    if (tc.built) b.CleanupDelay(*tc.built);
    ASSERT_TRUE(b.Start().ok());
    auto u = bgjobs::Update(id).Status(tc.status);
    if (tc.updated) u.CleanupDelay(*tc.updated);
    ASSERT_FALSE(u.Apply());
    EXPECT_EQ(Load(id).CleanupEndsAt->Sub(Now()), tc.want);
    Advance(tc.want - 1ms);
    EXPECT_FALSE(Load(id).Archived);
    Advance(1ms);
    EXPECT_TRUE(Load(id).Archived);
  }
}

TEST_P(BgJobsTest, ErrorStatusIsNotTerminalAndKeepsTheJobListedWithItsHandler) {
  Start();
  int calls = 0;
  ASSERT_TRUE(bgjobs::New("sync:1", "Model sync")
                  .OnAction([&](const std::string&, const std::string&) -> global::Error {
                    ++calls;
                    return {};
                  })
                  .Start()
                  .ok());
  ASSERT_FALSE(bgjobs::Update("sync:1").Error("Sync broke", "%d of %d models", 2, 5).Apply());
  bgjobs::Job job = Load("sync:1");
  EXPECT_EQ(job.Status, "error");
  EXPECT_EQ(job.Title, "Sync broke");
  EXPECT_EQ(job.Description, "2 of 5 models");
  // An empty title and a format without arguments: the title stays, the
  // text is used as written.
  ASSERT_FALSE(bgjobs::Update("sync:1").Error("", "100% broken").Apply());
  job = Load("sync:1");
  EXPECT_EQ(job.Title, "Sync broke");
  EXPECT_EQ(job.Description, "100% broken");
  Advance(1h);
  EXPECT_FALSE(Load("sync:1").CleanupEndsAt.has_value());
  EXPECT_TRUE(InRunning("sync:1"));
  EXPECT_FALSE(M()->TriggerAction("sync:1", "retry", ""));
  EXPECT_EQ(calls, 1);
}

TEST_P(BgJobsTest, AnEndedCardKeepsItsAccountAgainstAWorkersLateProgress) {
  Start();
  ASSERT_TRUE(bgjobs::New("import:9", "Import").Description("page 1").Progress(10).Start().ok());
  ASSERT_FALSE(bgjobs::Update("import:9").Status(std::string(bgjobs::kStatusCancelled)).Description("Cancelled by user").Apply());
  // The worker, still on its page, reports it after the cancel.
  ASSERT_FALSE(bgjobs::Update("import:9").Description("page 2").Progress(20).Apply());
  bgjobs::Job job = Load("import:9");
  EXPECT_EQ(job.Status, "cancelled");
  EXPECT_EQ(job.Description, "Cancelled by user");
  EXPECT_EQ(job.Progress, 10);
  // Only an update with a status of its own moves it on.
  ASSERT_FALSE(bgjobs::Update("import:9").Status(std::string(bgjobs::kStatusRunning)).Description("again").Apply());
  EXPECT_EQ(Load("import:9").Description, "again");

  // Many workers updating one card at once: each write starts from the one
  // before it, so the last status set is the one kept.
  ASSERT_TRUE(bgjobs::New("import:10", "Import").Start().ok());
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([i] {
      for (int k = 0; k < 20; ++k) (void)bgjobs::Update("import:10").Progress(i * 20 + k).Apply();
    });
  }
  std::thread canceller([] {
    (void)bgjobs::Update("import:10").Status(std::string(bgjobs::kStatusCancelled)).Description("Cancelled by user").Apply();
  });
  for (auto& t : workers) t.join();
  canceller.join();
  job = Load("import:10");
  EXPECT_EQ(job.Status, "cancelled");
  EXPECT_EQ(job.Description, "Cancelled by user");
}

TEST_P(BgJobsTest, LazyJobIsArchivedOnlyAfterItWasViewed) {
  Start();
  // Viewed after it finished.
  ASSERT_TRUE(bgjobs::New("lazy:after", "Report").LazyCleanup().CleanupDelay(10s).Start().ok());
  ASSERT_FALSE(bgjobs::Update("lazy:after").Complete().Apply());
  Advance(1h);
  bgjobs::Job waiting = Load("lazy:after");
  EXPECT_FALSE(waiting.Archived);
  EXPECT_FALSE(waiting.CleanupEndsAt.has_value());
  auto viewed = Call("POST", "/api/bgjobs/viewed", admin_role_, R"({"id":"lazy:after"})");
  EXPECT_EQ(viewed.body, R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(Load("lazy:after").CleanupEndsAt->Sub(Now()), 10s);
  Advance(9s);
  EXPECT_FALSE(Load("lazy:after").Archived);
  Advance(1s);
  EXPECT_TRUE(Load("lazy:after").Archived);

  // Viewed while still running: archived after its terminal update.
  ASSERT_TRUE(bgjobs::New("lazy:before", "Report").LazyCleanup().Start().ok());
  EXPECT_EQ(Call("POST", "/api/bgjobs/viewed", admin_role_, R"({"id":"lazy:before"})").status, 200);
  EXPECT_FALSE(Load("lazy:before").CleanupEndsAt.has_value());
  ASSERT_FALSE(bgjobs::Update("lazy:before").Fail("no disk").Apply());
  Advance(5s);
  EXPECT_TRUE(Load("lazy:before").Archived);

  // Made lazy by the updater.
  ASSERT_TRUE(bgjobs::New("lazy:later", "Report").Start().ok());
  ASSERT_FALSE(bgjobs::Update("lazy:later").LazyCleanup(true).Complete().Apply());
  Advance(1h);
  EXPECT_FALSE(Load("lazy:later").Archived);
  ASSERT_FALSE(M()->NotifyViewed("lazy:later"));
  Advance(5s);
  EXPECT_TRUE(Load("lazy:later").Archived);
}

TEST_P(BgJobsTest, PersistentJobStaysInTheRunningListAndIsNeverArchived) {
  Start();
  ASSERT_TRUE(bgjobs::New("plugin-update:charts", "Update ready").Persistent().LazyCleanup().Start().ok());
  ASSERT_FALSE(bgjobs::Update("plugin-update:charts").Complete("installed").Apply());
  ASSERT_FALSE(M()->NotifyViewed("plugin-update:charts"));
  Advance(24h);
  bgjobs::Job job = Load("plugin-update:charts");
  EXPECT_FALSE(job.Archived);
  EXPECT_FALSE(job.CleanupEndsAt.has_value());
  EXPECT_TRUE(InRunning("plugin-update:charts"));
}

TEST_P(BgJobsTest, RunningListIsNewestFirstAndPastListHoldsTheFiftyLatest) {
  Start();
  for (int i = 0; i < 53; ++i) {
    const std::string id = "done:" + std::to_string(i);
    ASSERT_TRUE(bgjobs::New(id, "Job").Start().ok());
    ASSERT_FALSE(bgjobs::Update(id).Complete().Apply());
    Advance(1s);
  }
  ASSERT_TRUE(bgjobs::New("run:old", "Job").Start().ok());
  Advance(1s);
  ASSERT_TRUE(bgjobs::New("run:new", "Job").Start().ok());
  ASSERT_TRUE(bgjobs::New("err:1", "Job").Start().ok());
  ASSERT_FALSE(bgjobs::Update("err:1").Error("", "broken").Apply());
  for (int i = 0; i < 10; ++i) Advance(1s);  // every completed job is archived now, one a second

  auto running = M()->ListRunning();
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[2].ID, "run:old");
  auto past = M()->ListPast();
  ASSERT_EQ(past.size(), 50u);
  EXPECT_EQ(past.front().ID, "done:52");  // archived last
  EXPECT_EQ(past.back().ID, "done:3");

  auto listed = json::parse(Call("GET", "/api/bgjobs/past", admin_role_).body);
  EXPECT_EQ(listed["data"].size(), 50u);
  EXPECT_EQ(json::parse(Call("GET", "/api/bgjobs/list", admin_role_).body)["data"].size(), 3u);
}

TEST_P(BgJobsTest, ClearDeletesEveryArchivedJobWithOneRemovedPushEach) {
  Start();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(bgjobs::New(id, "Job").Start().ok());
    ASSERT_FALSE(bgjobs::Update(id).Complete().Apply());
  }
  ASSERT_TRUE(bgjobs::New("still-running", "Job").Start().ok());
  Advance(5s);
  OpenAdminSocket();
  logging::Capture log;
  auto res = Call("POST", "/api/bgjobs/clear", admin_role_);
  EXPECT_EQ(res.body, R"({"result":true,"data":null,"code":0})");
  std::vector<std::string> removed;
  for (int i = 0; i < 3; ++i) {
    json p = NextPush();
    EXPECT_EQ(p["event"], "bgjob-removed");
    removed.push_back(p["data"]["id"]);
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"a", "b", "c"}));
  ExpectNoPush();
  EXPECT_TRUE(log.Contains(Level::kInfo, "[bgjobs] cleared 3 archived jobs")) << log.Text();
  EXPECT_TRUE(M()->ListPast().empty());
  EXPECT_EQ(IDs(M()->ListRunning()), std::vector<std::string>{"still-running"});

  // Nothing archived: no push, no log line.
  logging::Capture quiet;
  EXPECT_EQ(Call("POST", "/api/bgjobs/clear", admin_role_).body, R"({"result":true,"data":null,"code":0})");
  ExpectNoPush();
  EXPECT_FALSE(quiet.Contains(Level::kInfo, "[bgjobs] cleared")) << quiet.Text();
}

TEST_P(BgJobsTest, DismissRemovesTheJobWithoutItsHandlerAndPushesOnlyTheID) {
  Start();
  int calls = 0;
  ASSERT_TRUE(bgjobs::New("chat-friendreq:9", "Friend request")
                  .Icon("wallet")
                  .Progress(50)
                  .OnAction([&](const std::string&, const std::string&) -> global::Error {
                    ++calls;
                    return {};
                  })
                  .Start()
                  .ok());
  OpenAdminSocket();
  auto res = Call("POST", "/api/bgjobs/action", admin_role_, R"({"id":"chat-friendreq:9","action":"dismiss"})");
  EXPECT_EQ(res.body, R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(calls, 0);
  auto gone = M()->Get("chat-friendreq:9");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "job \"chat-friendreq:9\" not found: record not found");
  json p = NextPush();
  EXPECT_EQ(p["event"], "bgjob-removed");
  const json& d = p["data"];
  EXPECT_EQ(d["id"], "chat-friendreq:9");
  EXPECT_EQ(d["title"], "");
  EXPECT_EQ(d["icon"], "");
  EXPECT_EQ(d["progress"], 0);
  EXPECT_EQ(d["status"], "");
  // The handler went with the job; a job made again under the id has none.
  ASSERT_TRUE(bgjobs::New("chat-friendreq:9", "Again").Start().ok());
  (void)NextPush();
  EXPECT_TRUE(M()->TriggerAction("chat-friendreq:9", "accept", ""));
  EXPECT_EQ(calls, 0);
  // Removing an id without a row is no error.
  EXPECT_EQ(Call("POST", "/api/bgjobs/remove", admin_role_, R"({"id":"never"})").body,
            R"({"result":true,"data":null,"code":0})");
}

TEST_P(BgJobsTest, ActionRouteAnswersWithTheHandlersOutcome) {
  Start();
  std::vector<std::pair<std::string, std::string>> seen;
  auto handler = [&](const std::string& action, const std::string& data) -> global::Error {
    seen.emplace_back(action, data);
    if (action == "install") {
      return global::NewExtError(global::kCodeAlreadyExists, global::Errorf("already on 2.1"), "Already installed");
    }
    if (action == "explode") return global::Errorf("disk full");
    return {};
  };
  ASSERT_TRUE(bgjobs::New("plugin-update:x", "Update").OnAction(handler).Start().ok());
  ASSERT_TRUE(bgjobs::New("plain", "No handler").Start().ok());
  struct Case {
    std::string name, body, want, logged;
  } cases[] = {
      {"handled", R"({"id":"plugin-update:x","action":"later","data":"7d"})", R"({"result":true,"data":null,"code":0})",
       ""},
      {"handler's own code and sentence", R"({"id":"plugin-update:x","action":"install"})",
       R"({"result":false,"data":"Already installed","code":1017})", "[bgjobs] already on 2.1"},
      {"any other handler error", R"({"id":"plugin-update:x","action":"explode"})",
       R"({"result":false,"data":"Failed to trigger action","code":1000})", "[bgjobs] disk full"},
      {"no handler", R"({"id":"plain","action":"open"})", R"({"result":false,"data":"","code":1018})",
       "[bgjobs] no action handler registered for job \"plain\""},
      {"no job", R"({"id":"nowhere","action":"open"})", R"({"result":false,"data":"","code":1018})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logging::Capture log;
    auto res = Call("POST", "/api/bgjobs/action", admin_role_, tc.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.want);
    if (!tc.logged.empty()) {
      EXPECT_TRUE(log.Contains(Level::kError, tc.logged)) << log.Text();
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"later", "7d"}, {"install", ""}, {"explode", ""}}));

  // A terminal status drops the handler.
  ASSERT_FALSE(bgjobs::Update("plugin-update:x").Status("cancelled").Apply());
  EXPECT_EQ(Call("POST", "/api/bgjobs/action", admin_role_, R"({"id":"plugin-update:x","action":"later"})").body,
            R"({"result":false,"data":"","code":1018})");
  EXPECT_EQ(seen.size(), 3u);
}

TEST_P(BgJobsTest, RequestBodiesAreCheckedAsEachRouteSays) {
  Start();
  struct Case {
    std::string name, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"action without action", "/api/bgjobs/action", R"({"id":"x"})", 200,
       R"({"result":false,"data":[{"field":"Action","tag":"required"}],"code":1009})"},
      {"action not JSON", "/api/bgjobs/action", "{", 400, ""},
      {"remove without id", "/api/bgjobs/remove", "{}", 200,
       R"({"result":false,"data":[{"field":"ID","tag":"required"}],"code":1009})"},
      {"remove not JSON", "/api/bgjobs/remove", "id=x", 400, ""},
      {"viewed not JSON", "/api/bgjobs/viewed", "{", 200,
       R"({"result":false,"data":"Invalid request body","code":1009})"},
      {"viewed without id", "/api/bgjobs/viewed", "{}", 200,
       R"({"result":false,"data":"Job ID is required","code":1009})"},
      {"viewed of a job that is not lazy", "/api/bgjobs/viewed", R"({"id":"unknown"})", 200,
       R"({"result":true,"data":null,"code":0})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Call("POST", tc.target, admin_role_, tc.body);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.want);
  }
}

TEST_P(BgJobsTest, EveryRouteAnswers403ToRolesThatDoNotAllowEverything) {
  Start();
  ASSERT_TRUE(bgjobs::New("keep", "Job").Start().ok());
  struct Case {
    std::string method, target, body;
  } routes[] = {
      {"GET", "/api/bgjobs/list", ""},
      {"GET", "/api/bgjobs/past", ""},
      {"POST", "/api/bgjobs/action", R"({"id":"keep","action":"dismiss"})"},
      {"POST", "/api/bgjobs/remove", R"({"id":"keep"})"},
      {"POST", "/api/bgjobs/clear", ""},
      {"POST", "/api/bgjobs/viewed", R"({"id":"keep"})"},
  };
  for (const auto& r : routes) {
    for (std::uint64_t role : {user_role_, std::uint64_t{0}, std::uint64_t{9999}}) {
      SCOPED_TRACE(r.target + " as role " + std::to_string(role));
      auto res = Call(r.method, r.target, role, r.body);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "");
    }
  }
  EXPECT_TRUE(M()->Get("keep").ok());  // neither dismissed nor removed
  EXPECT_EQ(Call("GET", "/api/bgjobs/list", admin_role_).status, 200);
}

TEST_P(BgJobsTest, NotifyRaisesOneJobPerSubjectUntilItIsAcknowledged) {
  Start();
  int first_calls = 0, second_calls = 0;
  bgjobs::JobSpec spec{.ID = "plugin-update:charts",
                       .Icon = "refresh",
                       .Title = "Charts update",
                       .Description = "Version 2.0 is available",
                       .Actions = {{.Label = "Install", .ActionName = "install", .Data = "2.0", .Variant = "primary"}},
                       .CleanupDelay = 1h,
                       .LazyCleanup = true,
                       .Subject = "2.0"};
  auto first = bgjobs::Notify(spec, [&](const std::string&, const std::string&) -> global::Error {
    ++first_calls;
    return {};
  });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Subject, "2.0");
  EXPECT_FALSE((*first)->LazyCleanup);  // the notice's own clean-up settings are not used

  // The same subject: the same job, the first handler kept.
  auto again = bgjobs::Notify(spec, [&](const std::string&, const std::string&) -> global::Error {
    ++second_calls;
    return {};
  });
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->StartedAt, (*first)->StartedAt);
  EXPECT_EQ(M()->ListByPrefix("plugin-update:").size(), 1u);
  EXPECT_FALSE(M()->TriggerAction(spec.ID, "install", "2.0"));
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);

  // Acknowledged: the subject stays silent.
  ASSERT_FALSE(bgjobs::Ack(spec.ID));
  EXPECT_TRUE(M()->IsAcked(spec.ID, "2.0"));
  EXPECT_FALSE(M()->IsAcked(spec.ID, "2.1"));
  auto silent = bgjobs::Notify(spec);
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(silent->has_value());

  // The job was finished meanwhile; a new subject raises it again.
  ASSERT_FALSE(bgjobs::Update(spec.ID).Complete("installed").Apply());
  Advance(5s);
  ASSERT_TRUE(Load(spec.ID).Archived);
  OpenAdminSocket();
  Advance(1min);
  spec.Subject = "2.1";
  spec.Description = "Version 2.1 is available";
  spec.Progress = 0;
  auto raised = bgjobs::Notify(spec, [&](const std::string&, const std::string&) -> global::Error {
    ++second_calls;
    return {};
  });
  ASSERT_TRUE(raised.ok() && raised->has_value()) << (raised.ok() ? "no job" : raised.error().Text());
  const bgjobs::Job& job = **raised;
  EXPECT_EQ(job.Status, "running");
  EXPECT_TRUE(job.NeedsAttention);
  EXPECT_FALSE(job.Archived);
  EXPECT_EQ(job.Subject, "2.1");
  EXPECT_EQ(job.Description, "Version 2.1 is available");
  EXPECT_EQ(job.Title, "Charts update");
  EXPECT_EQ(job.Progress, 0);
  EXPECT_TRUE(InRunning(spec.ID));
  EXPECT_FALSE(M()->TriggerAction(spec.ID, "install", "2.1"));
  EXPECT_EQ(second_calls, 1);
  for (int i = 0; i < 2; ++i) {
    json p = NextPush();
    EXPECT_EQ(p["event"], "bgjob-updated");
    EXPECT_EQ(p["data"]["subject"], "2.1");
  }

  auto empty = bgjobs::Notify(bgjobs::JobSpec{.ID = "notice", .Title = "Notice"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "bgjobs.Notify: notice has no subject — plain jobs use New(...).Start()");
}

// A notice raised again while the archive of its previous round is pending
// stays raised: the old deadline goes with the new subject.
TEST_P(BgJobsTest, ANoticeRaisedAgainBeforeItsArchiveIsNotArchivedByTheOldTimer) {
  Start();
  bgjobs::JobSpec spec{.ID = "update-check", .Title = "Update", .Subject = "1.0"};
  ASSERT_TRUE(bgjobs::Notify(spec).ok());
  ASSERT_FALSE(bgjobs::Update(spec.ID).Complete().Apply());
  Advance(2s);
  spec.Subject = "1.1";
  auto raised = bgjobs::Notify(spec);
  ASSERT_TRUE(raised.ok() && raised->has_value());
  EXPECT_FALSE((*raised)->CleanupEndsAt.has_value());
  Advance(1h);
  bgjobs::Job job = Load(spec.ID);
  EXPECT_FALSE(job.Archived);
  EXPECT_EQ(job.Status, "running");
  EXPECT_TRUE(InRunning(spec.ID));
}

TEST_P(BgJobsTest, RestartMarksLeftoverRunningJobsAsErroredWithADismissButton) {
  Start();
  ASSERT_TRUE(bgjobs::New("import:1", "Import").Action("Cancel", "cancel").Start().ok());
  ASSERT_TRUE(bgjobs::New("import:2", "Import").Start().ok());
  ASSERT_TRUE(bgjobs::New("plugin:p:1", "Plugin work").Persistent().Start().ok());
  ASSERT_TRUE(bgjobs::New("export:1", "Export").Start().ok());
  ASSERT_FALSE(bgjobs::Update("export:1").Complete().Apply());  // archive pending at the restart

  logging::Capture log;
  Restart();
  EXPECT_TRUE(log.Contains(Level::kInfo, "[bgjobs] marked 2 non-persistent running jobs as errored (restart)"))
      << log.Text();
  for (const char* id : {"import:1", "import:2"}) {
    SCOPED_TRACE(id);
    bgjobs::Job job = Load(id);
    EXPECT_EQ(job.Status, "error");
    EXPECT_EQ(job.Description, "App was restarted - job could not be resumed");
    ASSERT_EQ(job.Actions.size(), 1u);
    EXPECT_EQ(job.Actions[0], (bgjobs::Action{.Label = "Dismiss", .ActionName = "dismiss"}));
    EXPECT_TRUE(InRunning(id));
  }
  EXPECT_EQ(Load("plugin:p:1").Status, "running");
  // The timer did not survive: the finished job keeps its status, in
  // neither list.
  Advance(1h);
  bgjobs::Job finished = Load("export:1");
  EXPECT_EQ(finished.Status, "completed");
  EXPECT_FALSE(finished.Archived);
  EXPECT_FALSE(InRunning("export:1") || InPast("export:1"));
  // The Dismiss button works without any handler.
  EXPECT_FALSE(M()->TriggerAction("import:1", "dismiss", ""));
  EXPECT_FALSE(M()->Get("import:1").ok());

  // Nothing left over: no line.
  logging::Capture quiet;
  Restart();
  EXPECT_FALSE(quiet.Contains(Level::kInfo, "[bgjobs] marked")) << quiet.Text();
}

TEST_P(BgJobsTest, FailuresCarryTheirTexts) {
  Start();
  ASSERT_TRUE(bgjobs::New("dup", "First").Start().ok());
  struct Case {
    std::string name;
    global::Error err;
    std::string want_prefix;
  } cases[] = {
      {"empty id", bgjobs::New("", "Title").Start().error(), "job ID is required"},
      {"empty title", bgjobs::New("id", "").Start().error(), "job title is required"},
      {"id in use", bgjobs::New("dup", "Second").Start().error(), "failed to create job \"dup\": "},
      {"update of nothing", bgjobs::Update("ghost").Complete().Apply(), "job \"ghost\" not found: record not found"},
      {"ack of nothing", bgjobs::Ack("ghost"), "job \"ghost\" not found: record not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tc.err);
    EXPECT_TRUE(tc.err.Text().starts_with(tc.want_prefix)) << tc.err.Text();
  }
  EXPECT_TRUE(cases[2].err.Is(db::kUniqueViolation)) << cases[2].err.Text();
  EXPECT_EQ(Load("dup").Title, "First");
}

TEST_P(BgJobsTest, DatabaseFailuresAnswerTheRoutesSentences) {
  Start();
  ASSERT_TRUE(h_.Exec("DROP TABLE jobs").ok());
  struct Case {
    std::string method, target, body, want;
  } cases[] = {
      {"GET", "/api/bgjobs/list", "", R"({"result":true,"data":[],"code":0})"},
      {"GET", "/api/bgjobs/past", "", R"({"result":true,"data":[],"code":0})"},
      {"POST", "/api/bgjobs/remove", R"({"id":"x"})", R"({"result":false,"data":"Failed to remove job","code":1000})"},
      {"POST", "/api/bgjobs/clear", "", R"({"result":false,"data":"Failed to clear archived jobs","code":1000})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    logging::Capture log;
    auto res = Call(tc.method, tc.target, admin_role_, tc.body);
    EXPECT_EQ(res.body, tc.want);
    if (tc.method == "POST") {
      EXPECT_TRUE(log.Contains(Level::kError, "[bgjobs] failed to ")) << log.Text();
    }
  }
}

TEST_P(BgJobsTest, ListByPrefixMatchesTheBytesOfThePrefix) {
  Start();
  for (const char* id : {"a_b:1", "axb:2", "A_b:3", "a_b", "50%:1", "500:2", "x\\y:1", "x\\\\y:2"}) {
    ASSERT_TRUE(bgjobs::New(id, "Job").Start().ok()) << id;
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"a_b:", {"a_b:1"}},
      {"a_b", {"a_b:1", "a_b"}},
      {"50%", {"50%:1"}},
      {"x\\y", {"x\\y:1"}},
      {"nothing", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto got = IDs(M()->ListByPrefix(tc.prefix));
    std::sort(got.begin(), got.end());
    auto want = tc.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(M()->ListByPrefix("").size(), 8u);
}

// Owners work from their own threads: every job started, updated and
// finished at once is stored whole and archived on time.
TEST_P(BgJobsTest, JobsOfConcurrentOwnersAreAllFinishedAndArchived) {
  Start();
  constexpr int kOwners = 8, kJobs = 15;
  std::vector<std::thread> owners;
  std::atomic<int> failures{0};
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([o, &failures] {
      for (int j = 0; j < kJobs; ++j) {
        const std::string id = "owner" + std::to_string(o) + ":" + std::to_string(j);
        if (!bgjobs::New(id, "Work").LazyCleanup(j % 2 == 0).Start().ok()) ++failures;
        if (bgjobs::Update(id).Progress(50).Apply()) ++failures;
        if (bgjobs::Update(id).Complete("done %d", j).Apply()) ++failures;
        if (j % 2 == 0 && bgjobs::GetManager()->NotifyViewed(id)) ++failures;
      }
    });
  }
  for (auto& t : owners) t.join();
  ASSERT_EQ(failures.load(), 0);
  Advance(5s);
  auto archived = h_.Count<bgjobs::Job>("archived = ?", {true});
  ASSERT_TRUE(archived.ok()) << archived.error().Text();
  EXPECT_EQ(*archived, kOwners * kJobs);
  auto wrong = h_.Count<bgjobs::Job>("status <> ? OR progress <> ?", {std::string("completed"), 50.0});
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(*wrong, 0);
  EXPECT_EQ(Load("owner3:7").Description, "done 7");
}

// The npm "ws" library as an administrator's browser: it joins the room
// "admin" and sees a job created, finished and removed.
TEST_P(BgJobsTest, NodeWsPeerInTheAdminRoomSeesTheThreeEvents) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed; the npm ws peer test needs it (scripts/install-deps.sh)";
  }
  const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/ws/package.json"))
      << "npm package ws missing under " << modules << "; run scripts/install-deps.sh";
  Start();
  ::setenv("NODE_PATH", modules.c_str(), 1);
  const json cfg = {{"base", "http://127.0.0.1:" + std::to_string(port_)},
                    {"adminRole", admin_role_},
                    {"token", kToken},
                    {"job", "snapshot:1"}};
  auto run = testsupport::RunProcess(
      {"/usr/bin/timeout", "30", "/usr/bin/env", "node", TERMINAL_SOURCE_DIR "/tests/bgjobs/admin_peer.js", cfg.dump()});
  ASSERT_EQ(run.status, 0) << run.out;
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["joined"], "2;;;;;;");
  EXPECT_EQ(report["remove"], R"({"result":true,"data":null,"code":0})");
  const json& seen = report["events"];
  ASSERT_EQ(seen.size(), 4u) << seen.dump();
  EXPECT_EQ(seen[0], json({{"event", "bgjob-created"}, {"id", "snapshot:1"}, {"status", "running"}}));
  EXPECT_EQ(seen[1], json({{"event", "bgjob-updated"}, {"id", "snapshot:1"}, {"status", "completed"}}));
  EXPECT_EQ(seen[2]["event"], "bgjob-updated");
  EXPECT_EQ(seen[2]["cleanupEndsAt"], global::Time::FromUnix(kStart + 5).String());
  EXPECT_EQ(seen[3], json({{"event", "bgjob-removed"}, {"id", "snapshot:1"}, {"status", ""}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, BgJobsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST(IsTerminal, OnlyFailedCancelledAndCompleted) {
  struct Case {
    std::string status;
    bool want;
  } cases[] = {{"failed", true},   {"cancelled", true}, {"completed", true}, {"running", false},
               {"error", false},   {"canceled", false}, {"Completed", false}, {"", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    EXPECT_EQ(bgjobs::IsTerminal(tc.status), tc.want);
  }
}

}  // namespace
