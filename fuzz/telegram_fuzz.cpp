// Telegram Bot API answers: notifications::telegram::Bot polling a loopback
// peer whose getUpdates answers with the input (then, on the next poll,
// with nothing), so every update it brings is handled, "/chatid" answers
// included.
//
// Invariant: a poll ends once stopped, whatever the answer held; a
// "/chatid" command to the bot is answered in the chat it came from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "global/json.hpp"
#include "notifications/telegram_bot.hpp"
#include "support/check.hpp"
#include "support/reply_server.hpp"

namespace {

struct Round {
  std::mutex mu;
  std::string updates;
  bool handled = false;  // whether the answer brings updates the bot handles
  int polls = 0;
  int sent = 0;
  std::stop_source stop;
};
Round state;

const fuzz::Answer kEmpty{.body = R"({"ok":true,"result":[]})"};

fuzz::ReplyServer& Peer() {
  static auto* peer = new fuzz::ReplyServer([](std::string_view target, std::string_view) -> fuzz::Answer {
    std::lock_guard lk(state.mu);
    if (target.ends_with("/getMe")) return {.body = R"({"ok":true,"result":{"id":1,"username":"fuzzbot"}})"};
    if (target.ends_with("/sendMessage")) {
      ++state.sent;
      return {.body = R"({"ok":true,"result":{"message_id":1}})"};
    }
    // A poll that brings nothing to handle makes the bot pause, and the
    // pause ends only with the stop: stop it here, before it pauses.
    if (++state.polls > 1 || !state.handled) state.stop.request_stop();
    if (state.polls > 1) return kEmpty;
    return {.body = state.updates};
  });
  return *peer;
}

// Whether Bot::Poll hands the answer's updates to its handler: a JSON
// object whose "ok" is true and whose "result" is a non-empty array.
bool BringsUpdates(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return false;
  auto ok = v->find("ok");
  if (ok == v->end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto r = v->find("result");
  return r != v->end() && r->is_array() && !r->empty();
}

// How many updates ask this bot for the chat ID.
int ChatIDCommands(std::string_view body) {
  auto v = json::Parse(body);
  int n = 0;
  for (const auto& u : (*v)["result"]) {
    if (!u.is_object() || !u.contains("message") || !u["message"].is_object()) continue;
    const auto& m = u["message"];
    if (!m.contains("text") || !m["text"].is_string()) continue;
    if (!m.contains("chat") || !m["chat"].is_object() || !m["chat"].contains("id") ||
        !m["chat"]["id"].is_number_integer()) {
      continue;
    }
    const std::string text = m["text"].get<std::string>();
    const std::string command = text.substr(0, text.find(' '));
    if (command == "/chatid" || command == "/chatid@fuzzbot") ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  (void)Peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::shared_ptr<notifications::telegram::Bot> bot = [] {
    auto b = notifications::telegram::Bot::New("123:secret", Peer().URL());
    FUZZ_CHECK(b.ok(), b.ok() ? std::string() : b.error().Text());
    FUZZ_CHECK((*b)->Username() == "fuzzbot", (*b)->Username());
    return *b;
  }();
  const std::string_view body = fuzz::AsText(data, size);
  const bool handled = BringsUpdates(body);
  std::stop_token token;
  {
    std::lock_guard lk(state.mu);
    state.updates.assign(body);
    state.handled = handled;
    state.polls = 0;
    state.sent = 0;
    state.stop = std::stop_source();
    token = state.stop.get_token();
  }
  bot->Poll(token, std::chrono::milliseconds(0), "fuzz");
  std::lock_guard lk(state.mu);
  FUZZ_CHECK(state.stop.stop_requested(), "poll ended without a stop");
  if (handled) FUZZ_CHECK(state.sent == ChatIDCommands(body), std::string(body));
  return 0;
}
