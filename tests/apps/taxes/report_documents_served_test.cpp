// The documents a report plugin stored for its run, through the running
// server on SQLite and PostgreSQL: the list (and whether a browser for
// PDFs is on the search path), one document, and the HTML archive with its
// numbering, its entry names and its private expiring file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/types/records.hpp"
#include "archive/zip.hpp"
#include "db/store.hpp"
#include "served_fixture.hpp"
#include "support/loopback_http_server.hpp"
#include "ttl/ttl.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::ReportRun;

class TaxesReportDocuments : public TaxesServed {
 protected:
  ReportRun AddRun(std::uint64_t user, const std::string& plugin = "de-report") {
    ReportRun r{.UserID = user, .PluginID = plugin, .Status = "done"};
    r.Created = r.Updated = global::Time::Now();
    EXPECT_FALSE(store_.Insert(r));
    return r;
  }
  void Put(const ReportRun& run, const std::string& key, const std::string& value,
           const std::string& plugin = "") {
    ASSERT_TRUE(taxes::KVPut(store_,
                             {.user_id = run.UserID,
                              .plugin_id = plugin.empty() ? run.PluginID : plugin,
                              .ns = "report_documents",
                              .key = key},
                             value)
                    .ok());
  }
  void PutIndex(const ReportRun& run, const std::string& index) { Put(run, std::to_string(run.ID) + "_index", index); }
  // The file behind a download link.
  std::string FileOf(const std::string& url) {
    auto row = db::MainDB().First<ttl::TtlDownload>("download_id = ?", {url.substr(std::string("/pubrest/dl/").size())});
    EXPECT_TRUE(row.ok()) << url;
    return row.ok() ? row->Path : "";
  }
  static std::string Entry(const std::string& zip, const std::string& name) {
    auto r = archive::ReadFileFromZip(zip, name);
    EXPECT_TRUE(r.ok()) << name;
    if (!r.ok()) return "";
    auto text = (*r)->ReadAll();
    return text.ok() ? *text : "";
  }
};

// PATH for the duration of a scope.
struct PathEnv {
  std::string old;
  explicit PathEnv(const std::string& path) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathEnv() { ::setenv("PATH", old.c_str(), 1); }
};

TEST_P(TaxesReportDocuments, TheListTellsTheIndexAndWhetherABrowserIsOnThePath) {
  const ReportRun bare = AddRun(uid_);
  const ReportRun with = AddRun(uid_);
  PutIndex(with, R"([{"key":"k1","title":"Summary"},{"key":"k2","title":"Details"}])");
  const fs::path nothing = own_dir_ / "bin-empty", chrome = own_dir_ / "bin-chrome", plain = own_dir_ / "bin-plain";
  for (const auto& d : {nothing, chrome, plain}) fs::create_directories(d);
  std::ofstream(chrome / "chromium") << "#!/bin/sh\n";
  fs::permissions(chrome / "chromium", fs::perms::owner_all);
  std::ofstream(plain / "google-chrome") << "not executable";
  struct Case {
    std::string path;
    bool available;
  };
  for (const Case& c : std::vector<Case>{{nothing.string(), false},
                                         {plain.string(), false},
                                         {nothing.string() + ":" + chrome.string(), true}}) {
    PathEnv env(c.path);
    json r = Post("/reports/documents/list", {{"reportRunId", bare.ID}});
    ASSERT_EQ(r["result"], true) << r;
    EXPECT_EQ(r["data"]["documents"], json::array()) << c.path;
    EXPECT_EQ(r["data"]["pdfAvailable"], c.available) << c.path;
  }
  json r = Post("/reports/documents/list", {{"reportRunId", with.ID}});
  EXPECT_EQ(r["data"]["documents"], json::parse(R"([{"key":"k1","title":"Summary"},{"key":"k2","title":"Details"}])"));
}

TEST_P(TaxesReportDocuments, ADocumentIsReadForItsRunsUserAndPluginOnly) {
  const ReportRun run = AddRun(uid_);
  const ReportRun other_plugin = AddRun(uid_, "at-report");
  const ReportRun theirs = AddRun(uid_ + 1);
  Put(run, "summary", "<h1>Gains ü</h1>");
  Put(other_plugin, "only-at", "<p>at</p>");
  Put(theirs, "secret", "<p>theirs</p>");
  json got = Post("/reports/documents/get", {{"reportRunId", run.ID}, {"key", "summary"}});
  EXPECT_EQ(got["data"], "<h1>Gains ü</h1>") << got;
  struct Case {
    std::uint64_t run;
    const char* key;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{run.ID, "only-at", "Document not found"},
                                         {run.ID, "secret", "Document not found"},
                                         {run.ID, "missing", "Document not found"},
                                         {theirs.ID, "secret", "Report run not found"}}) {
    json r = Post("/reports/documents/get", {{"reportRunId", c.run}, {"key", c.key}});
    EXPECT_EQ(r["code"], 1018) << c.key;
    EXPECT_EQ(r["data"], c.message) << c.key;
  }
}

TEST_P(TaxesReportDocuments, TheArchiveNumbersDocumentsByTheirPlaceInTheIndex) {
  const ReportRun run = AddRun(uid_);
  PutIndex(run, R"([{"key":"one","title":"a/b:c"},{"key":"two","title":"gone"},)"
                R"({"key":"three","title":"Übersicht *2024* <\"q\"> | \\ ?"}])");
  Put(run, "one", "<h1>One</h1>");
  Put(run, "three", std::string("<p>\xc3\xa4\x00 three</p>", 16));
  json r = Post("/reports/documents/download-zip", {{"reportRunId", run.ID}});
  ASSERT_EQ(r["result"], true) << r;
  const std::string filename = r["data"]["filename"];
  EXPECT_EQ(filename.rfind("tax_report_" + std::to_string(run.ID) + "_documents_", 0), 0u) << filename;
  EXPECT_EQ(filename.size(), ("tax_report_" + std::to_string(run.ID) + "_documents_20240101_000000.zip").size());
  const std::string zip = FileOf(r["data"]["downloadUrl"]);
  struct stat st{};
  ASSERT_EQ(::lstat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto names = archive::ListZipEntries(zip);
  ASSERT_TRUE(names.ok());
  const std::string third = "03_Übersicht _2024_ __q__ _ _ _.html";
  EXPECT_EQ(*names, (std::vector<std::string>{"01_a_b_c.html", third}));
  EXPECT_EQ(Entry(zip, "01_a_b_c.html"), "<h1>One</h1>");
  EXPECT_EQ(Entry(zip, third), std::string("<p>\xc3\xa4\x00 three</p>", 16)) << "stored bytes unchanged";
  auto link = RawClient(server_->Port()).Send("GET", r["data"]["downloadUrl"].get<std::string>());
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(link.body.size(), static_cast<std::size_t>(st.st_size));
}

TEST_P(TaxesReportDocuments, ArchivesWithoutUsableIndexAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> index;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no index", std::nullopt, 1018, "No documents found for this report run"},
      {"empty index", "[]", 1018, "No documents found for this report run"},
      {"not JSON", "{", 1000, "Failed to parse document index"},
      {"not a list", R"({"key":"a"})", 1000, "Failed to parse document index"},
      {"title not text", R"([{"key":"a","title":7}])", 1000, "Failed to parse document index"},
  };
  for (const Case& c : cases) {
    const ReportRun run = AddRun(uid_);
    if (c.index) PutIndex(run, *c.index);
    json r = Post("/reports/documents/download-zip", {{"reportRunId", run.ID}});
    EXPECT_EQ(r["code"], c.code) << c.name << ": " << r;
    EXPECT_EQ(r["data"], c.message) << c.name;
  }
  const ReportRun theirs = AddRun(uid_ + 1);
  PutIndex(theirs, R"([{"key":"a","title":"A"}])");
  json r = Post("/reports/documents/download-zip", {{"reportRunId", theirs.ID}});
  EXPECT_EQ(r["code"], 1018);
  EXPECT_EQ(r["data"], "Report run not found");
}

// The PDF archive prints each document in a browser that loads nothing
// else: the text is in the PDF, a local file in a frame and an image on a
// loopback server are not.
TEST_P(TaxesReportDocuments, ThePdfArchivePrintsEachDocumentAndLoadsNothingElse) {
  {
    PathEnv env((own_dir_ / "no-browser-here").string());
    json r = Post("/reports/documents/download-pdf-zip", {{"reportRunId", 999999}});
    EXPECT_EQ(r["code"], 1000);
    EXPECT_EQ(r["data"], "PDF export requires Google Chrome or Chromium") << "before the run is looked up";
  }
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's /usr/bin/chromium is not installed";
  ASSERT_EQ(::access("/usr/bin/pdftotext", X_OK), 0) << "poppler-utils is missing";
  PathEnv env("/usr/bin");
  testsupport::LoopbackHTTPServer images([](const testsupport::Request&) {
    return testsupport::Reply{.status = 200, .reason = "OK", .body = "GIF89a"};
  });
  std::string hostname;
  std::getline(std::ifstream("/etc/hostname"), hostname);
  const ReportRun run = AddRun(uid_);
  PutIndex(run, R"([{"key":"g","title":"Gains/2024"},{"key":"x","title":"missing"},{"key":"l","title":"Losses"}])");
  Put(run, "g", "<html><body><h1>Capital gains 2024</h1><img src=\"" + images.URL() +
                    "/pixel.gif\"><iframe src=\"file:///etc/hostname\"></iframe></body></html>");
  Put(run, "l", "<html><body><p>Losses carried forward</p></body></html>");
  json r = Post("/reports/documents/download-pdf-zip", {{"reportRunId", run.ID}});
  ASSERT_EQ(r["result"], true) << r;
  const std::string zip = FileOf(r["data"]["downloadUrl"]);
  auto names = archive::ListZipEntries(zip);
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(*names, (std::vector<std::string>{"01_Gains_2024.pdf", "03_Losses.pdf"}));
  const std::vector<std::string> texts = {"Capital gains 2024", "Losses carried forward"};
  for (std::size_t i = 0; i < names->size(); ++i) {
    const fs::path pdf = own_dir_ / ("doc" + std::to_string(i) + ".pdf");
    std::ofstream(pdf, std::ios::binary) << Entry(zip, (*names)[i]);
    std::string text;
    FILE* p = ::popen(("/usr/bin/pdftotext '" + pdf.string() + "' - 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << text;
    EXPECT_NE(text.find(texts[i]), std::string::npos) << (*names)[i] << ": " << text;
    if (!hostname.empty()) EXPECT_EQ(text.find(hostname), std::string::npos) << "the local file was read";
  }
  EXPECT_EQ(images.Accepted(), 0) << "the image server saw a request";
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesReportDocuments,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
