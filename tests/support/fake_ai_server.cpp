#include "support/fake_ai_server.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace testsupport {

FakeAIServer::FakeAIServer() : server_([this](const Request& r) { return Handle(r); }) {}

void FakeAIServer::Script(const std::string& path, const std::string& model, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  scripts_[{path, model}] = {std::move(replies), 0};
}

std::vector<Request> FakeAIServer::RequestsTo(const std::string& path) const {
  std::vector<Request> out;
  for (Request& r : server_.Requests()) {
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

Reply FakeAIServer::SSE(std::string body) {
  return {.status = 200, .reason = "OK", .headers = {{"Content-Type", "text/event-stream"}}, .body = std::move(body)};
}

Reply FakeAIServer::JSON(int status, std::string body) {
  static const std::map<int, std::string> kReasons = {
      {200, "OK"},           {400, "Bad Request"},           {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},             {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},  {503, "Service Unavailable"}};
  auto it = kReasons.find(status);
  return {.status = status, .reason = it != kReasons.end() ? it->second : "Error",
          .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::string FakeAIServer::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Reply FakeAIServer::Handle(const Request& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string model;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("model") && body["model"].is_string()) model = body["model"];
  std::lock_guard lock(mu_);
  auto it = scripts_.find({path, model});
  if (it == scripts_.end()) it = scripts_.find({path, ""});
  if (it == scripts_.end() || it->second.first.empty()) {
    return JSON(404, R"({"error":{"message":"no canned reply for )" + path + R"("}})");
  }
  auto& [replies, next] = it->second;
  Reply r = replies[std::min(next, replies.size() - 1)];
  ++next;
  return r;
}

}  // namespace testsupport
