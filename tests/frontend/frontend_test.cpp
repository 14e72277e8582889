#include "frontend/frontend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "frontend/keys.hpp"
#include "global/logging.hpp"
#include "settings/keys.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command, const std::string& input_file = "", bool with_stderr = true) {
  std::string cmd = command + (input_file.empty() ? "" : " < " + input_file) + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class FrontendServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::RunningServer();
    ASSERT_TRUE(server_->WaitReady());
    // The first account is the administrator's.
    admin_ = new testsupport::RawClient(server_->Port());
    admin_->SignUpAndIn("admin@example.com", "adminuser", "Sup3r-Secret-Pass!");
  }
  static void TearDownTestSuite() {
    delete admin_;
    admin_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  std::uint16_t Port() const { return server_->Port(); }
  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }
  // A GET without cookies; `extra_headers` are whole lines, each ending in
  // CRLF.
  testsupport::RawResponse Get(const std::string& target, const std::string& extra_headers = "") {
    return testsupport::RawClient(Port()).Send("GET", target, "", "", extra_headers);
  }

  static testsupport::RunningServer* server_;
  static testsupport::RawClient* admin_;
};
testsupport::RunningServer* FrontendServer::server_ = nullptr;
testsupport::RawClient* FrontendServer::admin_ = nullptr;

TEST_F(FrontendServer, UnknownPagesGetTheIndexOtherMissesStayBare) {
  auto page = Get("/views/x/y");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(page.headers["cross-origin-opener-policy"], "same-origin");
  EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;
  // The visitor gets the edition's default theme; the CSP passes unescaped.
  EXPECT_NE(page.body.find("data-theme=\"" + edition::Current().DefaultTheme + "\""), std::string::npos);
  const std::string csp = conf::Instance(conf::kCoreAppID).GetString(0, frontend::kCSP.name);
  ASSERT_NE(csp.find('\''), std::string::npos);  // quotes that escaping would change
  EXPECT_NE(page.body.find("content=\"" + csp + "\""), std::string::npos) << page.body;

  struct Case {
    std::string target, headers;
    int status;
  };
  const std::vector<Case> bare = {
      {"/views/x/y", "Content-Type: application/json; charset=utf-8\r\n", 404},
      {"/assets/missing.js", "", 404},
      {"/public/missing", "", 404},
      {"/uploads/none.png", "", 404},
      {"/extapi/nope", "", 404},
      {"/pubrest/nope", "", 404},
  };
  for (const auto& tc : bare) {
    auto res = Get(tc.target, tc.headers);
    EXPECT_EQ(res.status, tc.status) << tc.target;
    EXPECT_EQ(res.body, "") << tc.target;
  }
  // The sign-in guard answers an anonymous API path, never the index page.
  auto guarded = Get("/api/nope");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.body.find("<html"), std::string::npos);
  // A signed-in caller's unknown API path: 404, empty.
  testsupport::RawClient client(Port());
  client.SignUpAndIn("front@example.com", "frontuser", "Sup3r-Secret-Pass!");
  auto api = client.Send("GET", "/api/nope");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "");
}

TEST_F(FrontendServer, SignedInUsersGetTheirOwnThemeEscaped) {
  testsupport::RawClient client(Port());
  client.SignUpAndIn("theme@example.com", "themeuser", "Sup3r-Secret-Pass!");
  // Themes are free text: the page must not let one break out.
  const std::uint64_t user_id = UserID("theme@example.com");
  ASSERT_NE(user_id, 0u);
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(user_id, "appearance.theme.active", "x\"><script>1</script>"));
  auto page = client.Send("GET", "/views/settings");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-theme=\"x&#34;&gt;&lt;script&gt;1&lt;/script&gt;\""), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<script>1</script>"), std::string::npos);
}

TEST_F(FrontendServer, AssetsFromTheProgramWithValidatorsAndRanges) {
  auto full = Get("/assets/sw.js", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.headers["service-worker-allowed"], "/");
  EXPECT_EQ(full.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(full.headers["content-type"].rfind("text/javascript", 0) == 0 ||
                full.headers["content-type"].rfind("application/javascript", 0) == 0,
            true)
      << full.headers["content-type"];
  std::ifstream disk(fs::path(TERMINAL_CLIENT_DIR) / "sw.js", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(disk)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  const std::string etag = full.headers["etag"];
  ASSERT_FALSE(etag.empty());

  auto part = Get("/assets/sw.js", "Range: bytes=3-9\r\nAccept-Encoding: gzip\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, expected.substr(3, 7));
  EXPECT_EQ(part.headers["content-range"], "bytes 3-9/" + std::to_string(expected.size()));
  EXPECT_EQ(part.headers.count("content-encoding"), 0u);

  auto same = Get("/assets/app.css", "");
  EXPECT_EQ(same.status, 200);
  auto again = Get("/assets/app.css", "If-None-Match: " + same.headers["etag"] + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Get("/assets/sw.js", "Range: bytes=99999-\r\n").status, 416);
}

TEST_F(FrontendServer, AssetLinksDownloadAndBrandingScript) {
  auto links = Get("/.well-known/assetlinks.json");
  EXPECT_EQ(links.status, 200);
  EXPECT_EQ(links.headers["content-type"], "application/json");
  EXPECT_EQ(links.headers["cache-control"], "public, max-age=3600");
  EXPECT_EQ(links.body, frontend::AssetLinks(edition::Current().Branding.AndroidApps));

  auto dl = Get("/downloads/mobile-app");
  EXPECT_EQ(dl.status, 307);
  EXPECT_EQ(dl.headers["location"], edition::Current().Branding.MobileDownloadURL);

  // The installed app carries the product name the pages and the
  // authenticator issuer use, and the edition's colour.
  auto manifest = Get("/public/manifest.webmanifest");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.headers["content-type"], "application/manifest+json");
  auto m = nlohmann::json::parse(manifest.body, nullptr, false);
  ASSERT_TRUE(m.is_object()) << manifest.body;
  const edition::Branding brand = edition::Current().Branding;
  EXPECT_EQ(m["name"], brand.ProductName);
  EXPECT_EQ(m["short_name"], brand.LogoText.empty() ? brand.ProductName : brand.LogoText);
  EXPECT_EQ(m["theme_color"], brand.ThemeColor);
  EXPECT_EQ(m["start_url"], "/");
  EXPECT_EQ(m["display"], "standalone");
  ASSERT_TRUE(m["icons"].is_array());
  EXPECT_EQ(m["icons"].size(), 3u);

  auto js = Get("/public/branding.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "application/javascript");
  EXPECT_EQ(js.headers["cache-control"], "no-cache");
  // node runs the script as a page would and prints what it set.
  testsupport::TempDir dir;
  const std::string script = dir.Write("probe.js",
                                       "var window={};var document={title:'Brimel Terminal'};\n" + js.body +
                                           "\nconsole.log(JSON.stringify({b:window.__BRANDING,t:document.title}));\n");
  auto out = nlohmann::json::parse(Shell("node " + script), nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << Shell("node " + script);
  const auto b = edition::Current().Branding;
  EXPECT_EQ(out["b"]["productName"], b.ProductName);
  EXPECT_EQ(out["b"]["logoUrl"], b.LogoURL);
  EXPECT_EQ(out["b"]["fdroidRepoFingerprint"], b.FdroidRepoFingerprint);
  EXPECT_EQ(out["t"], b.ProductName.empty() ? "Brimel Terminal" : b.ProductName + " Terminal");

  // Once a logo is stored, the script points at it without a restart.
  const fs::path branding = server_->Dir() / "appdata/app/branding";
  fs::create_directories(branding);
  std::ofstream(branding / "logo-1.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, settings::kBrandingLogo.name, "logo-1.png"));
  EXPECT_NE(Get("/public/branding.js").body.find("logoUrl:\"/public/logo.svg\""), std::string::npos);
  auto logo = Get("/public/logo.svg");
  EXPECT_EQ(logo.headers["content-type"], "image/png");
  EXPECT_EQ(logo.body.substr(0, 4), "\x89PNG");
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, settings::kBrandingLogo.name, ""));
}

// A real browser loads the page and the branding script: the title it
// shows carries the edition's product name.
TEST_F(FrontendServer, ChromiumShowsTheBrandedTitle) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  testsupport::TempDir profile;
  const std::string dom = Shell("/usr/bin/chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                                profile.Path() + " --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" +
                                std::to_string(Port()) + "/views/home",
                                "", /*with_stderr=*/false);
  // The client names its page in the title ("Sign in · <product>").
  const auto open = dom.find("<title>"), close = dom.find("</title>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << dom.substr(0, 2000);
  const std::string title = dom.substr(open + 7, close - open - 7);
  EXPECT_NE(title.find(edition::Current().Branding.ProductName), std::string::npos) << title;
  EXPECT_EQ(title.find("Brimel"), std::string::npos) << title;
}

TEST_F(FrontendServer, LogoOverrideFallsBackToTheEditionsSVG) {
  const fs::path branding = server_->Dir() / "appdata/app/branding";
  fs::create_directories(branding);
  std::ofstream(branding / "empty.png").close();
  std::ofstream(server_->Dir() / "secret.png", std::ios::binary) << "\x89PNG\r\n\x1a\nsecret";
  fs::remove(branding / "link.png");
  fs::create_symlink(server_->Dir() / "secret.png", branding / "link.png");
  struct Case {
    std::string setting, warning;
  };
  const std::vector<Case> cases = {
      {"../secret.png", ""},  // a directory part: no override at all
      {"sub/x.png", ""},
      {"missing.png", ""},  // missing: silently the edition's
      {"empty.png", "Branding logo override empty.png is not a recognizable image"},
      {"link.png", "Failed to load branding logo override link.png"},  // never through a link
  };
  auto& core = conf::Instance(conf::kCoreAppID);
  for (const auto& tc : cases) {
    ASSERT_FALSE(core.SetString(0, settings::kBrandingLogo.name, tc.setting));
    logging::Capture cap;
    auto logo = Get("/public/logo.svg");
    EXPECT_EQ(logo.status, 200) << tc.setting;
    EXPECT_EQ(logo.headers["content-type"], "image/svg+xml") << tc.setting;
    EXPECT_EQ(logo.body, edition::LogoSVG()) << tc.setting;
    if (!tc.warning.empty()) EXPECT_TRUE(cap.Contains(logging::Level::kWarn, tc.warning)) << cap.Text();
  }
  EXPECT_EQ(frontend::BrandingLogoOverrideName(), "link.png");
  ASSERT_FALSE(core.SetString(0, settings::kBrandingLogo.name, "../secret.png"));
  EXPECT_EQ(frontend::BrandingLogoOverrideName(), "");
  ASSERT_FALSE(core.SetString(0, settings::kBrandingLogo.name, ""));
}

TEST_F(FrontendServer, PublicTheme) {
  testsupport::RawClient client(Port());
  client.RefreshCrumb();
  auto unknown = client.Send("POST", "/pubrest/public-theme", R"({"appId":"nope"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"result":false,"data":"unknown appId","code":1000})");
  auto help = client.Send("POST", "/pubrest/public-theme", R"({"appId":"sysapp_help"})");
  ASSERT_EQ(help.status, 200);
  auto doc = nlohmann::json::parse(help.body);
  const auto ed = edition::Current();
  EXPECT_EQ(doc["data"]["themeId"], ed.DefaultTheme);
  EXPECT_EQ(doc["data"]["defaultId"], ed.DefaultTheme);
  EXPECT_EQ(doc["data"]["productName"], ed.Branding.ProductName);
  ASSERT_EQ(doc["data"]["themes"].size(), ed.Themes.size());
  if (!ed.Themes.empty()) EXPECT_EQ(doc["data"]["themes"][0]["themeId"], ed.Themes[0].ThemeID);
  EXPECT_EQ(client.Send("POST", "/pubrest/public-theme", "{").status, 400);
}

// The start route only goes wrong with several apps registered: the test
// edition registers all of them.
TEST(FrontendStartRoute, FollowsTheAppsTheUserEnablesAndDisables) {
  testsupport::RunningServer server({.program = testedition::MakeProgram()});
  ASSERT_TRUE(server.WaitReady());
  testsupport::RawClient client(server.Port());
  client.SignUpAndIn("admin@example.com", "adminuser", "Sup3r-Secret-Pass!");
  auto list = nlohmann::json::parse(client.Send("GET", "/api/apps/list").body);
  // Two apps with their own views, neither of them the welcome page, so
  // that the fall-back route cannot be mistaken for one of them.
  std::vector<std::pair<std::string, std::string>> picked;  // id, prefix
  ASSERT_GT(list["data"].size(), 2u) << "the start route only goes wrong with several apps registered";
  for (const auto& a : list["data"]) {
    const std::string prefix = a.value("apiPrefix", "");
    const bool plain = !prefix.empty() && prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") ==
                                             std::string::npos;
    if (a["id"] != "brimel_welcome" && plain && prefix != "welcome" && picked.size() < 2) {
      picked.emplace_back(a["id"], prefix);
    }
    if (a.value("enabled", false)) {
      ASSERT_EQ(client.Send("POST", "/api/apps/disable", R"({"appId":")" + a["id"].get<std::string>() + R"("})").status,
                200);
    }
  }
  ASSERT_EQ(picked.size(), 2u) << list.dump();
  const auto& [first, first_prefix] = picked[0];
  const auto& [second, second_prefix] = picked[1];
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {std::string("admin@example.com")});
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  const auto user_id = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  auto start_route = [&] { return conf::Instance(conf::kCoreAppID).Get(user_id, frontend::kStartRoute); };
  auto toggle = [&](const std::string& verb, const std::string& id) {
    auto res = client.Send("POST", "/api/apps/" + verb, R"({"appId":")" + id + R"("})");
    ASSERT_EQ(res.body, R"({"result":true,"data":null,"code":0})");
  };
  // The events that move the start route are handled before the reply.
  toggle("enable", first);
  EXPECT_EQ(start_route(), "/views/" + first_prefix) << "the first enabled app becomes the start";
  toggle("enable", second);
  EXPECT_EQ(start_route(), "/views/" + first_prefix) << "a second app leaves the start alone";
  toggle("disable", first);
  EXPECT_EQ(start_route(), "/views/" + second_prefix) << "the start moves to the app still enabled";
  toggle("disable", second);
  EXPECT_EQ(start_route(), "/views/welcome") << "no app left";
}

TEST(AssetLinks, MatchesPythonsSortedIndentedDump) {
  std::vector<edition::AndroidApp> apps = {
      {.PackageName = "com.example.app", .CertSHA256 = {"AA:BB", "CC:DD"}},
      {.PackageName = "org.example.\"quoted\"", .CertSHA256 = {}},
  };
  testsupport::TempDir dir;
  nlohmann::json in = nlohmann::json::array();
  for (const auto& a : apps) in.push_back({{"p", a.PackageName}, {"c", a.CertSHA256}});
  const std::string input = dir.Write("apps.json", in.dump());
  const std::string py = dir.Write("dump.py",
                                   "import json,sys\n"
                                   "apps=json.load(sys.stdin)\n"
                                   "out=[{'relation':['delegate_permission/common.handle_all_urls'],"
                                   "'target':{'namespace':'android_app','package_name':a['p'],"
                                   "'sha256_cert_fingerprints':a['c']}} for a in apps]\n"
                                   "sys.stdout.write(json.dumps(out,sort_keys=True,indent=2)+'\\n')\n");
  EXPECT_EQ(frontend::AssetLinks(apps), Shell("/usr/bin/python3 " + py, input));
  EXPECT_EQ(frontend::AssetLinks({}), "[]\n");
}

}  // namespace
