#pragma once
// A loopback stand-in for the AI services: it replays canned replies (whole
// JSON answers or server-sent event transcripts) per request path and
// model, and records every request, so tests see what a client sent.
//
//   testsupport::FakeAIServer ai;
//   ai.Script("/v1/chat/completions", "gpt-test", {FakeAIServer::SSE(ReadFile("openai.sse"))});
//   auto model = llm::NewOpenAIChat({.model_id = "gpt-test", .base_url = ai.URL() + "/v1"});
//
// Paths: OpenAI-style "/v1/chat/completions" (model from the body),
// Anthropic "/v1/messages" (model from the body), Gemini
// "/v1beta/models/<model>:streamGenerateContent" (model in the path, so its
// script uses an empty model). Anything unscripted answers 404.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http_server.hpp"

namespace testsupport {

class FakeAIServer {
 public:
  FakeAIServer();

  /// Replies to requests of `path` (without the query) for `model` (empty:
  /// any model), served in order; the last one repeats. Replaces an earlier
  /// script of the same path and model.
  void Script(const std::string& path, const std::string& model, std::vector<Reply> replies);

  std::string URL() const { return server_.URL(); }
  std::vector<Request> Requests() const { return server_.Requests(); }
  /// The requests sent to `path`.
  std::vector<Request> RequestsTo(const std::string& path) const;

  /// A 200 reply carrying an event stream.
  static Reply SSE(std::string body);
  /// A reply with a JSON body.
  static Reply JSON(int status, std::string body);
  /// The content of a file (canned transcripts); empty when unreadable.
  static std::string ReadFile(const std::string& path);

 private:
  Reply Handle(const Request& req);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<Reply>, std::size_t>> scripts_;
  LoopbackHTTPServer server_;
};

}  // namespace testsupport
