// Telegram Bot API answers: telegram::Client polling a loopback peer whose
// getUpdates answers with the input (then, on the next poll, with
// nothing), so every update it brings is handed to the poll's handler.
//
// Invariant: a poll ends once stopped, whatever the answer held; every
// object of an answer's "result" reaches the handler, in order, once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "global/json.hpp"
#include "telegram/client.hpp"
#include "support/check.hpp"
#include "support/reply_server.hpp"

namespace {

struct Round {
  std::mutex mu;
  std::string updates;
  bool handled = false;  // whether the answer brings updates the bot handles
  int polls = 0;
  int sent = 0;
  int handed = 0;  // updates the poll gave its handler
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

// Whether the poll hands the answer's updates to its handler: a JSON
// object whose "ok" is true and whose "result" is a non-empty array.
bool BringsUpdates(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return false;
  auto ok = v->find("ok");
  if (ok == v->end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto r = v->find("result");
  return r != v->end() && r->is_array() && !r->empty();
}

// How many updates of the answer are objects (the others are passed over).
int ObjectUpdates(std::string_view body) {
  auto v = json::Parse(body);
  int n = 0;
  for (const auto& u : (*v)["result"]) n += u.is_object() ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  (void)Peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::shared_ptr<telegram::Client> bot = [] {
    auto b = telegram::Client::New("123:secret", telegram::Endpoints{.base_url = Peer().URL(),
                                                                     .idle_pause = std::chrono::milliseconds(0)});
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
    state.handed = 0;
    state.stop = std::stop_source();
    token = state.stop.get_token();
  }
  bot->Poll(
      token, {"message"},
      [](const json::Value& u) {
        FUZZ_CHECK(u.is_object(), u.dump());
        std::lock_guard lk(state.mu);
        ++state.handed;
      },
      "fuzz");
  std::lock_guard lk(state.mu);
  FUZZ_CHECK(state.stop.stop_requested(), "poll ended without a stop");
  FUZZ_CHECK(state.handed == (handled ? ObjectUpdates(body) : 0), std::string(body));
  return 0;
}
