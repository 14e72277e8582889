// The settings routes and the sign-in logo on the running test edition, on SQLite
// and on the private PostgreSQL server: the serve command started in this
// process, driven over HTTP and the browser socket as the web client does.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/pg_server.hpp"
#include "support/served_edition.hpp"
#include "testedition/testedition.hpp"
#include "web/socket_client.hpp"
#include "web/ws_client.hpp"

namespace {

using testsupport::NextPush;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;

// A 1x1 PNG and a 1x1 GIF, whole files.
const std::string kPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\x0f\0\0\x01\x01\0\x05\x18\xd8N\0\0\0\0IEND\xae" "B`\x82",
    69);
const std::string kGIF("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02"
                       "D\x01\0;",
                       43);

// What Debian's `file --mime-type` says of `data`.
std::string FileMimeType(const fs::path& dir, const std::string& data) {
  const fs::path p = dir / "probe.bin";
  std::ofstream(p, std::ios::binary) << data;
  std::string out;
  if (FILE* f = ::popen(("file --brief --mime-type " + p.string()).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  fs::remove(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// `serve` on a free loopback port with its main database on the engine of
// the test; stopped with SIGTERM as an operator would.
class SettingsServerTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("settings");
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = server_->Port();
    admin_ = &SignUp("root@example.org", "rootuser", "Correct-Horse-9");  // the first account: admin
    member_ = &SignUp("bob@example.org", "bobbie", "Correct-Horse-9");
    admin_id_ = UserID("root@example.org");
    member_id_ = UserID("bob@example.org");
    ASSERT_NE(admin_id_, 0u);
    ASSERT_NE(member_id_, 0u);
  }

  // The stored value of one row of table settings, as JSON; null when the
  // row is missing.
  static json Stored(const std::string& full_key, std::uint64_t user_id) {
    auto rows = db::MainDB().Query("SELECT value FROM settings WHERE key = ? AND user_id = ?", {full_key, user_id});
    if (!rows.ok() || rows->rows.size() != 1) return nullptr;
    return json::parse(rows->rows[0][0].String(), nullptr, false);
  }

  static json Envelope(const RawResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // The value a reply's settings list shows for `key` of app "app" (rows
  // carry their full key).
  static json Listed(const json& reply, const std::string& key) {
    if (!reply["data"].is_array()) return nullptr;
    for (const auto& s : reply["data"]) {
      if (s["appId"] == "app" && s["key"] == "app." + key) return s["value"];
    }
    return nullptr;
  }

  // A multipart upload of one file to `path`, with the client's session
  // and CSRF token; `declared` overrides the Content-Length sent.
  RawResponse Upload(RawClient& who, const std::string& path, const std::string& filename, const std::string& data,
                     std::optional<std::size_t> declared = std::nullopt) {
    auto crumb = json::parse(who.Send("GET", "/crumb").body, nullptr, false);
    const std::string boundary = "----settings-test-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    web::testing::SocketConn conn(port_);
    RawResponse out;
    if (!conn.Connected()) return out;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\nX-CSRF-Token: " + crumb["data"]["crumb"].get<std::string>() +
                      "\r\nCookie: " + who.CookieHeader() + "\r\nContent-Type: multipart/form-data; boundary=" +
                      boundary + "\r\nContent-Length: " + std::to_string(declared.value_or(body.size())) + "\r\n\r\n";
    if (!declared) req += body;
    if (!conn.WriteRaw(req)) return out;
    auto res = conn.Read(std::chrono::seconds(30));
    if (!res) return out;
    out.status = static_cast<int>(res->result_int());
    out.body = res->body();
    return out;
  }

  std::unique_ptr<web::WsClient> Socket(RawClient& who) { return testsupport::BrowserSocket(port_, who); }

  fs::path BrandingDir() const { return dir_ / "appdata" / "app" / "branding"; }
  std::vector<std::string> BrandingFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(BrandingDir())) return out;
    for (const auto& e : fs::directory_iterator(BrandingDir())) out.push_back(e.path().filename().string());
    return out;
  }

  std::uint16_t port_ = 0;
  RawClient* admin_ = nullptr;
  RawClient* member_ = nullptr;
  std::uint64_t admin_id_ = 0;
  std::uint64_t member_id_ = 0;
};

TEST_P(SettingsServerTest, SaveConvertsValuesByTheirDeclaredType) {
  const std::string key = "ai.lastUsedConnectionId";
  const std::string full = "app." + key;
  struct Case {
    std::string name, body;
    json stored;        // the row afterwards
    std::string reply;  // a failure's whole reply; empty: success
  } cases[] = {
      {"fraction cut off", R"([{"key":"ai.lastUsedConnectionId","value":2.9,"type":"int","appId":"app"}])", 2, ""},
      {"negative fraction cut off toward zero",
       R"([{"key":"app.ai.lastUsedConnectionId","value":-2.9,"type":"int","appId":"app"}])", -2, ""},
      {"number as text", R"([{"key":"ai.lastUsedConnectionId","value":"abc","type":"int","appId":"app"}])", -2,
       R"({"result":false,"data":"Invalid setting value type for int setting ai.lastUsedConnectionId","code":1009})"},
      {"time is no input type", R"([{"key":"ai.lastUsedConnectionId","value":7,"type":"time","appId":"app"}])", -2,
       R"({"result":false,"data":"Invalid setting value type: setting type time is unsupported for setting ai.lastUsedConnectionId","code":1009})"},
      {"declared type differs from the setting's",
       R"([{"key":"ai.lastUsedConnectionId","value":"7","type":"string","appId":"app"}])", -2,
       R"({"result":false,"data":"Failed to set setting ai.lastUsedConnectionId","code":1000})"},
      {"bad scope", R"([{"key":"ai.lastUsedConnectionId","value":7,"type":"int","appId":"app","scope":"all"}])", -2,
       R"({"result":false,"data":"Validation failed","code":1009})"},
      {"not a list", R"({"key":"ai.lastUsedConnectionId","value":7,"type":"int","appId":"app"})", -2,
       R"({"result":false,"data":"Failed to parse request data","code":1009})"},
      {"a rule refuses", R"([{"key":"ai.autoPurge.ttl","value":0,"type":"int","appId":"app"}])", -2,
       R"({"result":false,"data":"invalid setting value for \"app.ai.autoPurge.ttl\": The minimum age must be at least 1 day.","code":1009})"},
      // An app ID nothing declared settings for: refused, and no store is made for it.
      {"unknown app", R"([{"key":"ai.lastUsedConnectionId","value":7,"type":"int","appId":"made_up_app"}])", -2,
       R"({"result":false,"data":"Failed to set setting ai.lastUsedConnectionId","code":1000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = member_->Send("POST", "/api/settings", c.body);
    ASSERT_EQ(res.status, 200);
    if (c.reply.empty()) {
      auto reply = json::parse(res.body, nullptr, false);
      EXPECT_EQ(reply["result"], true) << res.body;
      EXPECT_EQ(Listed(reply, key), c.stored);
    } else {
      EXPECT_EQ(res.body, c.reply);
    }
    EXPECT_EQ(Stored(full, member_id_), c.stored);
  }
  EXPECT_EQ(conf::Find("made_up_app"), nullptr);
  // Strings: every element must be text; the batch stops at the failing
  // entry and keeps what came before it.
  auto res = member_->Send(
      "POST", "/api/settings",
      R"([{"key":"ai.lastUsedConnectionId","value":11,"type":"int","appId":"app"},)"
      R"({"key":"ai.allowedUrls","value":["https://a.example/*",3],"type":"strings","appId":"app"}])");
  EXPECT_EQ(res.body,
            R"({"result":false,"data":"Invalid setting value type: non-string entry in strings setting ai.allowedUrls","code":1009})");
  EXPECT_EQ(Stored(full, member_id_), 11);
  EXPECT_EQ(Stored("app.ai.allowedUrls", member_id_), json::array());
}

TEST_P(SettingsServerTest, GlobalAndAdminOnlyWritesNeedAnAllowAllRole) {
  const json before = Stored("app.registration.enabled", 0);
  ASSERT_EQ(before, true);
  auto refused = member_->Send("POST", "/api/settings",
                              R"([{"key":"registration.enabled","value":false,"type":"bool","appId":"app"}])");
  EXPECT_EQ(refused.body, R"({"result":false,"data":"Admin role required to modify global settings.","code":1009})");
  refused = member_->Send(
      "POST", "/api/settings",
      R"([{"key":"registration.enabled","value":false,"type":"bool","appId":"app","scope":"global"}])");
  EXPECT_EQ(refused.body, R"({"result":false,"data":"Admin role required to modify global settings.","code":1009})");
  EXPECT_EQ(Stored("app.registration.enabled", 0), before);

  // A member sees only per-user settings and those shown to users; the
  // administrator sees the global ones too.
  const json mine = Envelope(member_->Send("GET", "/api/settings/app"));
  ASSERT_EQ(mine["result"], true);
  EXPECT_TRUE(Listed(mine, "registration.enabled").is_null());
  for (const auto& s : mine["data"]) {
    EXPECT_TRUE(s["isUserSpecific"] == true || s["includeInUserSettings"] == true) << s.dump();
  }
  const json all = Envelope(admin_->Send("GET", "/api/settings"));
  EXPECT_EQ(Listed(all, "registration.enabled"), true);
  EXPECT_GT(all["data"].size(), mine["data"].size());

  // The administrator's write goes through and is listed.
  const json saved = Envelope(admin_->Send(
      "POST", "/api/settings/app",
      R"([{"key":"registration.enabled","value":false,"type":"bool","appId":"app","scope":"global"}])"));
  EXPECT_EQ(saved["result"], true);
  EXPECT_EQ(Listed(saved, "registration.enabled"), false);
  EXPECT_EQ(Stored("app.registration.enabled", 0), false);
}

// Values that name a port or an app are refused when nothing could use
// them, with the setting named, and the stored value stays.
TEST_P(SettingsServerTest, PortsAndAppListsTakeOnlyWhatExists) {
  struct Case {
    const char* name;
    std::string entry;  // one entry of the save request
    std::string refusal;  // a part of the refusal; empty: saved
  } cases[] = {
      {"port 0", R"({"key":"chat.calls.stunPort","value":0,"type":"int","appId":"brimel_chat","scope":"global"})",
       "STUN Port must be a port from 1 to 65535."},
      {"port past 65535",
       R"({"key":"chat.calls.sfuPort","value":70000,"type":"int","appId":"brimel_chat","scope":"global"})",
       "SFU Port must be a port from 1 to 65535."},
      {"a port", R"({"key":"chat.calls.stunPort","value":3479,"type":"int","appId":"brimel_chat","scope":"global"})",
       ""},
      {"an unknown app",
       R"({"key":"registration.defaultApps","value":["brimel_chat","no_such_app"],"type":"strings","appId":"app","scope":"global"})",
       "invalid setting value for \"app.registration.defaultApps\": \"no_such_app\" is not an app of this server"},
      {"known apps",
       R"({"key":"registration.defaultApps","value":["brimel_chat"],"type":"strings","appId":"app","scope":"global"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = Envelope(admin_->Send("POST", "/api/settings", "[" + c.entry + "]"));
    if (c.refusal.empty()) {
      EXPECT_EQ(reply["result"], true) << reply.dump();
    } else {
      EXPECT_EQ(reply["result"], false) << reply.dump();
      EXPECT_NE(reply["data"].get<std::string>().find(c.refusal), std::string::npos) << reply.dump();
    }
  }
  EXPECT_EQ(Stored("app.registration.defaultApps", 0), json::array({"brimel_chat"}));
}

TEST_P(SettingsServerTest, AMemberSavingOwnSettingsIsPushedTheChangedKeys) {
  auto sock = Socket(*member_);
  ASSERT_TRUE(sock);
  const json saved = Envelope(member_->Send(
      "POST", "/api/settings",
      R"([{"key":"app.ai.lastUsedConnectionId","value":4,"type":"int","appId":"app","scope":"user"},)"
      R"({"key":"ai.allowedUrls","value":["https://a.example/*"],"type":"strings","appId":"app"}])"));
  EXPECT_EQ(saved["result"], true) << saved.dump();
  EXPECT_EQ(NextPush(*sock, "setting-changed"),
            R"([{"appId":"app","type":"int","key":"ai.lastUsedConnectionId"},)"
            R"({"appId":"app","type":"strings","key":"ai.allowedUrls"}])");
  EXPECT_EQ(Stored("app.ai.lastUsedConnectionId", member_id_), 4);
  EXPECT_EQ(Stored("app.ai.lastUsedConnectionId", admin_id_), 0);
  EXPECT_EQ(Stored("app.ai.allowedUrls", member_id_), json::array({"https://a.example/*"}));
}

TEST_P(SettingsServerTest, TheLogoIsOneSniffedFileNamedByTheSetting) {
  ASSERT_EQ(FileMimeType(dir_, kPNG), "image/png");
  ASSERT_EQ(FileMimeType(dir_, kGIF), "image/gif");
  const std::string logo = "app.appearance.branding.logo";

  // Members may neither upload nor remove.
  EXPECT_EQ(Upload(*member_, "/api/settings/branding/logo", "logo.png", kPNG).body,
            R"({"result":false,"data":"Admin role required to modify the sign-in logo.","code":1030})");
  EXPECT_EQ(member_->Send("POST", "/api/settings/branding/logo/remove").body,
            R"({"result":false,"data":"Admin role required to modify the sign-in logo.","code":1030})");
  EXPECT_EQ(Stored(logo, 0), "");

  // A PNG is taken under a UUID name with its extension.
  json up = Envelope(Upload(*admin_, "/api/settings/branding/logo", "../My Logo.png", kPNG));
  ASSERT_EQ(up["result"], true) << up.dump();
  const std::string first = Stored(logo, 0).get<std::string>();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << first;
  EXPECT_EQ(Listed(up, "appearance.branding.logo"), first);
  EXPECT_EQ(BrandingFiles(), std::vector<std::string>{first});

  // A second upload replaces the first file; an extension that is not
  // letters and digits is dropped.
  up = Envelope(Upload(*admin_, "/api/settings/branding/logo", "logo.p%g", kPNG));
  ASSERT_EQ(up["result"], true) << up.dump();
  const std::string second = Stored(logo, 0).get<std::string>();
  EXPECT_EQ(second.size(), 36u) << second;
  EXPECT_EQ(BrandingFiles(), std::vector<std::string>{second});

  // A GIF is refused once only PNG is allowed, whatever its name says.
  ASSERT_EQ(Envelope(admin_->Send("POST", "/api/settings",
                                 R"([{"key":"avatar.allowedFileTypes","value":["image/png"],"type":"strings","appId":"app"}])"))["result"],
            true);
  EXPECT_EQ(Upload(*admin_, "/api/settings/branding/logo", "logo.png", kGIF).body,
            R"({"result":false,"data":"File type not allowed.","code":1009})");
  EXPECT_EQ(Stored(logo, 0), second);
  EXPECT_EQ(BrandingFiles(), std::vector<std::string>{second});

  // Over avatar.maxSizeKB (1024 by default) by its declared length: 413
  // before any of the body is read.
  EXPECT_EQ(Upload(*admin_, "/api/settings/branding/logo", "big.png", kPNG, 1024 * 1024 + 1).status, 413);
  EXPECT_EQ(Stored(logo, 0), second);

  // Removal empties the setting and deletes the file.
  const json removed = Envelope(admin_->Send("POST", "/api/settings/branding/logo/remove"));
  EXPECT_EQ(removed["result"], true);
  EXPECT_EQ(Listed(removed, "appearance.branding.logo"), "");
  EXPECT_EQ(Stored(logo, 0), "");
  EXPECT_TRUE(BrandingFiles().empty());
}

TEST_P(SettingsServerTest, AnAppsSettingsShowOnlyWhileTheAppIsOnForTheUser) {
  apps::Registry* registry = apps::Get();
  ASSERT_NE(registry, nullptr);
  ASSERT_NE(registry->Find("brimel_notes"), nullptr);
  (void)registry->Disable("brimel_notes", member_id_);  // no row yet is fine
  const json off = Envelope(member_->Send("GET", "/api/settings/brimel_notes"));
  EXPECT_EQ(off, json::parse(R"({"result":true,"data":[],"code":0})"));

  ASSERT_FALSE(registry->Enable("brimel_notes", member_id_));
  const json on = Envelope(member_->Send("GET", "/api/settings/brimel_notes"));
  ASSERT_EQ(on["data"].size(), 1u) << on.dump();
  EXPECT_EQ(on["data"][0]["key"], "brimel_notes.component.keepAlive");
  EXPECT_EQ(on["data"][0]["value"], false);

  // The key may carry its app's prefix; it is stored without a second one.
  const json saved = Envelope(member_->Send(
      "POST", "/api/settings/brimel_notes",
      R"([{"key":"brimel_notes.component.keepAlive","value":true,"type":"bool","appId":"brimel_notes"}])"));
  ASSERT_EQ(saved["data"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["data"][0]["value"], true);
  EXPECT_EQ(Stored("brimel_notes.component.keepAlive", member_id_), true);
  EXPECT_EQ(Stored("brimel_notes.component.keepAlive", admin_id_), false);
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsServerTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
