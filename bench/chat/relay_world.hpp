// What the relay benchmarks share: a running test edition hosting one
// server, member peers joined through its invite and registered on the
// relay endpoint, readers that count the frames they get, and a bare web
// endpoint whose connections get the same bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "global/sign.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "web/app.hpp"
#include "web/ws_client.hpp"

namespace chatbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Member {
  chat::GeneratedIdentity keys;
  std::string ed, x, api_key, api_secret;
};

// A peer socket and its reader, which counts frames of the given type,
// keeps the size of the last one and, when timed, notes when the first
// copy of each (sender, clientSeq) arrived.
struct Reader {
  std::unique_ptr<web::WsClient> ws;
  std::string type;  // empty: every frame counts
  std::atomic<int> count{0};
  std::atomic<std::size_t> bytes{0};
  std::thread thread;
  std::atomic<bool> stop{false};
  bool timed = false;
  std::mutex mu;
  std::map<std::pair<std::string, std::int64_t>, Clock::time_point> arrivals;

  void Start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        auto m = ws->Receive(std::chrono::milliseconds(200));
        if (!m.ok()) continue;
        if (!type.empty() && m->data.find("\"type\":\"" + type + "\"") == std::string::npos) continue;
        const auto at = Clock::now();
        if (timed) {
          nlohmann::json f = nlohmann::json::parse(m->data, nullptr, false);
          std::lock_guard lk(mu);
          arrivals[{f.value("senderPubkey", ""), f.value("clientSeq", std::int64_t{0})}] = at;
        }
        bytes.store(m->data.size());
        count.fetch_add(1);
      }
    });
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

inline bool WaitAll(std::vector<std::unique_ptr<Reader>>& readers, int want, std::chrono::seconds most) {
  const auto until = Clock::now() + most;
  for (auto& r : readers) {
    while (r->count.load() < want) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

inline std::string Now() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline nlohmann::json Ext(int port, const std::string& method, const std::string& path, const std::string& body) {
  auto r = testsupport::RawClient(port).Send(method, path, body, "application/json", "");
  return nlohmann::json::parse(r.body, nullptr, false);
}

// The member's signed connection to the host's relay endpoint.
inline global::Result<std::unique_ptr<web::WsClient>> Relay(int port, const Member& m) {
  const std::string ts = Now(), path = "/extapi/chat/v1/relay";
  web::WsClientOptions o;
  o.headers = {{"X-API-Key", m.api_key},
               {"X-Timestamp", ts},
               {"X-Signature", global::SignHMAC(m.api_secret, ts, "GET", path, "")}};
  o.connect_timeout = std::chrono::seconds(5);
  return web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + path, std::move(o));
}

// The relay connection of a member, registered for the server.
inline global::Result<std::unique_ptr<web::WsClient>> Register(int port, const Member& m,
                                                               const std::string& server_id) {
  auto ws = Relay(port, m);
  if (!ws.ok()) return ws.error();
  (*ws)->Send(nlohmann::json{{"type", "register"}, {"pubkey", m.ed}, {"servers", {server_id}}}.dump());
  for (int i = 0; i < 50; ++i) {
    auto f = (*ws)->Receive(std::chrono::seconds(5));
    if (!f.ok()) break;
    if (f->data.find("\"registered\"") != std::string::npos) return ws;
  }
  return global::Error::New("not registered");
}

// A member of another instance with fresh keys, joined through the invite.
inline std::string Join(int port, const std::string& code, const std::string& handle, Member& m) {
  auto g = chat::GenerateIdentityKeys();
  if (!g.ok()) return "keys";
  m.keys = std::move(*g);
  m.ed = chat::Ed25519PubkeyText(m.keys.keys.ed25519_public);
  m.x = chat::X25519PubkeyText(m.keys.keys.x25519_public);
  nlohmann::json body = {{"identityPubkey", m.ed},   {"x25519Pubkey", m.x},      {"handle", handle},
                         {"client", "terminal-peer"}, {"dmsEnabled", true}, {"friendReqEnabled", false}};
  nlohmann::json joined = Ext(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", body.dump());
  if (joined["result"] != true) return "redeem: " + joined.dump();
  m.api_key = joined["data"]["apiKey"];
  m.api_secret = joined["data"]["apiSecret"];
  return {};
}

// The frames waiting on each reader's socket are read away, then the
// readers start counting.
inline void DrainAndStart(std::vector<std::unique_ptr<Reader>>& readers) {
  for (auto& p : readers) {
    while (p->ws->Receive(std::chrono::milliseconds(300)).ok()) {
    }
  }
  for (auto& p : readers) p->Start();
}

// The hosting instance: the test edition with a signed-in user "ann" who
// owns the server "Bench" and made an invite to it. Its readers stop before
// the server goes.
struct Host {
  fs::path dir;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> client;
  std::shared_ptr<chat::ChatApp> app;
  std::string server_id, invite;
  std::vector<std::unique_ptr<Reader>> peers;

  int Port() const { return server->Port(); }

  // A chat route of the signed-in user.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    return nlohmann::json::parse(client->Send("POST", "/api/chat" + path, body.dump()).body, nullptr, false);
  }

  ~Host() {
    for (auto& p : peers) p->Stop();
    peers.clear();
    app.reset();
    client.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Starts the host under a directory named after the benchmark; the
// server's settings are saved before the invite is made. An empty answer
// is success.
inline std::string StartHost(Host& h, const std::string& name,
                             const std::vector<std::pair<std::string, nlohmann::json>>& settings) {
  h.dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(h.dir);
  fs::create_directories(h.dir);
  h.server.emplace(testsupport::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dir = h.dir});
  if (!h.server->Unavailable().empty()) return h.server->Unavailable();
  if (!h.server->WaitReady()) return "server not ready";
  h.client.emplace(h.Port());
  h.client->SignUpAndIn("bench@example.com", "bench", "Secret-pass-1");
  h.client->Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  if (h.Post("/identity", {{"handle", "ann"}})["result"] != true) return "no identity";
  nlohmann::json made = h.Post("/servers", {{"name", "Bench"}});
  if (made["result"] != true) return "no server: " + made.dump();
  h.server_id = made["data"]["id"];
  for (const auto& [key, value] : settings) {
    const char* type = value.is_boolean() ? "bool" : value.is_number_integer() ? "int" : "string";
    h.Post("/servers/" + h.server_id + "/settings/save", {{"key", key}, {"value", value}, {"type", type}});
  }
  h.invite = h.Post("/servers/" + h.server_id + "/invites/create", nlohmann::json::object())["data"]["code"];
  h.app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(std::string(chat::kAppID)));
  if (!h.app) return "no chat app";
  return {};
}

// The bare reference: a plain endpoint of the web layer with `n` peers
// connected to "/peer" and reading; more routes may be added before Open.
struct BarePeers {
  web::App app;
  std::mutex mu;
  std::vector<std::shared_ptr<web::WsConn>> conns;
  std::vector<std::unique_ptr<Reader>> readers;

  BarePeers() {
    app.WebSocket("/peer", {.on_open = [this](web::WsConn& c) {
                    std::lock_guard lk(mu);
                    conns.push_back(c.Shared());
                  }});
  }

  // Listens, connects `n` readers and waits until the endpoint holds them
  // all; the port, or an error text.
  global::Result<int> Open(int n) {
    auto port = app.Listen("127.0.0.1:0");
    if (!port.ok()) return global::Error::New("bare listener");
    for (int i = 0; i < n; ++i) {
      auto ws = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/peer");
      if (!ws.ok()) return global::Error::New("bare peer");
      auto r = std::make_unique<Reader>();
      r->ws = std::move(*ws);
      readers.push_back(std::move(r));
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (true) {
      {
        std::lock_guard lk(mu);
        if (conns.size() == static_cast<std::size_t>(n)) break;
      }
      if (Clock::now() > until) return global::Error::New("bare peers not connected");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& r : readers) r->Start();
    return *port;
  }

  std::vector<std::shared_ptr<web::WsConn>> Connections() {
    std::lock_guard lk(mu);
    return conns;
  }

  // The readers stop and the connections end while their server still
  // stands.
  ~BarePeers() {
    for (auto& r : readers) r->Stop();
    (void)app.Shutdown(std::chrono::seconds(2));
    std::lock_guard lk(mu);
    conns.clear();
  }
};

}  // namespace chatbench
