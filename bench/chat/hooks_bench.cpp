// Hook runs per second for "message.created" with one trivial enabled
// script, through the runtime's dispatch (the indexed query, a pool task a
// run, the context's setup with the host functions), against the same body
// run directly through the script manager on as many threads as the
// dispatch pool has workers; each engine. Then the time one passing
// interceptor adds to a message send: the interception step of the send
// path with one enabled interceptor against the same step with none.
//
//   build/bench/chat/bench_chat_hooks [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "appcore/app.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/hooks/store.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/records.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "httpclient/address_policy.hpp"
#include "scripting/runtime.hpp"
#include "server/fill.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace {

using namespace chat;
using namespace chat::hooks;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kOwner = 7;
constexpr const char* kServer = "srv";
constexpr std::size_t kWorkers = 4;
constexpr const char* kBody = "var n = event.bodyText.length + 1;";

struct BenchApp : apps::BasicApp {
  std::string ID() const override { return std::string(kAppID); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

userscripts::Map Payload() {
  return {{"channelId", std::string("ch")}, {"senderPubkey", std::string("ed25519_a")},
          {"bodyText", std::string("gm")}, {"hostSeq", std::int64_t{1}}};
}

std::unique_ptr<HookRuntime> Runtime(const BenchApp& app, const db::DB& h, const std::string& lang, std::size_t queue) {
  return std::make_unique<HookRuntime>(app, HookStore(h, h, lang), HookActions{.store = h},
                                       HookRuntimeOptions{.workers = kWorkers, .queue = queue});
}

// Runs of the dispatch path per second: `runs` events, each starting the
// one script, until every run has ended.
double DispatchRate(const BenchApp& app, const db::DB& h, const std::string& lang, int runs) {
  auto rt = Runtime(app, h, lang, static_cast<std::size_t>(runs) + 1);
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) rt->Dispatch(kServer, "message.created", Payload());
  rt->Stop();  // returns once the queued and running runs have ended
  return runs / Seconds(Clock::now() - start);
}

// The same body with the same variables straight through the manager, on
// kWorkers threads.
double DirectRate(const BenchApp& app, const db::DB& h, const std::string& lang, const userscripts::Script& s,
                  int runs) {
  auto rt = Runtime(app, h, lang, 16);
  userscripts::Map payload = Payload();
  payload["serverId"] = std::string(kServer);
  payload["event"] = std::string("message.created");
  const userscripts::Variables vars{{"event", userscripts::Value(payload)},
                                    {"serverId", std::string(kServer)},
                                    {"scriptId", s.ID}};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, share = runs / static_cast<int>(kWorkers)] {
      for (int i = 0; i < share; ++i) {
        auto out = rt->Manager().ExecuteBodyWithLanguageAndContext(context::Background(), std::string(kHookCategory),
                                                                   kBody, lang, kOwner, vars, kHookRunLimit);
        if (!out.ok()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double rate = (runs / static_cast<int>(kWorkers)) * static_cast<int>(kWorkers) /
                      Seconds(Clock::now() - start);
  if (failed > 0) std::fprintf(stderr, "%d direct runs failed\n", failed.load());
  return rate;
}

// The median of `n` interception steps, in microseconds.
double InterceptP50(HookRuntime& rt, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    InterceptVerdict v = rt.Intercept(kServer, "ch", "ed25519_a", "gm " + std::to_string(i));
    us.push_back(Seconds(Clock::now() - start) * 1e6);
    if (v.blocked) std::fprintf(stderr, "a passing interceptor blocked\n");
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(100, std::atoi(argv[1])) : 4000;
  server::ProgramServices services;
  auto registry = userscripts::InstallRegistry();
  auto encryptors = enc::InstallMaster();
  auto policy = httpclient::InstallAddressPolicy();
  if (scripting::InitPlatform()) return 1;
  userscripts::RegisterEngine(v8engine::New({.heap_limit_bytes = std::size_t{32} << 20}));
  userscripts::RegisterEngine(isolateengine::New({.heap_limit_bytes = std::size_t{32} << 20}));
  auto secret = enc::GenerateEncryptionSecret();
  if (!secret.ok() || enc::Init({.encryption_secret = *secret})) return 1;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-chat-hooks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto h = db::Open({.dialect = db::Dialect::kSQLite,
                     .dsn = (dir / "b.db").string() + std::string(db::kSQLiteParams),
                     .max_open = 16,
                     .max_idle = 16});
  if (!h.ok()) return 1;
  for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &*h);
  auto owner = CreateIdentityForUser(*h, kOwner, "owner");
  ChatServer server{.ID = kServer, .Name = kServer, .OwnerPubkey = owner.ok() ? owner->PublicKey : ""};
  if (h->Insert(server)) return 1;
  BenchApp app;

  std::printf("%d runs a figure, %zu workers\n", runs, kWorkers);
  std::printf("| engine | dispatch runs/s | direct runs/s | dispatch / direct |\n|---|---:|---:|---:|\n");
  for (const std::string lang : {"Javascript (v8)", "Javascript (isolate)"}) {
    (void)h->Exec("DELETE FROM user_scripts", {});
    auto rt = Runtime(app, *h, lang, 16);
    auto s = rt->Store().Save(kServer, 0, {.Name = "trivial", .Event = "message.created", .Body = kBody, .Enabled = true});
    rt.reset();
    if (!s.ok()) {
      std::fprintf(stderr, "save: %s\n", s.error().Text().c_str());
      return 1;
    }
    (void)DispatchRate(app, *h, lang, runs / 10);  // warm-up
    (void)DirectRate(app, *h, lang, *s, runs / 10);
    const double dispatch = DispatchRate(app, *h, lang, runs);
    const double direct = DirectRate(app, *h, lang, *s, runs);
    std::printf("| %s | %.0f | %.0f | %.2fx |\n", lang.c_str(), dispatch, direct, dispatch / direct);
  }

  std::printf("\n| engine | send step p50, no interceptor (us) | one passing interceptor (us) | added p50 (us) |\n"
              "|---|---:|---:|---:|\n");
  for (const std::string lang : {"Javascript (v8)", "Javascript (isolate)"}) {
    (void)h->Exec("DELETE FROM user_scripts", {});
    auto rt = Runtime(app, *h, lang, 16);
    const int n = std::max(200, runs / 8);
    (void)InterceptP50(*rt, n / 4);
    const double none = InterceptP50(*rt, n);
    auto s = rt->Store().Save(kServer, 0, {.Category = std::string(kInterceptCategory), .Name = "pass",
                                           .Event = std::string(kInterceptEvent), .Body = "null", .Enabled = true});
    if (!s.ok()) return 1;
    (void)InterceptP50(*rt, n / 4);
    const double one = InterceptP50(*rt, n);
    std::printf("| %s | %.0f | %.0f | %.0f |\n", lang.c_str(), none, one, one - none);
  }
  h->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
