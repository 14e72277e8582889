// The projection of a session log into model messages, next to the part of
// it that cannot be avoided: decoding each projected event's payload.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agentcore/events.hpp"
#include "agentcore/payloads.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace {

std::string Text(int i, std::size_t len) {
  std::string s = "step " + std::to_string(i) + ": ";
  while (s.size() < len) s += "the quick brown fox checks BTC-USDT on the 1h chart, ";
  s.resize(len);
  return s;
}

// A session as the run engine writes it: per turn a user message, then
// steps of header, chunks, an assistant message and a few tool calls with
// their results and approvals; a compaction summary every 2,000 events.
std::vector<agentcore::Event> Log(std::size_t n) {
  std::vector<agentcore::Event> log;
  std::int64_t seq = 0;
  auto add = [&](std::string_view type, std::string data) {
    log.push_back({.SessionID = "s1", .Seq = ++seq, .Type = std::string(type), .Time = 1700000000000 + seq,
                   .Data = std::move(data)});
  };
  int i = 0;
  while (log.size() < n) {
    ++i;
    if (i % 200 == 0) {
      const auto last = seq;
      add(agentcore::kCompactionStart, R"({"from":1,"to":)" + std::to_string(last) + R"(,"directive":"summarise"})");
      std::string sum;
      json::AppendString(sum, Text(i, 1500));
      add(agentcore::kUserMessage, R"({"text":)" + sum + R"(,"surfaceOp":{"replace":{"start":1,"end":)" +
                                       std::to_string(last) + "}}}");
      add(agentcore::kCompactionEnd, "{}");
      continue;
    }
    std::string user;
    json::AppendString(user, Text(i, 300));
    add(agentcore::kTurnStart, R"({"sandbox":"workspace"})");
    add(agentcore::kUserMessage, R"({"text":)" + user + R"(,"queued":false})");
    add(agentcore::kRequestHeader, R"({"model":"gpt-x","provider":"openai","reason":"turn","tools":["read","bash"]})");
    add(agentcore::kAssistantChunk, R"({"delta":"Let me look"})");
    std::string answer;
    json::AppendString(answer, Text(i, 800));
    add(agentcore::kAssistantMessage, R"({"text":)" + answer +
                                          R"(,"reasoning":"check the file first","usage":{"inputTokens":1200,"outputTokens":90},"stopCause":"tool_calls"})");
    for (int k = 0; k < 3; ++k) {
      const std::string id = "call_" + std::to_string(i) + "_" + std::to_string(k);
      add(agentcore::kToolCall, R"({"callID":")" + id + R"(","name":"read_file","args":"{\"path\":\"src/main.cpp\"}"})");
      if (k == 2) add(agentcore::kApprovalAuto, R"({"tool":"read_file"})");
      std::string result;
      json::AppendString(result, Text(i + k, 1200));
      add(agentcore::kToolResult, R"({"callID":")" + id + R"(","name":"read_file","text":)" + result +
                                      R"(,"isError":false})");
    }
    add(agentcore::kTurnEnd, R"({"reason":"completed"})");
  }
  log.resize(n);
  return log;
}

const std::vector<agentcore::Event>& TheLog() {
  static const auto log = Log(10000);
  return log;
}

void BM_DeriveMessages(benchmark::State& state) {
  const auto& log = TheLog();
  std::size_t msgs = 0;
  for (auto _ : state) {
    auto out = agentcore::DeriveMessages(log);
    if (!out.ok()) state.SkipWithError(out.error().Text().c_str());
    msgs = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["messages"] = static_cast<double>(msgs);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(log.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DeriveMessages)->Unit(benchmark::kMillisecond);

// The reference: each projected event's payload decoded into its record.
void BM_DecodePayloadsOnly(benchmark::State& state) {
  const auto& log = TheLog();
  for (auto _ : state) {
    std::size_t decoded = 0;
    for (const auto& ev : log) {
      global::Error err;
      if (ev.Type == agentcore::kUserMessage) {
        agentcore::UserMessageData d;
        err = rec::FromJSON(ev.Data, d);
      } else if (ev.Type == agentcore::kAssistantMessage) {
        agentcore::AssistantMessageData d;
        err = rec::FromJSON(ev.Data, d);
      } else if (ev.Type == agentcore::kToolCall) {
        agentcore::ToolCallData d;
        err = rec::FromJSON(ev.Data, d);
      } else if (ev.Type == agentcore::kToolResult) {
        agentcore::ToolResultData d;
        err = rec::FromJSON(ev.Data, d);
      } else {
        continue;
      }
      decoded += !err;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(log.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodePayloadsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
