// A channel message across three instances of the test edition, each a
// process of its own on SQLite: A hosts a server, the users of B and C are
// members. B's user sends through B's send route; B's relay client routes
// the envelope to A, A numbers it and writes it to C's relay connection, C
// opens and stores it and pushes "chat-message-received" to its user's
// browser socket. The figure is the time from B's send to that push on C,
// over a run of messages sent one after the other; B's own answer time
// (the send route) is shown beside it.
//
//   bench_chat_across [messages]   (default 25, at most 28)

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/running_server.hpp"
#include "support/served_instance.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
  auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return json{{"status", r.status}, {"raw", r.body}};
  return j;
}

bool Eventually(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_chat_across: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  // A member may send 30 messages a minute (its own instance checks the
  // default ceiling), so a run stays under it.
  const int messages = std::clamp(argc > 1 ? std::atoi(argv[1]) : 25, 5, 28);
  const fs::path dir = fs::temp_directory_path() / ("chat-across-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  int rc = 0;
  {
    std::optional<testsupport::ServedInstance> a, b, c;
    a.emplace(testsupport::InstanceOptions{.program = TERMINAL_BIN, .dir = dir / "a"});
    b.emplace(testsupport::InstanceOptions{.program = TERMINAL_BIN, .dir = dir / "b"});
    c.emplace(testsupport::InstanceOptions{.program = TERMINAL_BIN, .dir = dir / "c"});
    for (auto* inst : {&*a, &*b, &*c}) {
      if (!inst->Unavailable().empty()) return Fail(inst->Unavailable());
      if (!inst->WaitReady()) return Fail("instance not ready: " + inst->Log());
    }
    RawClient ann(a->Port()), bob(b->Port()), cat(c->Port());
    ann.SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
    bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
    cat.SignUpAndIn("cat@example.com", "catmiller", "Secret-pass-1");
    const json allow = json::array(
        {{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}});
    for (RawClient* who : {&ann, &bob, &cat}) {
      if (Call(*who, "POST", "/api/apps/enable", {{"appId", "brimel_chat"}})["result"] != true) return Fail("enable");
      if (Call(*who, "POST", "/api/settings", allow)["result"] != true) return Fail("allowed hosts");
    }
    json made = Call(ann, "POST", "/api/chat/servers", {{"name", "Traders"}});
    if (made["result"] != true) return Fail("server: " + made.dump());
    const std::string server = made["data"]["id"];
    json channels = Call(ann, "GET", "/api/chat/servers/" + server + "/channels");
    const std::string channel = channels["data"][0]["id"];
    json invite = Call(ann, "POST", "/api/chat/servers/" + server + "/invites/create", {{"maxUses", 5}});
    if (invite["result"] != true) return Fail("invite: " + invite.dump());
    const std::string link = a->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
    for (auto [who, handle] : {std::pair{&bob, "bob"}, std::pair{&cat, "cat"}}) {
      json joined = Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", handle}});
      if (joined["result"] != true) return Fail("join: " + joined.dump());
    }
    const bool online = Eventually(
        [&] {
          int n = 0;
          const json roster = Call(ann, "GET", "/api/chat/servers/" + server + "/members");
          for (const json& m : roster["data"]) {
            if ((m.value("handle", "") == "bob" || m.value("handle", "") == "cat") && m.value("online", false)) ++n;
          }
          return n == 2;
        },
        std::chrono::seconds(60));
    if (!online) return Fail("members not online on the host");

    // C's user's browser socket, joined to its default namespace.
    const std::string origin = "http://127.0.0.1:" + std::to_string(c->Port());
    auto ws = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(c->Port()) + "/echo",
                                     {.headers = {{"Cookie", cat.CookieHeader()}, {"Origin", origin}}});
    if (!ws.ok()) return Fail("browser socket on C: " + ws.error().Text());
    (*ws)->Send("1;default;;_OnNamespaceConnect;0;0;");
    const std::string send_path = "/api/chat/servers/" + server + "/channels/" + channel + "/messages/send";
    auto wait_push = [&](const std::string& text, std::chrono::seconds limit) {
      const auto until = Clock::now() + limit;
      while (Clock::now() < until) {
        auto m = (*ws)->Receive(std::chrono::milliseconds(200));
        if (m.ok() && m->data.find("chat-message-received") != std::string::npos &&
            m->data.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    // A first message settles the connections and caches.
    const json warm = Call(bob, "POST", send_path, {{"kind", "message"}, {"body", {{"text", "warm up 0"}}}});
    if (warm["result"] != true) return Fail("send: " + warm.dump());
    if (!wait_push("warm up 0", std::chrono::seconds(30))) return Fail("C never saw the first message");

    std::vector<double> push_ms, answer_ms;
    for (int i = 0; i < messages; ++i) {
      const std::string text = "order " + std::to_string(i) + " filled at 5120";
      const auto t0 = Clock::now();
      const json sent = Call(bob, "POST", send_path, {{"kind", "message"}, {"body", {{"text", text}}}});
      const auto t1 = Clock::now();
      if (sent["result"] != true) return Fail("send: " + sent.dump());
      if (!wait_push(text, std::chrono::seconds(30))) return Fail("C never saw " + text);
      const auto t2 = Clock::now();
      answer_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      push_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    std::printf("messages %d\n", messages);
    std::printf("B's send route answer   p50 %.2f ms  p90 %.2f ms\n", Percentile(answer_ms, 0.5),
                Percentile(answer_ms, 0.9));
    std::printf("B's send to C's push    p50 %.2f ms  p90 %.2f ms  max %.2f ms\n", Percentile(push_ms, 0.5),
                Percentile(push_ms, 0.9), *std::max_element(push_ms.begin(), push_ms.end()));
  }
  fs::remove_all(dir);
  return rc;
}
