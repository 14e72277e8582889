#include "support/fake_bot_api.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

namespace testsupport {

namespace {

std::string MethodOf(const std::string& target) {
  const auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

Reply JSON(const nlohmann::json& body, int status = 200) {
  return Reply{.status = status, .reason = status == 200 ? "OK" : "Error", .body = body.dump()};
}

}  // namespace

FakeBotAPI::FakeBotAPI(std::string token)
    : token_(std::move(token)), server_([this](const Request& r) { return Handle(r); }) {}

FakeBotAPI::~FakeBotAPI() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void FakeBotAPI::SetPollHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

void FakeBotAPI::Script(nlohmann::json update) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(update));
  }
  cv_.notify_all();
}

std::vector<FakeBotAPI::Call> FakeBotAPI::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeBotAPI::WaitForCalls(const std::string& method, std::size_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return calls_cv_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const Call& c) { return c.method == method; })) > seen;
  });
}

std::vector<FakeBotAPI::Call> FakeBotAPI::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

int FakeBotAPI::Polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

int FakeBotAPI::PollsWithUpdates() const {
  std::lock_guard lock(mu_);
  return polls_with_updates_;
}

std::int64_t FakeBotAPI::LastOffset() const {
  std::lock_guard lock(mu_);
  return last_offset_;
}

bool FakeBotAPI::BrokenMarkdown(const std::string& text) {
  // Legacy Markdown: "*bold*", "_italic_", "`code`"; an entity left open
  // is refused. Inside code the other marks are plain.
  bool code = false;
  int stars = 0, unders = 0;
  for (char ch : text) {
    if (ch == '`') {
      code = !code;
    } else if (!code && ch == '*') {
      ++stars;
    } else if (!code && ch == '_') {
      ++unders;
    }
  }
  return code || stars % 2 != 0 || unders % 2 != 0;
}

Reply FakeBotAPI::Handle(const Request& r) {
  const std::string prefix = "/bot" + token_ + "/";
  if (!r.target.starts_with(prefix)) {
    return JSON({{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}, 401);
  }
  const std::string method = MethodOf(r.target);
  nlohmann::json params = nlohmann::json::parse(r.body, nullptr, false);
  if (params.is_discarded()) params = nlohmann::json::object();
  std::unique_lock lock(mu_);
  if (method != "getUpdates") {
    calls_.push_back({method, params});
    calls_cv_.notify_all();
  }
  if (method == "getMe") {
    return JSON({{"ok", true}, {"result", {{"id", 1}, {"is_bot", true}, {"username", "FakeBot"}}}});
  }
  if (method == "getUpdates") {
    ++polls_;
    if (params.contains("offset") && params["offset"].is_number_integer()) {
      last_offset_ = params["offset"].get<std::int64_t>();
    }
    cv_.wait_for(lock, hold_, [this] { return closing_ || !queued_.empty(); });
    nlohmann::json result = nlohmann::json::array();
    for (auto& u : queued_) result.push_back(std::move(u));
    queued_.clear();
    if (!result.empty()) ++polls_with_updates_;
    return JSON({{"ok", true}, {"result", result}});
  }
  if ((method == "sendMessage" || method == "editMessageText") && params.value("parse_mode", "") == "Markdown" &&
      BrokenMarkdown(params.value("text", ""))) {
    return JSON({{"ok", false},
                 {"error_code", 400},
                 {"description", "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 0"}},
                400);
  }
  if (method == "sendMessage") {
    return JSON({{"ok", true},
                 {"result",
                  {{"message_id", next_message_id_++},
                   {"date", static_cast<std::int64_t>(std::time(nullptr))},
                   {"chat", {{"id", params.value("chat_id", std::int64_t{0})}}},
                   {"text", params.value("text", "")}}}});
  }
  return JSON({{"ok", true}, {"result", true}});
}

nlohmann::json FakeBotAPI::Text(std::int64_t chat_id, std::int64_t user_id, const std::string& text,
                                std::int64_t date, const std::string& chat_type, const std::string& username) const {
  std::lock_guard lock(mu_);
  if (date == 0) date = static_cast<std::int64_t>(std::time(nullptr)) + 1;
  nlohmann::json chat = {{"id", chat_id}, {"type", chat_type}};
  if (chat_type == "private") {
    chat["username"] = username;
  } else {
    chat["title"] = "Chat " + std::to_string(chat_id);
  }
  return {{"update_id", next_update_id_++},
          {"message",
           {{"message_id", next_update_id_ + 1000},
            {"date", date},
            {"chat", chat},
            {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", "User"}, {"last_name", std::to_string(user_id)},
                      {"username", username}}},
            {"text", text}}}};
}

nlohmann::json FakeBotAPI::Press(std::int64_t chat_id, std::int64_t user_id, const std::string& data,
                                 std::int64_t message_id, const std::string& username) const {
  std::lock_guard lock(mu_);
  return {{"update_id", next_update_id_++},
          {"callback_query",
           {{"id", "cq" + std::to_string(next_update_id_)},
            {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", "User"}, {"username", username}}},
            {"data", data},
            {"message", {{"message_id", message_id}, {"date", 1}, {"chat", {{"id", chat_id}, {"type", "group"}}}}}}}};
}

nlohmann::json FakeBotAPI::MyChatMember(std::int64_t chat_id, const std::string& status) const {
  std::lock_guard lock(mu_);
  return {{"update_id", next_update_id_++},
          {"my_chat_member",
           {{"chat", {{"id", chat_id}, {"type", "group"}, {"title", "Chat"}}},
            {"from", {{"id", 5}, {"is_bot", false}, {"first_name", "Admin"}}},
            {"date", static_cast<std::int64_t>(std::time(nullptr))},
            {"old_chat_member", {{"status", "member"}, {"user", {{"id", 1}, {"is_bot", true}}}}},
            {"new_chat_member", {{"status", status}, {"user", {{"id", 1}, {"is_bot", true}}}}}}}};
}

nlohmann::json FakeBotAPI::Migration(std::int64_t chat_id, std::int64_t to_chat_id) const {
  std::lock_guard lock(mu_);
  return {{"update_id", next_update_id_++},
          {"message",
           {{"message_id", next_update_id_ + 1000},
            {"date", static_cast<std::int64_t>(std::time(nullptr)) + 1},
            {"chat", {{"id", chat_id}, {"type", "group"}, {"title", "Chat"}}},
            {"from", {{"id", 5}, {"is_bot", false}, {"first_name", "Admin"}}},
            {"migrate_to_chat_id", to_chat_id}}}};
}

}  // namespace testsupport
