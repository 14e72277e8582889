// Starter projects on a running server: the app's template (a ZIP written
// by Python's zipfile, or a directory) rendered with the new plugin's
// manifest, "camelcase" and "yaml" (read back by Debian's python3-yaml),
// binary and excluded files left as they are, the link's one-hour lifetime
// on an injected clock, and the refusals: another template location, a
// missing or non-ZIP file, an entry that climbs out of the working
// directory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/zip.hpp"
#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "shell.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/testedition.hpp"
#include "ttl/ttl.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RawClient;

using pluginmgrtest::Shell;
using testsupport::ReadFile;

// Writes a zip at `path` with entries [(name, bytes literal)] in Python.
bool MakeZip(const testsupport::TempDir& dir, const std::string& path, const std::string& entries) {
  const std::string script = dir.Write("mkzip.py", "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nfor n,c in " +
                                                       entries + ":\n  z.writestr(n, c)\nz.close()\n");
  return testsupport::RunProcess({"/usr/bin/python3", script, path}).status == 0;
}

const std::string kLogo = "\x89PNG\r\n\x1a\n{{.PluginID}}";

class CreatePluginServed : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(testsupport::ServerOptions{.hooks = {.program = testedition::WithPluginsApp(testedition::MakeProgram())}});
    ASSERT_TRUE(server_->WaitReady()) << "server did not start";
    admin_.emplace(server_->Port());
    admin_->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    ASSERT_EQ(admin_->Send("POST", "/api/apps/enable", R"({"appId":"plugins_app"})").body,
              R"({"result":true,"data":null,"code":0})");
    // Two files named plugin.json in different places, a binary file with
    // braces, a Makefile and an editor folder at the top.
    ASSERT_TRUE(MakeZip(dir_, dir_ / "template.zip",
                        "[('tpl/main.go', 'package {{camelcase .Name}}\\n// {{.PluginID}} {{.Version}}\\n'),"
                        " ('tpl/plugin.json', '{\"pluginId\":\"{{.PluginID}}\",\"app\":\"{{.AppID}}\"}'),"
                        " ('tpl/sub/plugin.json', '{\"name\":\"{{.Name}}\"}'),"
                        " ('tpl/plugin.yaml', '{{yaml .PluginInfo}}'),"
                        " ('tpl/logo.png', b'\\x89PNG\\r\\n\\x1a\\n{{.PluginID}}'),"
                        " ('tpl/Makefile', 'build: {{.PluginID}}\\n'),"
                        " ('.vscode/settings.json', '{{.Undefined}}')]"));
  }

  void UseTemplate(const std::string& location) {
    ASSERT_FALSE(conf::Instance("plugins_app").Set(0, pluginmgr::kTemplatePath, location));
  }

  json Create(const std::string& template_path, const std::string& plugin_id = "my-plugin") {
    json body = {{"pluginId", plugin_id}, {"name", "my exchange plugin"}, {"appId", "plugins_app"},
                 {"category", "probe"},   {"version", "0.1.0"},          {"templatePath", template_path}};
    auto res = admin_->Send("POST", "/api/plugintest/plugins/create", body.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }

  json Fail(int code, const std::string& text) { return {{"result", false}, {"data", text}, {"code", code}}; }

  testsupport::TempDir dir_;
  std::optional<testsupport::RunningServer> server_;
  std::optional<RawClient> admin_;
};

TEST_F(CreatePluginServed, RendersTheTemplateAndOffersItForAnHour) {
  const std::string location = "file://" + (dir_ / "template.zip");
  UseTemplate(location);
  json created = Create(location);
  ASSERT_EQ(created["result"], true) << created;
  const std::string link = created["data"]["url"];
  ASSERT_EQ(link.rfind("/pubrest/dl/", 0), 0u);

  // Fetched without signing in.
  RawClient anonymous(server_->Port());
  auto download = anonymous.Send("GET", link);
  ASSERT_EQ(download.status, 200);
  const std::string zip = dir_.Write("got.zip", download.body);
  auto entry = [&](const std::string& name) {
    auto r = archive::ReadFileFromZip(zip, name);
    EXPECT_TRUE(r.ok()) << name;
    if (!r.ok()) return std::string();
    auto all = (*r)->ReadAll();
    return all.ok() ? *all : std::string();
  };
  EXPECT_EQ(entry("tpl/main.go"), "package MyExchangePlugin\n// my-plugin 0.1.0\n");
  EXPECT_EQ(entry("tpl/plugin.json"), R"({"pluginId":"my-plugin","app":"plugins_app"})");
  EXPECT_EQ(entry("tpl/sub/plugin.json"), R"({"name":"my exchange plugin"})");
  EXPECT_EQ(entry("tpl/logo.png"), kLogo);
  EXPECT_EQ(entry("tpl/Makefile"), "build: {{.PluginID}}\n");
  EXPECT_EQ(entry(".vscode/settings.json"), "{{.Undefined}}");
  // The "yaml" output loads in python3-yaml under the record's JSON keys.
  const std::string yaml_file = dir_.Write("plugin.yaml", entry("tpl/plugin.yaml"));
  const std::string loaded = Shell("/usr/bin/python3 -c \"import yaml,json,sys; d=yaml.safe_load(open(sys.argv[1])); "
                                   "print(json.dumps(d, sort_keys=True))\" '" + yaml_file + "'");
  json doc = json::parse(loaded, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << loaded << entry("tpl/plugin.yaml");
  EXPECT_EQ(doc["pluginId"], "my-plugin");
  EXPECT_EQ(doc["appId"], "plugins_app");
  EXPECT_EQ(doc["version"], "0.1.0");
  EXPECT_TRUE(doc.contains("resources"));
  EXPECT_FALSE(doc.contains("lastCheckedAt"));
  EXPECT_FALSE(doc.contains("templatePath"));

  // The archive lives where nobody could have guessed its name.
  auto row = db::MainDB().Query("SELECT path, name FROM ttl_downloads");
  ASSERT_TRUE(row.ok() && row->rows.size() == 1);
  const std::string archive_path = row->rows[0][0].String();
  EXPECT_EQ(row->rows[0][1].String(), "my-plugin.zip");
  EXPECT_NE(fs::path(archive_path).filename(), "my-plugin.zip");
  EXPECT_TRUE(fs::exists(archive_path));

  // One hour: still there after 59 minutes, gone after 61.
  clk::Fake later(clk::Default().Now() + std::chrono::minutes(59));
  ttl::Downloads(db::MainDB(), later).Cleanup();
  EXPECT_EQ(anonymous.Send("GET", link).body, download.body);
  later.Advance(std::chrono::minutes(2));
  ttl::Downloads(db::MainDB(), later).Cleanup();
  EXPECT_FALSE(fs::exists(archive_path));
  auto left = db::MainDB().Query("SELECT COUNT(*) FROM ttl_downloads");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->rows[0][0].Int(), 0);
  // The link no longer serves the archive (the web client's page answers
  // unknown addresses).
  auto gone = anonymous.Send("GET", link);
  EXPECT_NE(gone.body.rfind("PK\x03\x04", 0), 0u);
  EXPECT_EQ(gone.body.find("my-plugin"), std::string::npos);
}

TEST_F(CreatePluginServed, RendersATemplateDirectory) {
  fs::create_directories(dir_ / "tpldir/cmd");
  testsupport::WriteFile(dir_ / "tpldir/cmd/main.go", "// {{camelcase \"spot_rates-eu\"}} {{camelcase \"abc DEF\"}}");
  const std::string location = "file://" + (dir_ / "tpldir");
  UseTemplate(location);
  json created = Create(location);
  ASSERT_EQ(created["result"], true) << created;
  RawClient anonymous(server_->Port());
  const std::string zip = dir_.Write("dir.zip", anonymous.Send("GET", created["data"]["url"]).body);
  auto r = archive::ReadFileFromZip(zip, "cmd/main.go");
  ASSERT_TRUE(r.ok());
  auto all = (*r)->ReadAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "// SpotRatesEu AbcDEF");
}

TEST_F(CreatePluginServed, RefusesOtherLocationsBadTemplatesAndEscapingEntries) {
  testsupport::WriteFile(dir_ / "notes.txt", "plain text");
  ASSERT_TRUE(MakeZip(dir_, dir_ / "evil.zip", "[('ok.go', 'x'), ('../escaped-by-template.txt', 'x')]"));
  const std::string zip = "file://" + (dir_ / "template.zip");
  struct Case {
    const char* name;
    std::string configured, requested;
    json want;
  } cases[] = {
      {"another file than the setting's", zip, "file:///etc", Fail(1009, "Invalid template path format")},
      {"a URL instead of the setting's", zip, "http://127.0.0.1:1/x.zip", Fail(1009, "Invalid template path format")},
      {"missing local path", "file://" + (dir_ / "none.zip"), "file://" + (dir_ / "none.zip"),
       Fail(1009, "Local template path '" + (dir_ / "none.zip") + "' does not exist")},
      {"not a zip", "file://" + (dir_ / "notes.txt"), "file://" + (dir_ / "notes.txt"),
       Fail(1009, "Template path must be a directory or a ZIP file")},
      {"entry climbing out", "file://" + (dir_ / "evil.zip"), "file://" + (dir_ / "evil.zip"),
       Fail(1000, "Failed to process plugin template")},
      {"unreachable download", "http://127.0.0.1:1/template.zip", "http://127.0.0.1:1/template.zip",
       Fail(1000, "Failed to process plugin template")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseTemplate(c.configured);
    EXPECT_EQ(Create(c.requested), c.want);
  }
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped-by-template.txt"));
  auto rows = db::MainDB().Query("SELECT COUNT(*) FROM ttl_downloads");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 0) << "refused requests offer nothing";
  // The record's own rules apply.
  UseTemplate(zip);
  EXPECT_EQ(Create(zip, "X")["code"], 1009);
}

}  // namespace
