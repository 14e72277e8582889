#include "telegram/client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "conf/config.hpp"
#include "global/format.hpp"
#include "telegram/internal/log.hpp"
#include "telegram/keys.hpp"

namespace telegram {

const global::Error kErrCantParseEntities = global::Error::New("the Bot API cannot parse the text's entities");

namespace {

// A long poll answers within its 10 seconds; the limit leaves room for a
// slow network.
constexpr auto kPollLimit = std::chrono::seconds(kPollSeconds + 20);
constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr auto kErrorPause = std::chrono::seconds(3);

std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

// The Bot API lives on the web: a redirect elsewhere (file://, ftp://) is
// refused.
global::Error WebOnly(const httpclient::RedirectHop& hop) {
  const auto pos = hop.to_url.find("://");
  std::string scheme = pos == std::string::npos ? std::string() : hop.to_url.substr(0, pos);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "http" || scheme == "https") return {};
  return global::Errorf("redirect to a %q URL refused", scheme);
}

json::Value MarkupOf(const Keyboard& keyboard) {
  json::Value rows = json::Value::array();
  for (const auto& row : keyboard) {
    json::Value r = json::Value::array();
    for (const auto& b : row) r.push_back({{"text", b.Text}, {"callback_data", CallbackData(b)}});
    rows.push_back(std::move(r));
  }
  return {{"inline_keyboard", std::move(rows)}};
}

void Apply(json::Value& params, const SendOptions& o) {
  if (!o.parse_mode.empty()) params["parse_mode"] = o.parse_mode;
  if (o.keyboard) params["reply_markup"] = MarkupOf(*o.keyboard);
  if (o.reply_to != 0) params["reply_to_message_id"] = o.reply_to;
}

global::Error Done(const global::Result<json::Value>& r) { return r.ok() ? global::Error{} : r.error(); }

}  // namespace

std::string CallbackData(const Button& b) {
  if (b.Unique.empty()) return b.Data;
  return "\f" + b.Unique + "|" + b.Data;
}

bool PlausibleToken(std::string_view token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == ':' || ch == '_' || ch == '-';
  });
}

Client::Client(std::string token, Endpoints endpoints) : token_(std::move(token)), endpoints_(std::move(endpoints)) {
  // The administrator's base is an address a user chose: it reaches an
  // internal host only when the outbound allowed hosts list it. The public
  // base is reached as before the setting existed (a proxy from the
  // environment included).
  const bool configured = endpoints_.base_url.empty();
  if (configured) endpoints_.base_url = conf::Instance(conf::kCoreAppID).Get(0, kAPIBaseURL);
  while (!endpoints_.base_url.empty() && endpoints_.base_url.back() == '/') endpoints_.base_url.pop_back();
  const bool chosen = configured && endpoints_.base_url != kAPIBaseURL.fallback;
  client_.SetBaseClient(httpclient::StdHTTPClient({.timeout = kPollLimit,
                                                   .redirect_policy = WebOnly,
                                                   .max_response_bytes = 4 << 20,
                                                   .public_addresses_only = chosen}));
}

global::Error Client::Scrub(const global::Error& err) const {
  // The token is part of every request's path; it never leaves this class.
  return global::Error::New(ReplaceAll(err.Text(), token_, "********"));
}

global::Result<json::Value> Client::Call(std::string_view method, const json::Value& params,
                                         std::function<bool()> should_abort, std::chrono::seconds limit) const {
  httpclient::HTTPRequest req{.method = "POST",
                              .url = endpoints_.base_url + "/bot" + token_ + "/" + std::string(method),
                              .body = json::Dump(params),
                              .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                              .should_abort = std::move(should_abort)};
  req.headers.Set("Content-Type", "application/json");
  auto res = client_.Do(std::move(req));
  if (!res.ok()) return Scrub(res.error());
  auto body = json::Parse(res->body);
  if (!body.ok() || !body->is_object()) {
    return global::Errorf("telegram: %s: status %d with a reply that is not a JSON object", method, res->status_code);
  }
  // Members of the wrong type count as missing: value() would throw on them.
  const auto ok = body->find("ok");
  if (ok == body->end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto d = body->find("description");
    const std::string description = d != body->end() && d->is_string() ? d->get<std::string>() : "no description";
    auto err = Scrub(global::Errorf("telegram: %s: %s (status %d)", method, description, res->status_code));
    // The API tells this refusal only by its text: it is named once, here.
    if (description.find("can't parse entities") != std::string::npos) {
      return global::Error::WithCause(err.Text(), kErrCantParseEntities);
    }
    return err;
  }
  return (*body)["result"];
}

global::Result<std::shared_ptr<Client>> Client::New(std::string token, Endpoints endpoints) {
  auto c = std::shared_ptr<Client>(new Client(std::move(token), std::move(endpoints)));
  auto me = c->Call("getMe", json::Value::object(), {}, kCallLimit);
  if (!me.ok()) return me.error();
  if (me->is_object() && me->contains("username") && (*me)["username"].is_string()) {
    c->username_ = (*me)["username"].get<std::string>();
  }
  return c;
}

global::Result<json::Value> Client::SendMessage(std::int64_t chat_id, std::string_view text,
                                                const SendOptions& options) const {
  json::Value params{{"chat_id", chat_id}, {"text", std::string(text)}};
  Apply(params, options);
  return Call("sendMessage", params, {}, kCallLimit);
}

global::Error Client::EditMessageText(std::int64_t chat_id, std::int64_t message_id, std::string_view text,
                                      const SendOptions& options) const {
  json::Value params{{"chat_id", chat_id}, {"message_id", message_id}, {"text", std::string(text)}};
  Apply(params, options);
  return Done(Call("editMessageText", params, {}, kCallLimit));
}

global::Error Client::AnswerCallbackQuery(std::string_view query_id, std::string_view text) const {
  json::Value params{{"callback_query_id", std::string(query_id)}};
  if (!text.empty()) params["text"] = std::string(text);
  return Done(Call("answerCallbackQuery", params, {}, kCallLimit));
}

global::Error Client::SendChatAction(std::int64_t chat_id, std::string_view action) const {
  return Done(Call("sendChatAction", {{"chat_id", chat_id}, {"action", std::string(action)}}, {}, kCallLimit));
}

global::Error Client::SetMyCommands(const std::vector<BotCommand>& commands, const CommandScope& scope) const {
  json::Value list = json::Value::array();
  for (const auto& c : commands) list.push_back({{"command", c.Command}, {"description", c.Description}});
  json::Value s{{"type", scope.type}, {"chat_id", scope.chat_id}};
  if (scope.type == "chat_member") s["user_id"] = scope.user_id;
  return Done(Call("setMyCommands", {{"commands", std::move(list)}, {"scope", std::move(s)}}, {}, kCallLimit));
}

void Client::Poll(std::stop_token stop, const std::vector<std::string>& allowed_updates,
                  const std::function<void(const json::Value&)>& on_update, const std::string& label) const {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
  };
  json::Value kinds = json::Value::array();
  for (const auto& k : allowed_updates) kinds.push_back(k);
  std::int64_t offset = 0;
  while (!stop.stop_requested()) {
    json::Value params{{"timeout", kPollSeconds}, {"allowed_updates", kinds}};
    if (offset != 0) params["offset"] = offset;
    auto updates = Call("getUpdates", params, [&stop] { return stop.stop_requested(); }, kPollLimit);
    if (stop.stop_requested()) break;
    if (!updates.ok()) {
      Log().Warnf("telegram bot %s: polling failed: %v", label, updates.error());
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(kErrorPause));
      continue;
    }
    if (!updates->is_array() || updates->empty()) {
      pause(endpoints_.idle_pause);
      continue;
    }
    for (const auto& u : *updates) {
      if (!u.is_object()) continue;
      if (u.contains("update_id") && u["update_id"].is_number_integer()) {
        offset = std::max(offset, u["update_id"].get<std::int64_t>() + 1);
      }
      on_update(u);
    }
  }
}

}  // namespace telegram
