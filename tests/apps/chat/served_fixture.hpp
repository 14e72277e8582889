#pragma once
// The test edition served on SQLite or PostgreSQL with the chat app switched
// on for its administrator "ann", signed in, and the app's store as the app
// opened it; calls of the external API, signed with a key, the member key a
// joiner of another instance gets, and the multipart body of the upload
// routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apps/chat/identity_crypto.hpp"
#include "db/store.hpp"
#include "externalapi/types.hpp"
#include "global/sign.hpp"
#include "support/served_edition.hpp"
#include "web/routes.hpp"

namespace chattest {

class ChatServerTest : public testsupport::ServedEditionTest {
 protected:
  /// `name` names each test's directory and PostgreSQL database; `routes`
  /// mounts extra routes on the program's API group.
  explicit ChatServerTest(std::string name, std::function<void(web::RouteGroup&)> routes = {})
      : name_(std::move(name)), routes_(std::move(routes)) {}

  void SetUp() override {
    if (routes_) register_routes_ = [routes = routes_](web::App&, web::RouteGroup& api) { routes(api); };
    StartEdition(name_);
    if (IsSkipped() || HasFatalFailure()) return;
    pg_dsn_ = PgDSN();
    client_ = &SignUp("ann@example.com", "annsmith");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*client_, "brimel_chat"));
    uid_ = UserID("ann@example.com");
    ASSERT_NE(uid_, 0u);
  }

  void TearDown() override {
    if (store_) store_.Close();
    ServedEditionTest::TearDown();
  }

  // A call of the app's session API as "ann"; its JSON answer.
  nlohmann::json Send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = client_->Send(method, path, body);
    nlohmann::json out = nlohmann::json::parse(r.body, nullptr, false);
    if (out.is_discarded()) ADD_FAILURE() << method << " " << path << " answered " << r.status << ": " << r.body;
    return out;
  }
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    return Send("POST", "/api/chat" + path, body.dump());
  }
  nlohmann::json Get(const std::string& path) { return Send("GET", "/api/chat" + path); }

  // The app's store as the app opened it: the schema "chat" or chat.db.
  db::DB Store() {
    if (store_) return store_;
    db::OpenOptions o;
    if (GetParam() == db::Dialect::kPostgres) {
      o = {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pg_dsn_, "chat")};
    } else {
      o = {.dialect = db::Dialect::kSQLite, .dsn = (ChatDir() / "chat.db").string()};
    }
    auto h = db::Open(o);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (h.ok()) store_ = *h;
    return store_;
  }

  // A refusal: no result, the code, no data.
  static void ExpectRefused(const nlohmann::json& r, int code) {
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], code) << r.dump();
    EXPECT_TRUE(r["data"].is_null()) << r.dump();
  }

  std::filesystem::path ChatDir() const { return server_->Dir() / "appdata" / "brimel_chat"; }

  testsupport::RawClient* client_ = nullptr;
  std::string pg_dsn_;
  std::uint64_t uid_ = 0;
  db::DB store_;

 private:
  std::string name_;
  std::function<void(web::RouteGroup&)> routes_;
};

// A signed call of the external API with `key` (the path without its query
// and the body are signed), or an unsigned one without a key.
inline nlohmann::json ExtSend(int port, const std::string& method, const std::string& path, const std::string& body,
                              const externalapi::APIKey* key = nullptr) {
  std::string headers;
  if (key) {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    headers = "X-API-Key: " + key->Key + "\r\nX-Timestamp: " + ts +
              "\r\nX-Signature: " + global::SignHMAC(key->Secret, ts, method, path.substr(0, path.find('?')), body) +
              "\r\n";
  }
  auto r = testsupport::RawClient(port).Send(method, path, body, "application/json", headers);
  return nlohmann::json::parse(r.body, nullptr, false);
}

// A joiner's fresh keys and the redeem body a peer instance sends for them.
struct Joiner {
  chat::GeneratedIdentity keys;
  std::string ed, x;
  static Joiner Make() {
    auto g = chat::GenerateIdentityKeys();
    EXPECT_TRUE(g.ok());
    Joiner j{std::move(*g), "", ""};
    j.ed = chat::Ed25519PubkeyText(j.keys.keys.ed25519_public);
    j.x = chat::X25519PubkeyText(j.keys.keys.x25519_public);
    return j;
  }
  nlohmann::json Body(const std::string& handle = "bob") const {
    return {{"identityPubkey", ed}, {"x25519Pubkey", x}, {"handle", handle}, {"client", "terminal-peer"},
            {"dmsEnabled", true},   {"friendReqEnabled", false}};
  }
};

// Redeems `code` for `j` as its instance would and returns the member key.
inline externalapi::APIKey RedeemedKey(int port, const std::string& code, const Joiner& j) {
  nlohmann::json joined = ExtSend(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", j.Body().dump());
  EXPECT_EQ(joined["result"], true) << joined.dump();
  externalapi::APIKey key;
  key.Key = joined["data"].value("apiKey", "");
  key.Secret = joined["data"].value("apiSecret", "");
  return key;
}

// A multipart body of text fields and one "file" part.
inline std::string MediaForm(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::string& file_name, const std::string& data) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  out += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  return out;
}

}  // namespace chattest
