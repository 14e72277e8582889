// Chunks per second of one 10,000-chunk OpenAI-style stream from the fake
// AI service: through StartStream (HTTP, event decoding, the think-tag
// filter and the 32-chunk queue) against the npm openai SDK reading the
// same bytes from the same server (its own read time, without node's
// start-up).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "aiproviders/aiproviders.hpp"
#include "llm/models.hpp"
#include "support/fake_ai_server.hpp"

namespace {

constexpr int kChunks = 10000;

std::string Body() {
  std::string s;
  for (int i = 0; i < kChunks; ++i) {
    s += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"bench","choices":[{"index":0,"delta":{"content":"tok)" +
         std::to_string(i) + R"( "},"finish_reason":null}]})" "\n\n";
  }
  s += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"bench","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":10000}})"
       "\n\ndata: [DONE]\n\n";
  return s;
}

testsupport::FakeAIServer& Server() {
  static testsupport::FakeAIServer ai;
  static bool scripted = [] {
    ai.Script("/v1/chat/completions", "", {testsupport::FakeAIServer::SSE(Body())});
    return true;
  }();
  (void)scripted;
  return ai;
}

void BM_StartStream(benchmark::State& state) {
  auto model = llm::NewOpenAIChat({.model_id = "bench", .token = "sk-bench", .base_url = Server().URL() + "/v1"});
  pluginmgr::types::Command cmd;
  cmd.Params = {{"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto q = aiproviders::StartStream(context::Background(), model, cmd, {});
    if (!q.ok()) throw std::runtime_error(q.error().Text());
    int deltas = 0;
    for (;;) {
      auto ch = (*q)->Receive(context::Background());
      if (!ch.ok()) break;
      if (ch->Error) throw std::runtime_error(ch->Error.Text());
      if (!ch->Delta.empty()) ++deltas;
    }
    if (deltas < kChunks) throw std::runtime_error("chunks lost: " + std::to_string(deltas));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_StartStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_NodeOpenAISDK(benchmark::State& state) {
  const std::string cmd = "NODE_AI_MODULES='" TERMINAL_SOURCE_DIR "/deps/node-ai/node_modules' node '" TERMINAL_SOURCE_DIR
                          "/tests/llm/sdk_peer.mjs' openai " + Server().URL() + " bench count";
  for (auto _ : state) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen failed");
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("node failed: " + out);
    auto j = nlohmann::json::parse(out);
    if (j["chunks"].get<int>() < kChunks) throw std::runtime_error("node read too few chunks");
    state.SetIterationTime(j["seconds"].get<double>());
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_NodeOpenAISDK)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
