// Download links on the running test edition, on SQLite and PostgreSQL,
// fetched with curl as a phone would: the tool's answer, the same bytes
// under the stored name (read back by python3's email parser), two
// downloads then 410, ten parallel fetches of a one-download link with one
// 200, revoked 410, swept 404, and the user's list and revoke routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/served_agents.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/share.hpp"
#include "files/files.hpp"
#include "crypto/digest.hpp"
#include "support/run_process.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class ShareServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override {
    StartAgents("agents_share");
    if (IsSkipped() || HasFatalFailure()) return;
    app_ = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
    ASSERT_TRUE(app_);
    ws_ = server_->Dir() / "ann-ws";
    fs::create_directories(ws_ / "dist");
  }
  void TearDown() override {
    app_.reset();
    AgentsServedTest::TearDown();
  }
  // The tool's call for Ann; its text and error flag.
  std::pair<std::string, bool> Share(const json& args, bool workspace = true) {
    auto [tool, found] = app_->Tools().Get("create_download_link");
    EXPECT_TRUE(found);
    if (!found) return {"", true};
    agentcore::ToolRequest req{.SessionID = "task-1", .UserID = static_cast<std::uint64_t>(ann_), .Args = args.dump()};
    if (workspace) req.WorkspacePath = ws_.string();
    auto r = tool->Execute(context::Background(), req);
    EXPECT_TRUE(r.ok());
    return {r->Text, r->IsError};
  }
  static std::string PathOf(const std::string& text) {
    const auto at = text.find("/pubrest/agents/share/");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }
  // curl's status code for the path; the body lands in `out`.
  int Curl(const std::string& path, const fs::path& out) {
    auto r = testsupport::RunProcess({"/usr/bin/curl", "-s", "-o", out.string(), "-w", "%{http_code}",
                                      "http://127.0.0.1:" + std::to_string(server_->Port()) + path});
    return r.status == 0 ? std::stoi(r.out) : -1;
  }
  std::shared_ptr<agents::AgentsApp> app_;
  fs::path ws_;
};

TEST_P(ShareServed, LinksDownloadWithinTheirLimits) {
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(ws_ / "dist" / "app.apk", std::ios::binary) << content;

  EXPECT_EQ(Share({{"path", "dist/app.apk"}}, false),
            (std::pair<std::string, bool>{"this session has no workspace bound — nothing to share", true}));
  auto [text, is_error] = Share({{"path", "dist/app.apk"}, {"filename", "résumé.pdf"}, {"maxDownloads", 2}});
  ASSERT_FALSE(is_error) << text;
  EXPECT_NE(text.find("No public base URL is configured"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256: " + crypto::Sha256Hex(content)), std::string::npos) << text;
  const std::string path = PathOf(text);
  ASSERT_FALSE(path.empty()) << text;

  // curl -OJ saves under the server's name; python3's email parser decodes both of its parameters.
  const fs::path dl = server_->Dir() / "dl";
  fs::create_directories(dl);
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  auto got = testsupport::RunProcess({"/bin/sh", "-c", "cd '" + dl.string() + "' && /usr/bin/curl -s -OJ -D headers.txt '" + url + "' && ls"});
  ASSERT_EQ(got.status, 0) << got.out;
  // curl reads only the quoted parameter: the ASCII stand-in of the name.
  std::ifstream fetched(dl / "r_sum_.pdf", std::ios::binary);
  ASSERT_TRUE(fetched.good()) << got.out;
  EXPECT_EQ(crypto::Sha256Hex(std::string(std::istreambuf_iterator<char>(fetched), {})), crypto::Sha256Hex(content));
  auto name = testsupport::RunProcess(
      {"/usr/bin/python3", "-c",
       "import email,email.utils,sys\n"
       "raw=open(sys.argv[1],'rb').read().decode('latin-1').split('\\r\\n',1)[1]\n"
       "m=email.message_from_string(raw)\n"
       "ps=m.get_params(header='content-disposition')\n"
       "print([v for k,v in ps if k=='filename' and not isinstance(v,tuple)][0])\n"
       "print(email.utils.collapse_rfc2231_value([v for k,v in ps if isinstance(v,tuple)][0]))\n"
       "print(m.get_content_type())",
       (dl / "headers.txt").string()});
  // The quoted stand-in for clients that know no other, the UTF-8 name for the rest.
  EXPECT_EQ(name.out, "r_sum_.pdf\nrésumé.pdf\napplication/pdf");
  // The second download passes, the third is refused; any name segment serves.
  EXPECT_EQ(Curl(path.substr(0, path.rfind('/')) + "/anything.bin", dl / "second"), 200);
  EXPECT_EQ(fs::file_size(dl / "second"), content.size());
  EXPECT_EQ(Curl(path, dl / "third"), 410);
  std::ifstream third(dl / "third");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(third), {}), R"({"error":"this download link is no longer available"})");

  // Ten at once of a one-download link: one 200.
  auto [once, once_err] = Share({{"path", "dist/app.apk"}, {"maxDownloads", 1}});
  ASSERT_FALSE(once_err) << once;
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 10; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return Curl(PathOf(once), dl / ("p" + std::to_string(i))); }));
  int ok = 0, gone = 0;
  for (auto& r : runs) {
    const int code = r.get();
    ok += code == 200;
    gone += code == 410;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(gone, 9);

  // The list, a revocation (410), then the sweep (404).
  auto [last, last_err] = Share({{"path", "dist/app.apk"}, {"ttl", "1h"}});
  ASSERT_FALSE(last_err);
  auto listed = json::parse(user_->Send("GET", "/api/agents/shares").body, nullptr, false);
  ASSERT_EQ(listed["data"].size(), 3u) << listed;
  const json newest = listed["data"][0];
  EXPECT_FALSE(newest.contains("tokenHash") || newest.contains("storagePath"));
  EXPECT_TRUE(newest["revokedAt"].is_null());
  const std::string id = std::to_string(newest["id"].get<std::uint64_t>());
  EXPECT_EQ(admin_->Send("POST", "/api/agents/shares/revoke/" + id).status, 404);
  EXPECT_EQ(user_->Send("POST", "/api/agents/shares/revoke/0").status, 400);
  EXPECT_EQ(user_->Send("POST", "/api/agents/shares/revoke/x1").status, 400);
  auto revoked = json::parse(user_->Send("POST", "/api/agents/shares/revoke/" + id).body, nullptr, false);
  EXPECT_EQ(revoked["result"], true) << revoked;
  EXPECT_EQ(Curl(PathOf(last), dl / "revoked"), 410);
  ASSERT_TRUE(app_->GetStore()->DB().Exec("UPDATE agent_shared_files SET expires_at = ?",
                                          {global::Time::Now().Add(-std::chrono::minutes(1))}).ok());
  EXPECT_EQ(Curl(PathOf(last), dl / "expired"), 410);
  // The sweep the app's sweeper runs every minute, over the same rows.
  agents::ShareService sweeper(app_->GetStore()->DB(), files::AppDataDir(agents::kAppID, {"shared"}),
                               agents::ShareLimitsFromSettings);
  auto swept = sweeper.SweepExpired();
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(*swept, 3);
  EXPECT_TRUE(fs::is_empty(files::AppDataDir(agents::kAppID, {"shared"})));
  EXPECT_EQ(Curl(PathOf(last), dl / "swept"), 404);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ShareServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
