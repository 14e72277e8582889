// Hook scripts: the saves' checks and per-server limits, updates that name
// the other category, storage (one row per key under racing writers, its
// bounds, what deleting a script or a server removes) on both databases;
// then runs on both engines: storage and shared storage, the globals, the
// run limits, dispatch to at most 25 scripts, and http.fetch against a
// loopback page with the loopback override on and off.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/hook_engine.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/hooks/store.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/logging.hpp"
#include "support/loopback_http_server.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace chat;
using namespace chat::hooks;
using chat::hooks::testing::HookEngineTest;
using userscripts::Map;
using userscripts::Script;
using userscripts::Value;

constexpr std::uint64_t kOwner = 7;

// A chat store with servers owned by kOwner, and the user-script table.
class HookDB {
 public:
  explicit HookDB(const db::DB& h) : h_(h) {
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    auto owner = CreateIdentityForUser(h_, kOwner, "owner");
    EXPECT_TRUE(owner.ok()) << owner.error().Text();
    if (owner.ok()) pubkey_ = owner->PublicKey;
  }
  void AddServer(const std::string& id) {
    ChatServer s{.ID = id, .Name = id, .OwnerPubkey = pubkey_};
    EXPECT_FALSE(h_.Insert(s));
  }

 private:
  db::DB h_;
  std::string pubkey_;
};

HookSaveArgs Hook(std::string event = "member.joined", std::string body = "1", bool enabled = true) {
  return {.Name = "h", .Event = std::move(event), .Body = std::move(body), .Enabled = enabled};
}

class HookStoreTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    chat_ = std::make_unique<HookDB>(h_);
    for (const char* s : {"srv", "other", "a_b", "axb", "a%", "ab"}) chat_->AddServer(s);
    store_ = std::make_unique<HookStore>(h_, h_, "Javascript (v8)");
    store_->EnsureTables();
  }

  std::int64_t KVRows(std::uint64_t script) const {
    return h_.Count<ChatHookKV>("script_id = ?", {script}).value();
  }

  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  std::unique_ptr<HookDB> chat_;
  std::unique_ptr<HookStore> store_;
};

TEST_P(HookStoreTest, SavesAreCheckedInOrder) {
  struct Case {
    const char* label;
    HookSaveArgs args;
    std::string err;  // empty: saved
  };
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "\xe2\x82\xac";  // 120 bytes, 40 characters
  const Case cases[] = {
      {"name of 64 bytes", {.Name = std::string(64, 'n'), .Event = "all", .Body = "1"}, ""},
      {"name of 65 bytes", {.Name = std::string(65, 'n'), .Event = "all", .Body = "1"},
       "name is required (max 64 characters)"},
      {"empty name", {.Event = "all", .Body = "1"}, "name is required (max 64 characters)"},
      {"40 wide characters", {.Name = forty_wide, .Event = "all", .Body = "1"},
       "name is required (max 64 characters)"},
      {"description of 300", {.Name = "d", .Description = std::string(300, 'd'), .Event = "all", .Body = "1"}, ""},
      {"description of 301", {.Name = "d", .Description = std::string(301, 'd'), .Event = "all", .Body = "1"},
       "description is limited to 300 characters"},
      {"body of 65536", {.Name = "b", .Event = "all", .Body = std::string(65536, ' ')}, ""},
      {"body of 65537", {.Name = "b", .Event = "all", .Body = std::string(65537, ' ')},
       "body is required (max 65536 characters)"},
      {"empty body", {.Name = "b", .Event = "all"}, "body is required (max 65536 characters)"},
      {"bad category", {.Category = "chat-other", .Name = "c", .Event = "all", .Body = "1"}, "unknown hook category"},
      {"hook on message.send", {.Name = "e", .Event = "message.send", .Body = "1"}, R"(unknown event "message.send")"},
      {"hook on a made-up event", {.Name = "e", .Event = "x\"y", .Body = "1"}, R"(unknown event "x\"y")"},
      {"interceptor on all", {.Category = "chat-intercept", .Name = "i", .Event = "all", .Body = "1"},
       "interceptors run on the message.send event"},
      {"interceptor", {.Category = "chat-intercept", .Name = "i", .Event = "message.send", .Body = "1"}, ""},
      {"owner not resolvable", {.Name = "o", .Event = "all", .Body = "1"}, "resolve owner: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string server = std::string(c.label) == "owner not resolvable" ? "no-such-server" : "srv";
    auto row = store_->Save(server, 0, c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(row.ok()) << row.error().Text();
      EXPECT_EQ(row->Category, c.args.Category.empty() ? "chat-hooks" : c.args.Category);
      EXPECT_EQ(row->UserID, kOwner);
      EXPECT_EQ(row->Language, "Javascript (v8)");
      EXPECT_EQ(row->AppID, "brimel_chat");
      EXPECT_EQ(h_.First<Script>("id = ?", {row->ID}).value().Body, c.args.Body);
    } else {
      ASSERT_FALSE(row.ok());
      EXPECT_EQ(row.error().Text().substr(0, c.err.size()), c.err);
    }
  }
}

TEST_P(HookStoreTest, EachServerHoldsAtMost25HooksAnd5InterceptorsEnabledOrNot) {
  for (int i = 0; i < kMaxHookScriptsPerServer; ++i) {
    ASSERT_TRUE(store_->Save("srv", 0, Hook("member.joined", "1", i % 2 == 0)).ok());
  }
  auto over = store_->Save("srv", 0, Hook());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "this server already has the maximum of 25 scripts of this kind");
  // Updating never counts, another server has its own room.
  auto first = store_->List("srv").value().front();
  EXPECT_TRUE(store_->Save("srv", first.ID, Hook("all", "2")).ok());
  EXPECT_TRUE(store_->Save("other", 0, Hook()).ok());
  HookSaveArgs icpt{.Category = "chat-intercept", .Name = "i", .Event = "message.send", .Body = "1"};
  for (int i = 0; i < kMaxInterceptorsPerServer; ++i) ASSERT_TRUE(store_->Save("srv", 0, icpt).ok());
  auto sixth = store_->Save("srv", 0, icpt);
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error().Text(), "this server already has the maximum of 5 scripts of this kind");
}

TEST_P(HookStoreTest, AnUpdateKeepsCategoryLanguageAndOwnerAndMustNameTheCategory) {
  auto row = store_->Save("srv", 0, Hook("member.joined", "1", false)).value();
  HookStore later(h_, h_, "Javascript (isolate)");
  auto updated = later.Save("srv", row.ID, {.Name = "renamed", .Event = "all", .Body = "2", .Enabled = true});
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  const Script stored = h_.First<Script>("id = ?", {row.ID}).value();
  EXPECT_EQ(stored.Name, "renamed");
  EXPECT_EQ(stored.Event, "all");
  EXPECT_EQ(stored.Body, "2");
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(stored.Language, "Javascript (v8)");  // saved with, kept
  EXPECT_EQ(stored.Category, "chat-hooks");
  EXPECT_EQ(stored.UserID, kOwner);
  // Naming the other category, another server, or no row: not found.
  auto other_kind = store_->Save(
      "srv", row.ID, {.Category = "chat-intercept", .Name = "i", .Event = "message.send", .Body = "1"});
  ASSERT_FALSE(other_kind.ok());
  EXPECT_TRUE(other_kind.error().Is(kErrHookNotFound));
  EXPECT_TRUE(store_->Save("other", row.ID, Hook()).error().Is(kErrHookNotFound));
  EXPECT_TRUE(store_->Save("srv", row.ID + 100, Hook()).error().Is(kErrHookNotFound));
  EXPECT_TRUE(store_->SetEnabled("other", row.ID, true).error().Is(kErrHookNotFound));
  auto off = store_->SetEnabled("srv", row.ID, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(h_.First<Script>("id = ?", {row.ID}).value().Enabled);
  EXPECT_EQ(h_.First<Script>("id = ?", {row.ID}).value().Body, "2");
}

TEST_P(HookStoreTest, DeletingAScriptOrAServerRemovesWhatBelongsToIt) {
  auto a = store_->Save("srv", 0, Hook()).value();
  auto b = store_->Save("srv", 0, Hook()).value();
  ASSERT_FALSE(store_->SetValue(a.ID, "k", "a"));
  ASSERT_FALSE(store_->SetValue(b.ID, "k", "b"));
  ASSERT_FALSE(store_->SetShared("srv", "k", "shared"));
  EXPECT_TRUE(store_->Delete("other", a.ID).Is(kErrHookNotFound));
  ASSERT_FALSE(store_->Delete("srv", a.ID));
  EXPECT_TRUE(store_->Delete("srv", a.ID).Is(kErrHookNotFound));
  EXPECT_EQ(KVRows(a.ID), 0);
  EXPECT_EQ(store_->GetValue(b.ID, "k").value(), "b");
  EXPECT_EQ(store_->GetShared("srv", "k").value(), "shared");

  // Server IDs whose LIKE characters would match their neighbours' keys.
  for (const char* s : {"a_b", "axb", "a%", "ab"}) {
    ASSERT_FALSE(store_->SetShared(s, "k", s));
    auto row = store_->Save(s, 0, Hook()).value();
    ASSERT_FALSE(store_->SetValue(row.ID, "own", s));
  }
  ASSERT_FALSE(store_->DeleteServer("a_b"));
  ASSERT_FALSE(store_->DeleteServer("a%"));
  EXPECT_EQ(store_->GetShared("a_b", "k").value(), std::nullopt);
  EXPECT_EQ(store_->GetShared("a%", "k").value(), std::nullopt);
  EXPECT_EQ(store_->GetShared("axb", "k").value(), "axb");
  EXPECT_EQ(store_->GetShared("ab", "k").value(), "ab");
  EXPECT_TRUE(store_->List("a_b").value().empty());
  ASSERT_EQ(store_->List("axb").value().size(), 1u);
  EXPECT_EQ(store_->GetValue(store_->List("axb").value()[0].ID, "own").value(), "axb");
  // Every script row of the deleted servers is gone, with its storage.
  EXPECT_EQ(h_.Count<Script>("server_id IN (?, ?)", {"a_b", "a%"}).value(), 0);
  EXPECT_EQ(h_.Count<ChatHookKV>("value IN (?, ?)", {"a_b", "a%"}).value(), 0);
}

TEST_P(HookStoreTest, StorageKeepsOneRowPerKeyAndIsBounded) {
  const std::uint64_t script = store_->Save("srv", 0, Hook()).value().ID;
  // Racing writers of one new key leave one row, holding one of the values.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      if (store_->SetValue(script, "race", std::to_string(i))) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h_.Count<ChatHookKV>("script_id = ? AND key = ?", {script, "race"}).value(), 1);

  EXPECT_TRUE(store_->SetValue(script, "big", std::string(kHookValueMax + 1, 'v')).Is(kErrHookStorageFull));
  EXPECT_FALSE(store_->SetValue(script, "big", std::string(kHookValueMax, 'v')));
  EXPECT_TRUE(store_->SetValue(script, std::string(kHookKeyWidth + 1, 'k'), "v").Is(kErrHookStorageFull));
  for (std::int64_t i = KVRows(script); i < kHookKeysPerScript; ++i) {
    ASSERT_FALSE(store_->SetValue(script, "k" + std::to_string(i), "v"));
  }
  EXPECT_TRUE(store_->SetValue(script, "one-more", "v").Is(kErrHookStorageFull));
  EXPECT_FALSE(store_->SetValue(script, "race", "replaced"));  // an existing key still changes
  EXPECT_EQ(store_->GetValue(script, "race").value(), "replaced");
  EXPECT_EQ(KVRows(script), kHookKeysPerScript);
  // The shared storage of a server has its own bound.
  EXPECT_TRUE(store_->SetShared("srv", "big", std::string(kHookValueMax + 1, 'v')).Is(kErrHookStorageFull));
  ASSERT_FALSE(store_->DeleteValue(script, "race"));
  EXPECT_EQ(store_->GetValue(script, "race").value(), std::nullopt);
}

TEST_P(HookStoreTest, DispatchCandidatesAreTheEnabledOnesOfTheEventLowestFirst) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(store_->Save("srv", 0, Hook()).value().ID);
  const std::uint64_t unified = store_->Save("srv", 0, Hook("all")).value().ID;
  store_->Save("srv", 0, Hook("member.joined", "1", false)).value();
  store_->Save("srv", 0, Hook("member.left")).value();
  store_->Save("other", 0, Hook()).value();
  store_->Save("srv", 0, {.Category = "chat-intercept", .Name = "i", .Event = "message.send", .Body = "1",
                          .Enabled = true})
      .value();
  for (int i = 0; i < 5; ++i) store_->Save("other", 0, Hook()).value();
  auto rows = store_->Enabled("srv", kHookCategory, "member.joined", 25).value();
  std::vector<std::uint64_t> got;
  for (const Script& s : rows) got.push_back(s.ID);
  ids.push_back(unified);
  EXPECT_EQ(got, ids);
  EXPECT_EQ(store_->Enabled("srv", kHookCategory, "member.joined", 3).value().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, HookStoreTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST_P(HookStoreTest, EnabledScriptsMayNotDeclareOneCommandTwice) {
  const std::string roll = R"([{"name":"roll"}])", both = R"([{"name":"flip"},{"name":"roll"}])";
  auto dice = store_->Save("srv", 0, {.Name = "dice", .Event = "all", .Body = "1", .Enabled = true, .Commands = roll});
  ASSERT_TRUE(dice.ok()) << dice.error().Text();
  EXPECT_EQ(h_.First<Script>("id = ?", {dice->ID}).value().Commands, roll);
  auto clash = store_->Save("srv", 0, {.Name = "other", .Event = "all", .Body = "1", .Enabled = true, .Commands = both});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Text(), R"(command /roll is already registered by script "dice")");
  // Another server, a disabled save and an interceptor's (dropped) list do not clash.
  EXPECT_TRUE(store_->Save("other", 0, {.Name = "o", .Event = "all", .Body = "1", .Enabled = true, .Commands = roll}).ok());
  auto draft = store_->Save("srv", 0, {.Name = "other", .Event = "all", .Body = "1", .Commands = both});
  ASSERT_TRUE(draft.ok());
  auto icpt = store_->Save("srv", 0, {.Category = "chat-intercept", .Name = "i", .Event = "message.send", .Body = "1",
                                      .Enabled = true, .Commands = roll});
  ASSERT_TRUE(icpt.ok());
  EXPECT_EQ(icpt->Commands, "");
  EXPECT_FALSE(store_->SetEnabled("srv", draft->ID, true).ok());
  ASSERT_TRUE(store_->SetEnabled("srv", dice->ID, false).ok());
  ASSERT_TRUE(store_->SetEnabled("srv", draft->ID, true).ok());
  auto rows = store_->CommandScripts("srv", "id ASC");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).ID, draft->ID);
  EXPECT_FALSE(store_->SetEnabled("srv", dice->ID, true).ok());
}

TEST(HookEvents, HandlersFollowTheEventNames) {
  ASSERT_EQ(HookEvents().size(), 21u);
  for (const HookEvent& e : HookEvents()) EXPECT_EQ(e.handler, HookHandlerName(e.name)) << e.name;
  EXPECT_EQ(HookHandlerName("dm.received"), "onDmReceived");
  EXPECT_EQ(HookHandlerName("slowmode.cleared"), "onSlowmodeCleared");
  EXPECT_TRUE(IsHookEvent("bot.mentioned"));
  EXPECT_FALSE(IsHookEvent("message.send"));
  EXPECT_FALSE(IsHookEvent("all"));
}

TEST(HookArgInt, ReadsNumbersTheWayScriptsPassThem) {
  struct Case {
    Value v;
    std::int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {Value(std::int32_t{5}), 5, nullptr},     {Value(12.9), 12, nullptr},
      {Value(-3.7), -3, nullptr},               {Value("10s"), 10, nullptr},
      {Value("  +7 "), 7, nullptr},             {Value("-4x"), -4, nullptr},
      {Value("ten"), 0, R"(expected a number, got "ten")"},
      {Value(true), 0, "expected a number, got bool"},
      {Value(), 0, "expected a number, got <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(userscripts::DebugString(c.v));
    auto n = HookArgInt({c.v}, 0);
    if (c.err) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().Text(), c.err);
    } else {
      ASSERT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(*n, c.want);
    }
  }
  EXPECT_EQ(HookArgInt({}, 0).error().Text(), "missing numeric argument");
}

// Runs on each engine, on a store with the one server "srv".
class HookRuns : public HookEngineTest {
 protected:
  void SetUp() override {
    HookEngineTest::SetUp();
    if (HasFatalFailure()) return;
    chat_ = std::make_unique<HookDB>(h_);
    chat_->AddServer("srv");
  }

  HookRuntime& Runtime(bool admit_loopback = false) {
    return MakeRuntime({.send_system_message =
                            [this](const std::string& server, const std::string& channel, const std::string& text,
                                   std::int64_t reply_to, const std::string& whisper_to) -> global::Result<Value> {
                              std::lock_guard lock(sent_mu_);
                              sent_.push_back(server + "/" + channel + " to " + whisper_to + ": " + text);
                              return Value(Map{{"seq", reply_to + 1}});
                            }},
                       {.fetch_admit_loopback = admit_loopback});
  }
  Script Save(HookRuntime& rt, HookSaveArgs a) {
    auto row = rt.Store().Save("srv", 0, std::move(a));
    EXPECT_TRUE(row.ok()) << row.error().Text();
    return row.ok() ? *row : Script{};
  }
  Map TestRun(HookRuntime& rt, const std::string& body, std::string category = "chat-hooks") {
    const bool icpt = category == kInterceptCategory;
    Script s = Save(rt, {.Category = category, .Name = "t", .Event = icpt ? "message.send" : "member.joined",
                         .Body = body});
    return rt.Test(context::Background(), "srv", s.ID, "", true);
  }

  std::unique_ptr<HookDB> chat_;
};

std::string ErrorOf(const Map& m) {
  auto it = m.find("error");
  return it != m.end() && it->second.Is<std::string>() ? it->second.As<std::string>() : "";
}

TEST_P(HookRuns, StorageSharedStorageAndGlobals) {
  HookRuntime& rt = Runtime();
  Script writer = Save(rt, {.Name = "w", .Event = "all", .Body = R"JS(
    storage.set("k", "mine"); chat.kvSet("shared", "from w"); chat.kvSet("num", 5);
  )JS"});
  ASSERT_TRUE(rt.Test(context::Background(), "srv", writer.ID, "member.joined", true).at("ok") == Value(true));
  const Map out = TestRun(rt, R"JS(
    var seen = [storage.get("k") === undefined, chat.kvGet("shared"), chat.kvGet("num"), chat.kvGet("never"),
                serverId, event.event, event.test, event.serverId];
    storage.set("a", "1"); storage.set("b", "2"); storage.del("a");
    seen.push(storage.get("a") === undefined, storage.get("b"));
    var threw = "";
    try { storage.get(""); } catch (e) { threw = String(e); }
    seen.push(threw.indexOf("get requires (key)") >= 0);
    JSON.stringify(seen);
  )JS");
  EXPECT_EQ(ErrorOf(out), "");
  ASSERT_TRUE(out.contains("result"));
  EXPECT_EQ(out.at("result"),
            Value(R"([true,"from w","",null,"srv","member.joined",true,"srv",true,"2",true])"));
  EXPECT_EQ(rt.Store().GetValue(writer.ID, "k").value(), "mine");
}

TEST_P(HookRuns, TheRowsLanguageChoosesTheEngine) {
  HookRuntime& rt = Runtime();
  Script s = Save(rt, {.Name = "x", .Event = "member.joined", .Body = "1"});
  EXPECT_EQ(s.Language, GetParam());
  ASSERT_TRUE(h_.Exec("UPDATE user_scripts SET language = ? WHERE id = ?", {"Javascript (none)", s.ID}).ok());
  const Map out = rt.Test(context::Background(), "srv", s.ID, "", true);
  EXPECT_EQ(ErrorOf(out), R"x(no engine registered for language "Javascript (none)")x");
}

TEST_P(HookRuns, AnEndlessLoopEndsAtItsLimitWhileTheOtherRunsFinish) {
  HookRuntime& rt = Runtime();
  logging::Capture logs;
  Save(rt, {.Name = "loop", .Event = "member.joined", .Body = "while (true) {}", .Enabled = true});
  Script ok = Save(rt, {.Name = "ok", .Event = "all",
                        .Body = "function onMemberJoined(e) { storage.set('ran', e.memberPubkey); }",
                        .Enabled = true});
  rt.Dispatch("srv", "member.joined", {{"memberPubkey", "ed25519_x"}});
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return logs.Contains(logging::Level::kError,
                             R"(hook "loop" (member.joined) failed: script exceeded its 10s execution deadline)");
      },
      std::chrono::seconds(120)));
  rt.Stop();  // every dispatched run has ended
  if (GetParam() == userscripts::kIsolateLanguage) {
    // Each run has an isolate of its own: the other script finishes.
    EXPECT_EQ(rt.Store().GetValue(ok.ID, "ran").value(), "ed25519_x");
  } else {
    // V8 runs one context at a time and a run waiting for the isolate
    // spends its own limit meanwhile: when the loop got the isolate first,
    // the other run ends with the same deadline error instead of running.
    const bool ran = rt.Store().GetValue(ok.ID, "ran").value().has_value();
    EXPECT_TRUE(ran || logs.Contains(logging::Level::kError,
                                     R"(hook "ok" (all) failed: script exceeded its 10s execution deadline)"));
  }
  // An interceptor's limit is 2 seconds.
  const Map icpt = TestRun(rt, "while (true) {}", "chat-intercept");
  EXPECT_EQ(ErrorOf(icpt), "script exceeded its 2s execution deadline");
}

TEST_P(HookRuns, ThirtyScriptsForOneEventRunTheTwentyFiveLowest) {
  HookRuntime& rt = Runtime();
  std::vector<Script> rows;
  // Thirty rows on one server need room beyond the per-server cap: the
  // last five are written straight into the table.
  for (int i = 0; i < kMaxHookScriptsPerServer; ++i) {
    rows.push_back(Save(rt, {.Name = "s", .Event = "member.joined", .Body = "storage.set('ran', 'y')",
                             .Enabled = true}));
  }
  for (int i = 0; i < 5; ++i) {
    Script extra = rows.back();
    extra.ID = 0;
    ASSERT_FALSE(h_.Insert(extra));
    rows.push_back(extra);
  }
  rt.Dispatch("srv", "member.joined", {});
  rt.Stop();  // every queued run has finished
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rt.Store().GetValue(rows[i].ID, "ran").value().has_value(), i < 25) << i;
  }
}

TEST_P(HookRuns, FetchGoesOnlyToPublicAddressesAndKeepsOneMebibyte) {
  using testsupport::Reply;
  using testsupport::Request;
  testsupport::LoopbackHTTPServer page([](const Request& r) {
    if (r.target == "/big") return Reply{.body = std::string(3'000'000, 'b')};
    if (r.target == "/private") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "http://10.1.2.3/x"}}};
    if (r.target == "/any") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "http://0.0.0.0/x"}}};
    return Reply{.status = 201, .reason = "Created", .body = r.method + " " + r.body + " " + r.Header("User-Agent")};
  });
  struct Case {
    bool loopback;
    std::string call;
    std::string want;  // the result's text, or the start of the error
  };
  const std::string u = page.URL();
  const Case cases[] = {
      {false, "http.fetch('" + u + "/p').status", "blocked target: "},
      {false, "http.fetch('http://10.0.0.1/').status", "blocked target: "},
      {true, "JSON.stringify(http.fetch('" + u + "/p'))", R"({"body":"GET  Terminal-Chat-Hooks","status":201})"},
      {true, "http.fetch('" + u + "/p', {method: 'put', body: {a: 1}}).body", "GET  Terminal-Chat-Hooks"},
      {true, "http.fetch('" + u + "/p', {method: 'pOsT', body: {a: 1}}).body", R"(POST {"a":1} Terminal-Chat-Hooks)"},
      {true, "http.fetch('" + u + "/big').body.length", "1048576"},
      {true, "http.fetch('" + u + "/private').status", "blocked redirect: "},
      {true, "http.fetch('" + u + "/any').status", "blocked redirect: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + (c.loopback ? " (loopback open)" : ""));
    HookRuntime& rt = Runtime(c.loopback);
    const Map out = TestRun(rt, "String(" + c.call + ")");
    if (out.at("ok") == Value(true)) {
      EXPECT_EQ(out.at("result"), Value(c.want));
    } else {
      EXPECT_NE(ErrorOf(out).find(c.want), std::string::npos) << ErrorOf(out);
      EXPECT_EQ(c.want.back(), ' ') << "unexpected failure: " << ErrorOf(out);
    }
  }
}

TEST_P(HookRuns, InterceptorsBlockWhisperAndFailOpen) {
  HookRuntime& rt = Runtime();
  logging::Capture logs;
  Save(rt, {.Category = "chat-intercept", .Name = "thrower", .Event = "message.send",
            .Body = "throw new Error('broken')", .Enabled = true});
  Save(rt, {.Category = "chat-intercept", .Name = "texty", .Event = "message.send",
            .Body = "({block: 'true', reason: 'not a boolean'})", .Enabled = true});
  Save(rt, {.Category = "chat-intercept", .Name = "words", .Event = "message.send", .Body = R"JS(
    storage.set("seen", event.text + " on " + event.channelId + " from " + event.senderPubkey);
    event.text.indexOf("forbidden") >= 0 ? {block: true, reason: "blocked word", whisper: "please rephrase"}
      : event.text === "quiet" ? {block: true} : null;
  )JS", .Enabled = true});
  Save(rt, {.Name = "unified", .Event = "all",
            .Body = "function intercept(e) { return e.text === 'loud' ? {block: true, reason: 'too loud'} : {}; }",
            .Enabled = true});
  Save(rt, {.Name = "bound", .Event = "member.joined", .Body = "({block: true})", .Enabled = true});

  InterceptVerdict v = rt.Intercept("srv", "ch", "ed25519_b", "this is forbidden");
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "blocked word");
  EXPECT_EQ(Sent(), std::vector<std::string>{"srv/ch to ed25519_b: please rephrase"});
  EXPECT_TRUE(logs.Contains(logging::Level::kError, R"(interceptor "thrower" failed (failing open): )"));

  v = rt.Intercept("srv", "ch", "ed25519_b", "loud");
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "too loud");
  EXPECT_EQ(Sent().back(), "srv/ch to ed25519_b: too loud");  // the reason when there is no whisper

  const std::size_t whispers = Sent().size();
  v = rt.Intercept("srv", "ch", "ed25519_b", "quiet");
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(Sent().size(), whispers);  // a silent block

  v = rt.Intercept("srv", "ch", "ed25519_b", "hello");
  EXPECT_FALSE(v.blocked);
  bool saw = false;
  for (const Script& s : rt.Store().List("srv").value()) {
    if (s.Name == "words") saw = rt.Store().GetValue(s.ID, "seen").value() == "hello on ch from ed25519_b";
  }
  EXPECT_TRUE(saw);
  // Another server's interceptors are its own.
  EXPECT_FALSE(rt.Intercept("other", "ch", "ed25519_b", "this is forbidden").blocked);
}

TEST_P(HookRuns, ACaptchaGateMarksSenders) {
  HookRuntime& rt = Runtime();
  Script gate = Save(rt, {.Category = "chat-intercept", .Name = "gate", .Event = "message.send", .Body = R"JS(
    storage.set("runs", String(Number(storage.get("runs") || "0") + 1));
    if (event.text === "42") { intercept.approve(5); null; }
    else if (event.text === "once") { intercept.allowOnce(); null; }
    else { var was = event.pending; intercept.pending(); ({block: true, reason: "pending " + was + " " + intercept.isPending()}); }
  )JS", .Enabled = true});
  auto runs = [&] { return rt.Store().GetValue(gate.ID, "runs").value().value_or("0"); };
  EXPECT_EQ(rt.Intercept("srv", "ch", "ed25519_b", "hi").reason, "pending false true");
  EXPECT_EQ(rt.Intercept("srv", "ch", "ed25519_b", "hi").reason, "pending true true");
  EXPECT_FALSE(rt.Intercept("srv", "ch", "ed25519_b", "42").blocked);
  EXPECT_EQ(runs(), "3");
  // Approved: later messages skip the gate until the mark lapses.
  EXPECT_FALSE(rt.Intercept("srv", "ch", "ed25519_b", "hi").blocked);
  EXPECT_EQ(runs(), "3");
  EXPECT_TRUE(rt.Intercept("srv", "ch", "ed25519_other", "hi").blocked);
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(rt.Intercept("srv", "ch", "ed25519_b", "hi").blocked);
  // Allowed once: the next message passes unscreened, the one after is screened.
  EXPECT_FALSE(rt.Intercept("srv", "ch", "ed25519_c", "once").blocked);
  const std::string before = runs();
  EXPECT_FALSE(rt.Intercept("srv", "ch", "ed25519_c", "hi").blocked);
  EXPECT_EQ(runs(), before);
  EXPECT_TRUE(rt.Intercept("srv", "ch", "ed25519_c", "hi").blocked);
  // The hook runtime's chat object reads and sets the same marks.
  const Map out = TestRun(rt, R"JS(
    var a = chat.isPending("ed25519_c"); chat.approveSender("ed25519_c", -5); var b = chat.isPending("ed25519_c");
    chat.markPending("ed25519_d"); JSON.stringify([a, b, chat.isPending("ed25519_d")]);
  )JS");
  EXPECT_EQ(out.at("result"), Value("[true,false,true]"));
  EXPECT_FALSE(rt.Intercept("srv", "ch", "ed25519_c", "hi").blocked);  // approved for a day
  clock_.Advance(std::chrono::hours(23));
  EXPECT_FALSE(rt.Intercept("srv", "ch", "ed25519_c", "hi").blocked);
}

TEST(SenderMarks, ExpireAndReplace) {
  clk::Fake clock(clk::FromUnix(1767323045));
  SenderMarks marks(clock);
  EXPECT_EQ(marks.Get("s", "k"), "");
  ASSERT_TRUE(marks.Set("s", "k", SenderMarks::kPending, std::chrono::seconds(10)));
  EXPECT_EQ(marks.Get("s", "k"), "pending");
  EXPECT_EQ(marks.Get("t", "k"), "");
  EXPECT_FALSE(marks.ConsumeAllowOnce("s", "k"));
  ASSERT_TRUE(marks.Set("s", "k", SenderMarks::kAllowOnce, std::chrono::seconds(10)));
  EXPECT_TRUE(marks.ConsumeAllowOnce("s", "k"));
  EXPECT_FALSE(marks.ConsumeAllowOnce("s", "k"));
  ASSERT_TRUE(marks.Set("s", "k", SenderMarks::kApproved, std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(11));
  EXPECT_EQ(marks.Get("s", "k"), "");
  // A full server takes no new sender until some mark lapsed.
  for (std::size_t i = 0; i < kMaxSenderMarksPerServer; ++i) {
    ASSERT_TRUE(marks.Set("s", "k" + std::to_string(i), SenderMarks::kPending, std::chrono::seconds(i < 5 ? 1 : 100)));
  }
  EXPECT_FALSE(marks.Set("s", "new", SenderMarks::kPending, std::chrono::seconds(100)));
  EXPECT_TRUE(marks.Set("s", "k7", SenderMarks::kApproved, std::chrono::seconds(100)));  // a marked one changes
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(marks.Set("s", "new", SenderMarks::kPending, std::chrono::seconds(100)));
}

INSTANTIATE_TEST_SUITE_P(Languages, HookRuns, ::testing::Values("Javascript (v8)", "Javascript (isolate)"),
                         [](const auto& info) { return info.param == "Javascript (v8)" ? "v8" : "isolate"; });

}  // namespace
