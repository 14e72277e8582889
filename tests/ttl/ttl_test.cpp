#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db_fixture.hpp"
#include "ttl/ttl.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class DownloadsTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    files_ = fs::temp_directory_path() /
             ("terminal-ttl-" + std::to_string(::getpid()) + "-" + std::string(db::DialectName(GetParam())));
    fs::remove_all(files_);
    fs::create_directories(files_);
    downloads_ = std::make_unique<ttl::Downloads>(h_, clock_);
    web::RouteGroup pubrest = app_.Group("/pubrest");
    downloads_->RegisterRoutes(pubrest, executor_);
  }
  void TearDown() override {
    executor_.Stop();
    fs::remove_all(files_);
    dbtest::DialectTest::TearDown();
  }

  std::string File(const std::string& name, const std::string& body) {
    auto p = files_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }

  void Advance(clk::Duration d) {
    clock_.Advance(d);
    executor_.WaitIdle();
  }

  std::int64_t Rows() { return h_.Count<ttl::TtlDownload>().ok() ? *h_.Count<ttl::TtlDownload>() : -1; }

  clk::Fake clock_{clk::FromUnix(1'760'000'000)};
  concurrency::Executor executor_{clock_};
  web::App app_;
  web::TestClient client_{app_};
  std::unique_ptr<ttl::Downloads> downloads_;
  fs::path files_;
};

TEST_P(DownloadsTest, LinkAnswers404AfterItsLifetimeWhileTheFileWaitsForTheSweep) {
  // Sweeps run at +60s, +120s, ...; the link lives from +30s to +90s.
  Advance(seconds(30));
  std::string path = File("export.csv", "a,b\n1,2\n");
  auto id = downloads_->AddExpiringFile("Bericht März.csv", path, seconds(60));
  ASSERT_TRUE(id.ok()) << id.error().Text();

  Advance(seconds(59));  // +89s, one second before the end; the +60s sweep ran
  auto ok = client_.Get("/pubrest/dl/" + *id);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "a,b\n1,2\n");
  EXPECT_EQ(ok.Header("Content-Disposition"),
            "attachment; filename=\"Bericht M_rz.csv\"; filename*=UTF-8''Bericht%20M%C3%A4rz.csv");
  EXPECT_TRUE(std::string(ok.Header("Content-Type")).starts_with("text/csv")) << ok.Header("Content-Type");

  Advance(seconds(2));  // +91s
  auto gone = client_.Get("/pubrest/dl/" + *id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("Content-Disposition"), "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Rows(), 1);

  Advance(seconds(29));  // +120s: the sweep
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Rows(), 0);
}

TEST_P(DownloadsTest, SweepRemovesFilesAndDirectoriesUnlessKept) {
  std::string plain = File("plain.txt", "x");
  std::string kept = File("kept.txt", "y");
  std::string dir = (files_ / "project").string();
  File("project/src/main.cpp", "int main() {}");
  std::string later = File("later.txt", "z");
  ASSERT_TRUE(downloads_->AddExpiringFile("plain.txt", plain, seconds(10)).ok());
  ASSERT_TRUE(downloads_->AddExpiringFile("kept.txt", kept, seconds(10), true).ok());
  ASSERT_TRUE(downloads_->AddExpiringFile("project.zip", dir, seconds(10)).ok());
  ASSERT_TRUE(downloads_->AddExpiringFile("later.txt", later, seconds(3600)).ok());

  clock_.Advance(seconds(11));
  downloads_->Cleanup();
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(later));
  auto left = h_.Find<ttl::TtlDownload>();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Name, "later.txt");
}

TEST_P(DownloadsTest, IdsAreRandomAndUnknownOrMalformedOnesAnswer404) {
  std::string path = File("a.txt", "a");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto id = downloads_->AddExpiringFile("a.txt", path, seconds(600));
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, std::regex("[A-Za-z0-9]{32}"))) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 2u);
  auto row = h_.First<ttl::TtlDownload>("download_id = ?", {*ids.begin()});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->CreatedAt.Unix(), 1'760'000'000);
  EXPECT_EQ(row->TTL.Unix(), 1'760'000'600);
  EXPECT_FALSE(row->KeepFile);

  for (const std::string target : {"/pubrest/dl/" + std::string(32, 'x'), std::string("/pubrest/dl/short"),
                                   std::string("/pubrest/dl/..%5C..%5Cetc%5Cpasswd"),
                                   "/pubrest/dl/" + std::string(31, 'a') + "'"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(client_.Get(target).status, 404);
  }
  // An encoded slash never reaches the route.
  EXPECT_EQ(client_.Get("/pubrest/dl/..%2F..%2Fetc%2Fpasswd").status, 400);
}

TEST_P(DownloadsTest, RegisteredFileThatIsGoneAnswers404) {
  std::string path = File("vanished.txt", "v");
  auto id = downloads_->AddExpiringFile("vanished.txt", path, seconds(600));
  ASSERT_TRUE(id.ok());
  fs::remove(path);
  auto res = client_.Get("/pubrest/dl/" + *id);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Content-Disposition"), "");
}

INSTANTIATE_TEST_SUITE_P(Dialects, DownloadsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
