// The request log of a running server: switched on through the settings
// route, then sign-up, second-factor setup, a sealed setting and URLs with
// tokens go through it, and the file it wrote is read back for secrets.

#include <gtest/gtest.h>

#include <algorithm>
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

// Payload logging on and uploads going through: the file keeps a few KiB
// of each text body, never file parts or binary bytes, and rotates at its
// size setting, keeping three older files.
TEST(RequestLogServed, TheFileStaysBoundedWithPayloadsOn) {
  testsupport::RunningServer server;
  ASSERT_TRUE(server.WaitReady());
  testsupport::RawClient admin(server.Port());
  admin.SignUpAndIn("admin@example.com", "adminuser", "Sup3r-Secret-Pass!");
  auto on = admin.Send("POST", "/api/settings",
                       "[" + Setting("requestlog.rules", {"^/api/nowhere"}, "strings") + "," +
                           Setting("requestlog.logRequestPayload", true, "bool") + "," +
                           Setting("requestlog.enabled", true, "bool") + "]");
  ASSERT_EQ(on.status, 200) << on.body;
  ASSERT_NE(on.body.find(R"("result":true)"), std::string::npos) << on.body;
  const fs::path dir = server.Dir() / "appdata" / "app";
  auto count = [](const std::string& text, char ch) { return std::count(text.begin(), text.end(), ch); };

  // A large text body: its first 4 KiB, and a note that it was cut.
  const std::string big = R"({"blob":")" + std::string(200 * 1024, 'Q') + R"("})";
  admin.Send("POST", "/api/nowhere/json", big);
  // A file upload and a binary body: their size only.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nFILEPART-CONTENT-4711\r\n--XyZ--\r\n";
  admin.Send("POST", "/api/nowhere/upload", multipart, "multipart/form-data; boundary=XyZ");
  const std::string binary = std::string("BINARY-CONTENT-4711") + std::string(1, '\0') + "\x89PNG";
  admin.Send("POST", "/api/nowhere/bin", binary, "application/octet-stream");

  std::string text = testsupport::ReadFile((dir / "request.log").string());
  ASSERT_NE(text.find("Path:      /api/nowhere/json\n"), std::string::npos) << text.substr(0, 2000);
  EXPECT_LE(count(text, 'Q'), 4096);
  EXPECT_GE(count(text, 'Q'), 4000) << "the head of the body is kept";
  EXPECT_NE(text.find("[cut: 4096 of " + std::to_string(big.size()) + " bytes logged]"), std::string::npos);
  EXPECT_EQ(text.find("FILEPART-CONTENT-4711"), std::string::npos);
  EXPECT_NE(text.find("[not logged: multipart body, " + std::to_string(multipart.size()) + " bytes]"),
            std::string::npos);
  EXPECT_EQ(text.find("BINARY-CONTENT-4711"), std::string::npos);
  EXPECT_NE(text.find("[not logged: binary body, " + std::to_string(binary.size()) + " bytes]"), std::string::npos);

  // Far more than four files' worth of entries.
  auto size = admin.Send("POST", "/api/settings", "[" + Setting("requestlog.maxFileSizeKB", 64, "int") + "]");
  ASSERT_NE(size.body.find(R"("result":true)"), std::string::npos) << size.body;
  const std::string body = R"({"n":")" + std::string(3000, 'n') + R"("})";
  for (int i = 0; i < 120; ++i) admin.Send("POST", "/api/nowhere/" + std::to_string(i), body);
  std::uintmax_t total = 0;
  for (const char* name : {"request.log", "request.log.1", "request.log.2", "request.log.3"}) {
    std::error_code ec;
    const auto size = fs::file_size(dir / name, ec);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
    EXPECT_LE(size, 64u * 1024) << name;
    total += size;
  }
  EXPECT_LE(total, 4u * 64 * 1024);
  EXPECT_FALSE(fs::exists(dir / "request.log.4"));
  // The newest entries are in the current file, the ones before in ".1".
  EXPECT_NE(testsupport::ReadFile((dir / "request.log").string()).find("Path:      /api/nowhere/119\n"),
            std::string::npos);
  EXPECT_EQ(testsupport::ReadFile((dir / "request.log.1").string()).find("Path:      /api/nowhere/119\n"),
            std::string::npos);
}

}  // namespace
