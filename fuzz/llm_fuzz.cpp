// The AI services' answers: the OpenAI, Anthropic and Gemini clients of
// llm/ reading the input as a service's reply (an event stream for a
// streamed call, a JSON document for a one-shot call) from a loopback
// peer. The first byte picks the dialect, streamed or not, and whether the
// call offers a tool; the rest is the body.
//
// Invariants: the text and reasoning events of a streamed call add up to
// the text and reasoning it returns, and its tool-call events are its tool
// calls.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "httpclient/client.hpp"
#include "llm/llm.hpp"
#include "llm/models.hpp"
#include "ratelimit/registry.hpp"
#include "ratelimit/transport.hpp"
#include "support/check.hpp"
#include "support/reply_server.hpp"

namespace {

std::mutex body_mu;
std::string body;
std::string content_type;

fuzz::ReplyServer& Peer() {
  static auto* peer = new fuzz::ReplyServer([](std::string_view, std::string_view) {
    std::lock_guard lk(body_mu);
    return fuzz::Answer{.status = 200, .content_type = content_type, .body = body};
  });
  return *peer;
}

llm::ModelPtr Make(int dialect) {
  llm::ModelOptions o{.model_id = "m", .token = "k", .provider_id = "fuzz",
                      .http = ratelimit::Client(ratelimit::Transport(httpclient::HTTPClient()), std::nullopt)};
  switch (dialect) {
    case 1:
      o.base_url = Peer().URL();
      return llm::NewAnthropic(std::move(o));
    case 2:
      o.base_url = Peer().URL();
      return llm::NewGemini(std::move(o));
    default:
      o.base_url = Peer().URL() + "/v1";
      return llm::NewOpenAIChat(std::move(o));
  }
}

std::string Calls(const std::vector<llm::ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.id + "|" + c.name + "|" + c.arguments + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  // The clients send through the outbound limiter, whose registry a server
  // installs at start; here it lives for the whole run.
  static auto* limits = new global::Installed<ratelimit::State>(ratelimit::InstallState());
  (void)limits;
  (void)Peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int dialect = data[0] & 3;
  const bool stream = (data[0] & 4) != 0;
  const bool tools = (data[0] & 8) != 0;
  {
    std::lock_guard lk(body_mu);
    body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    content_type = stream ? "text/event-stream" : "application/json";
  }
  static const llm::ModelPtr models[3] = {Make(0), Make(1), Make(2)};
  const llm::ModelPtr& model = models[dialect == 3 ? 0 : dialect];

  llm::CallOptions o{.system = "be brief", .messages = {llm::Message::Text(llm::Role::kUser, "hi")}};
  if (tools) o.tools.push_back({.name = "quote", .description = "a quote"});
  if (!stream) {
    auto r = model->Generate(context::Background(), o);
    if (r.ok()) (void)r->usage.Total();
    return 0;
  }
  std::string text, reasoning;
  std::vector<llm::ToolCall> calls;
  auto r = model->Stream(context::Background(), o, [&](const llm::StreamEvent& e) -> global::Error {
    if (e.kind == llm::StreamEvent::Kind::kText) text += e.text;
    if (e.kind == llm::StreamEvent::Kind::kReasoning) reasoning += e.text;
    if (e.kind == llm::StreamEvent::Kind::kToolCall) calls.push_back(e.call);
    return {};
  });
  if (!r.ok()) return 0;
  FUZZ_CHECK(text == r->text, text + "\n--\n" + r->text);
  FUZZ_CHECK(reasoning == r->reasoning, reasoning + "\n--\n" + r->reasoning);
  FUZZ_CHECK(Calls(calls) == Calls(r->tool_calls), Calls(calls) + "--\n" + Calls(r->tool_calls));
  return 0;
}
