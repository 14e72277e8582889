// The request log of a running server: switched on through the settings
// route, then sign-up, second-factor setup, a sealed setting and URLs with
// tokens go through it, and the file it wrote is read back for secrets.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string Setting(const std::string& key, const nlohmann::json& value, const std::string& type) {
  return nlohmann::json{{"key", key}, {"value", value}, {"type", type}, {"appId", "app"}, {"scope", "global"}}
      .dump();
}

TEST(RequestLogServed, TheFileHoldsTheTrafficButNoSecret) {
  testsupport::RunningServer server;
  ASSERT_TRUE(server.WaitReady());
  testsupport::RawClient admin(server.Port());
  admin.SignUpAndIn("admin@example.com", "adminuser", "Sup3r-Secret-Pass!");

  auto on = admin.Send("POST", "/api/settings",
                       "[" + Setting("requestlog.rules", {"^/"}, "strings") + "," +
                           Setting("requestlog.logRequestPayload", true, "bool") + "," +
                           Setting("requestlog.logResponsePayload", true, "bool") + "," +
                           Setting("requestlog.enabled", true, "bool") + "]");
  ASSERT_EQ(on.status, 200) << on.body;

  std::vector<std::string> secrets = {"Sup3r-Secret-Pass!", "B0b-Secret-Pass!"};

  // Sign-up: the reply carries the password recovery codes.
  testsupport::RawClient bob(server.Port());
  bob.RefreshCrumb();
  auto up = bob.Send("POST", "/signup/email",
                     R"({"email":"bob@example.com","username":"bobuser","password":"B0b-Secret-Pass!",)"
                     R"("dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"})");
  ASSERT_EQ(up.status, 200) << up.body;
  auto up_doc = nlohmann::json::parse(up.body);
  ASSERT_TRUE(up_doc["data"]["recoveryCodes"].is_array()) << up.body;
  ASSERT_FALSE(up_doc["data"]["recoveryCodes"].empty()) << up.body;
  for (const auto& code : up_doc["data"]["recoveryCodes"]) secrets.push_back(code.get<std::string>());
  auto in = bob.Send("POST", "/signin/email", R"({"email":"bob@example.com","password":"B0b-Secret-Pass!"})");
  ASSERT_EQ(in.status, 200) << in.body;
  bob.RefreshCrumb();

  // Second-factor setup: the TOTP secret, also inside the otpauth URL.
  auto setup = bob.Send("GET", "/api/2fa/setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  auto setup_doc = nlohmann::json::parse(setup.body);
  const std::string totp = setup_doc["data"]["secret"].get<std::string>();
  ASSERT_FALSE(totp.empty());
  ASSERT_NE(setup_doc["data"]["qr"].get<std::string>().find(totp), std::string::npos);
  secrets.push_back(totp);

  // A setting sealed at rest, saved in the clear.
  auto sealed = admin.Send("POST", "/api/settings",
                           "[" + Setting("letsencrypt.cloudflareApiKey", "cf-secret-4711", "string") + "]");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  secrets.push_back("cf-secret-4711");

  // Tokens inside URLs, in a body and in a header of no credential name.
  admin.Send("POST", "/api/nowhere", R"({"callback":"https://h.example/cb?token=url-secret-4711&x=1"})",
             "application/json", "X-Callback: https://h.example/?access_token=hdr-secret-4711\r\n");
  secrets.push_back("url-secret-4711");
  secrets.push_back("hdr-secret-4711");

  // The file name stays inside the data directory.
  const fs::path escaped = server.Dir().parent_path() / "x.log";
  std::error_code ec;
  fs::remove(escaped, ec);
  auto climb = admin.Send("POST", "/api/settings", "[" + Setting("requestlog.filename", "../../../x.log", "string") + "]");
  EXPECT_NE(climb.body.find(R"("result":false)"), std::string::npos) << climb.body;
  admin.Send("GET", "/api/settings");
  EXPECT_FALSE(fs::exists(escaped, ec)) << escaped;

  const std::string text = testsupport::ReadFile((server.Dir() / "appdata" / "app" / "request.log").string());
  for (const char* path : {"Path:      /signup/email\n", "Path:      /api/2fa/setup\n", "Path:      /api/settings\n",
                           "Path:      /api/nowhere\n"}) {
    EXPECT_NE(text.find(path), std::string::npos) << path << " not logged";
  }
  // Where a check fails, the few hundred bytes around the spot say why.
  auto around = [&](std::size_t at) { return text.substr(at < 300 ? 0 : at - 300, 600); };
  const std::size_t nowhere = text.find("Path:      /api/nowhere\n");
  ASSERT_NE(nowhere, std::string::npos);
  EXPECT_NE(text.find("h.example/cb?token=********&x=1", nowhere), std::string::npos) << around(nowhere);
  for (const auto& secret : secrets) {
    const std::size_t at = text.find(secret);
    EXPECT_EQ(at, std::string::npos) << secret << " reached the file:\n" << (at == std::string::npos ? "" : around(at));
  }
}

}  // namespace
