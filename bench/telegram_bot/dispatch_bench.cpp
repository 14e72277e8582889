// What the bot's dispatch costs over the wire: 10,000 scripted "/whoami"
// updates of a paired chat go through the manager (poll, stale filter,
// binding lookup, last-seen update, policy read, audit insert, reply) to
// the fake Bot API on loopback, next to the same 10,000 replies sent to the
// same fake by eight plain senders in the same run: the fake's own echo, the
// floor set by the HTTP round trips alone.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/telegram_bot/builtins/builtins.hpp"
#include "apps/telegram_bot/core/dispatch.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "support/fake_bot_api.hpp"

namespace {

constexpr const char* kToken = "4242:BenchToken";
constexpr int kUpdates = 10'000;
constexpr std::int64_t kChat = -77;

bool WaitFor(const testsupport::FakeBotAPI& api, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (api.Calls("sendMessage").size() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void BM_DispatchWhoamiUpdates(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tgbot-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir / "bench.db").string() + std::string(db::kSQLiteParams), .max_open = 16,
                     .max_idle = 16});
  if (!h.ok()) {
    state.SkipWithError(h.error().Text().c_str());
    return;
  }
  testsupport::FakeBotAPI api(kToken);
  telegram_bot::core::State st;
  st.endpoints = {.base_url = api.URL(), .idle_pause = std::chrono::milliseconds(1)};
  auto store = [&] { return telegram_bot::core::Store(*h, st.hooks); };
  store().EnsureTables();
  auto code = store().GeneratePairCode(1, "bench", "");
  if (!code.ok() || !store().RedeemPairCode({.user_id = 1, .code = code->Code, .chat_id = kChat}).ok()) {
    state.SkipWithError("pairing failed");
    return;
  }
  auto dispatch = std::make_shared<telegram_bot::core::Dispatch>(
      std::make_shared<telegram_bot::builtins::BuiltIns>(store, st.hooks), store, st);
  telegram_bot::core::Manager manager(dispatch);
  if (manager.Start(1, kToken)) {
    state.SkipWithError("the bot did not start");
    return;
  }
  std::vector<nlohmann::json> batch;
  for (int i = 0; i < kUpdates; ++i) batch.push_back(api.Text(kChat, 5, "/whoami"));
  std::size_t sent = 0;
  for (auto _ : state) {
    for (auto& u : batch) api.Script(u);
    sent += kUpdates;
    if (!WaitFor(api, sent)) state.SkipWithError("the replies did not all arrive");
    state.PauseTiming();
    for (auto& u : batch) u = api.Text(kChat, 5, "/whoami");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  manager.StopAll();
  h->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_DispatchWhoamiUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FakeEchoOfTheSameReplies(benchmark::State& state) {
  testsupport::FakeBotAPI api(kToken);
  auto client = telegram::Client::New(kToken, {.base_url = api.URL()});
  if (!client.ok()) {
    state.SkipWithError("no client");
    return;
  }
  const std::string text = "Bound to Terminal user 1 as `bench` (role: owner).\nChat:  (-77)";
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kUpdates / 8; ++i) (void)(*client)->SendMessage(kChat, text, {.parse_mode = "Markdown"});
      });
    }
    for (auto& s : senders) s.join();
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_FakeEchoOfTheSameReplies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
