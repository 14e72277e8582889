// The ChatServed suite's fixture with its upload probes, the helpers its
// files share, and its instances on SQLite and PostgreSQL.

#include "served_suite.hpp"

#include <utility>

#include "apps/chat/emojis/limits.hpp"
#include "apps/chat/media/uploads.hpp"
#include "crypto/hex.hpp"
#include "global/sign.hpp"
#include "web/routes.hpp"

namespace chattest {
namespace {

// Routes that answer the length of the body they were let through, behind
// the upload guards and caps the upload routes use.
void AnswerLength(web::Ctx& c) { c.SendString(std::to_string(c.Body().size())); }
void MountUploadProbes(web::RouteGroup& api) {
  static constexpr web::Guard kEmoji[] = {chat::EmojiSizeGuard};
  static constexpr web::Guard kOneShot[] = {chat::OneShotSizeGuard};
  static constexpr web::Route<> kProbes[] = {
      {"POST", "/upload-probe/emoji", &AnswerLength, {.max_body = 4 * 1024 * 1024}, kEmoji},
      {"POST", "/upload-probe/one-shot", &AnswerLength, {.max_body = 4 * 1024 * 1024}, kOneShot},
      {"POST", "/upload-probe/chunk", &AnswerLength, chat::kMediaChunkRoute},
      {"POST", "/upload-probe/import", &AnswerLength, chat::kEmojiImportRoute},
  };
  ASSERT_FALSE(web::Mount(api, kProbes));
}

}  // namespace

ChatServed::ChatServed() : ChatServerTest("chat", [](web::RouteGroup& api) { MountUploadProbes(api); }) {}

std::string EngineName(const ::testing::TestParamInfo<db::Dialect>& info) {
  return std::string(db::DialectName(info.param));
}

std::string Png() {
  return crypto::HexDecode(
             "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002"
             "000154a24f5d0000000049454e44ae426082")
      .value();
}

std::string Form(const std::string& filename, std::string data, std::size_t total) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                           "\"\r\nContent-Type: image/png\r\n\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  const std::size_t bare = head.size() + data.size() + tail.size();
  if (total > bare) data.append(total - bare, '\0');
  return head + data + tail;
}

global::Result<std::unique_ptr<web::WsClient>> RelaySocket(int port, const externalapi::APIKey& key) {
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string path = "/extapi/chat/v1/relay";
  web::WsClientOptions o;
  o.headers = {{"X-API-Key", key.Key}, {"X-Timestamp", ts},
               {"X-Signature", global::SignHMAC(key.Secret, ts, "GET", path, "")}};
  o.connect_timeout = std::chrono::seconds(5);
  return web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + path, std::move(o));
}

json NextFrame(web::WsClient& ws, const std::string& type, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m.ok()) return nullptr;
    json f = json::parse(m->data, nullptr, false);
    if (type.empty() || f.value("type", "") == type) return f;
  }
  return nullptr;
}

OnlineMember GoOnline(int port, const std::vector<std::string>& codes, const std::vector<std::string>& servers,
                      bool with_x25519) {
  OnlineMember m{Joiner::Make(), {}, nullptr};
  for (const std::string& code : codes) m.keys.push_back(RedeemedKey(port, code, m.j));
  auto ws = RelaySocket(port, m.keys[0]);
  EXPECT_TRUE(ws.ok()) << ws.error().Text();
  if (!ws.ok()) return m;
  m.ws = std::move(*ws);
  json reg{{"type", "register"}, {"pubkey", m.j.ed}, {"servers", servers}};
  if (with_x25519) reg["x25519Pubkey"] = m.j.x;
  EXPECT_TRUE(m.ws->Send(reg.dump()));
  EXPECT_EQ(NextFrame(*m.ws, "registered")["servers"], json(servers));
  return m;
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         EngineName);

INSTANTIATE_TEST_SUITE_P(Engines, ChatServedOnAFakeClock,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), EngineName);

}  // namespace chattest
