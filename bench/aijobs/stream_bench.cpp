// Chunks per second of one 10,000-chunk answer of the fake AI service:
// a whole AI job run (connection lookup, prompt, StartStream, and every
// chunk turned into an "ai-job-run-stream" event for the job's peer, which
// decodes each one and counts the deltas, then the stored run) against
// StartStream alone draining the same stream with the same provider. The
// two alternate, one stream per iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "aijobs/aijobs.hpp"
#include "aiproviders/aiproviders.hpp"
#include "aiproviders/providers/providers.hpp"
#include "datasrc/datasrc.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "httpclient/address_policy.hpp"
#include "server/fill.hpp"
#include "support/fake_ai_server.hpp"

namespace {

constexpr int kChunks = 10000;
constexpr std::uint64_t kUser = 7;

std::string Body() {
  std::string s;
  for (int i = 0; i < kChunks; ++i) {
    s += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"tok)" +
         std::to_string(i) + R"( "},"finish_reason":null}]})" "\n\n";
  }
  s += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
       "\n\n"
       R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":10000,"total_tokens":10001}})"
       "\n\ndata: [DONE]\n\n";
  return s;
}

// The job's peer: decodes every pushed event as a browser would, counts
// the deltas of the current run and wakes the benchmark when the stored run
// arrives.
class Peer {
 public:
  void Push(std::uint64_t user, std::string_view event, std::string data) {
    if (user != kUser) throw std::runtime_error("event for another user");
    auto j = nlohmann::json::parse(data);
    std::lock_guard lk(mu_);
    if (event == aijobs::kStreamEvent) {
      if (j.value("type", "") == "delta" && !j.value("delta", "").empty()) ++deltas_;
    } else if (event == aijobs::kCompletedEvent) {
      status_ = j.value("status", "");
      done_ = true;
      cv_.notify_all();
    }
  }
  void Reset() {
    std::lock_guard lk(mu_);
    deltas_ = 0;
    done_ = false;
  }
  // Waits for the stored run; the deltas seen before it.
  int Wait() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return done_; })) throw std::runtime_error("no run ended");
    if (status_ != aijobs::kRunCompleted) throw std::runtime_error("run ended " + status_);
    return deltas_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int deltas_ = 0;
  bool done_ = false;
  std::string status_;
};

// The main database, the connection and the job manager for the run.
struct Setting {
  Setting() {
    dir = std::filesystem::temp_directory_path() / ("aijobs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "cache");
    if (db::LoadMainDB(db::ExtendedDialector("sqlite", (dir / "main.db").string()))) {
      throw std::runtime_error("cannot open the main database");
    }
    main = db::MainDB();
    if (db::Migrate(main, rec::Info<datasrc::core::Connection>())) throw std::runtime_error("migrate");
    db::EnsureTable<aijobs::Job>(&main);
    db::EnsureTable<aijobs::Run>(&main);
    aiproviders::providers::all::RegisterAll();
    aijobs::RegisterScope();
    auto m = datasrc::DataSourceManager::New({.data_dir = (dir / "cache").string()});
    if (!m.ok()) throw std::runtime_error(m.error().Text());
    datasrc::SetManager(*m);
    ai.Script("/v1/chat/completions", "m", {testsupport::FakeAIServer::SSE(Body())});
    config = {{"baseURL", ai.URL()}};
    datasrc::core::Connection c{.Label = "ai", .UserID = kUser, .Type = "builtin", .Service = "ollama",
                                .Category = "ai", .Configuration = config};
    if (main.Insert(c)) throw std::runtime_error("cannot store the connection");
    manager = std::make_unique<aijobs::Manager>(aijobs::ManagerOptions{
        .database = main,
        .push = [this](std::uint64_t user, std::string_view event, std::string data) {
          peer.Push(user, event, std::move(data));
        }});
    auto made = manager->CreateJob({.UserID = kUser, .Name = "bench", .Prompt = "Stream", .Model = "m"});
    if (!made.ok()) throw std::runtime_error(made.error().Text());
    job = *made;
  }
  ~Setting() {
    manager.reset();
    datasrc::SetManager(nullptr);
    main.Close();
    std::filesystem::remove_all(dir);
  }

  // Loopback is reached only when listed.
  global::Installed<httpclient::AddressPolicyState> policy =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  std::filesystem::path dir;
  db::DB main;
  testsupport::FakeAIServer ai;
  nlohmann::json config;
  Peer peer;
  std::unique_ptr<aijobs::Manager> manager;
  aijobs::Job job;
};

// Made on first use; main ends it before the process-wide objects it uses.
std::unique_ptr<Setting> g_setting;

Setting& Shared() {
  if (!g_setting) g_setting = std::make_unique<Setting>();
  return *g_setting;
}

void BM_AIJobRunToPeer(benchmark::State& state) {
  Setting& s = Shared();
  for (auto _ : state) {
    s.peer.Reset();
    const auto start = std::chrono::steady_clock::now();
    auto id = s.manager->TriggerRun(s.job.ID, kUser);
    if (!id.ok()) throw std::runtime_error(id.error().Text());
    const int deltas = s.peer.Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (deltas != kChunks) throw std::runtime_error("the peer saw " + std::to_string(deltas) + " deltas");
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}

void BM_StartStreamAlone(benchmark::State& state) {
  Setting& s = Shared();
  auto model = aiproviders::NewLanguageModel("ollama", "m", s.config);
  if (!model.ok()) throw std::runtime_error(model.error().Text());
  const pluginmgr::types::Command cmd{
      .Name = "sendPromptStream",
      .Params = {{"model", "m"}, {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Stream"}}})}}};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto q = aiproviders::StartStream(context::Background(), *model, cmd, {});
    if (!q.ok()) throw std::runtime_error(q.error().Text());
    int deltas = 0;
    for (;;) {
      auto ch = (*q)->Receive(context::Background());
      if (!ch.ok()) break;
      if (ch->Error) throw std::runtime_error(ch->Error.Text());
      if (ch->Done) break;
      if (!ch->Delta.empty()) ++deltas;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (deltas != kChunks) throw std::runtime_error("StartStream gave " + std::to_string(deltas) + " deltas");
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}

// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// so that the two alternate and a change of the machine's load touches
// each alike.
BENCHMARK(BM_AIJobRunToPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartStreamAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  server::ProgramServices services;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_setting.reset();
  return 0;
}
