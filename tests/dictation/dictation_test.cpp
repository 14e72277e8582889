#include "dictation/dictation.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "dictation/part.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "web/compress.hpp"
#include "web/test_client.hpp"

namespace dictation {
namespace {

namespace fs = std::filesystem;

class DictationTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  web::App app_;
  std::string models_;

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("dictation-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetPartRows({dictation::ServerPart().settings});
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_ / "appdata");
    // As the server sets its app up: compression ahead of routing, with the
    // model files skipped.
    app_.UseRouter(web::Compress({.skip = [](web::Ctx& c) { return c.Path().starts_with(kModelPathPrefix); }}));
    auto api = app_.Group("/api");
    RegisterRoutes(api);
    models_ = dir_ / "appdata/dictation";
  }
  void TearDown() override {
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }
  void Put(const std::string& name, const std::string& data) { std::ofstream(models_ + "/" + name, std::ios::binary) << data; }
};

TEST_F(DictationTest, StatusFollowsTheSwitchAndTheFiles) {
  ASSERT_TRUE(fs::is_directory(models_));  // made at registration
  web::TestClient client(app_);
  EXPECT_EQ(client.Get("/api/dictation/status").body,
            R"({"result":true,"data":{"enabled":true,"fp16Ready":false,"int8Ready":false}})");
  Put("encoder-model.int8.onnx", "e");
  Put("decoder_joint-model.int8.onnx", "d");
  EXPECT_EQ(client.Get("/api/dictation/status").body,
            R"({"result":true,"data":{"enabled":true,"fp16Ready":false,"int8Ready":false}})");  // no vocab
  Put("vocab.txt", "v");
  EXPECT_EQ(client.Get("/api/dictation/status").body,
            R"({"result":true,"data":{"enabled":true,"fp16Ready":false,"int8Ready":true}})");
  Put("encoder-model.fp16.onnx", "e");
  Put("decoder_joint-model.fp16.onnx", "d");
  auto set = conf::Instance(conf::kCoreAppID).SetBool(0, "dictation.enabled", false);
  ASSERT_FALSE(set) << set.Text();
  EXPECT_EQ(client.Get("/api/dictation/status").body,
            R"({"result":true,"data":{"enabled":false,"fp16Ready":false,"int8Ready":false}})");
  EXPECT_EQ(client.Get("/api/dictation/models/vocab.txt").status, 404);
}

TEST_F(DictationTest, ModelFilesAreServedWithRangesUncompressed) {
  std::string vocab;
  for (int i = 0; i < 4000; ++i) vocab += "token" + std::to_string(i) + "\n";  // compressible text
  Put("vocab.txt", vocab);
  web::TestClient client(app_);
  auto part = client.Do({.target = "/api/dictation/models/vocab.txt",
                         .headers = {{"Range", "bytes=0-99"}, {"Accept-Encoding", "gzip, br"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, vocab.substr(0, 100));
  EXPECT_EQ(part.Header("Content-Encoding"), "");
  auto whole = client.Do({.target = "/api/dictation/models/vocab.txt", .headers = {{"Accept-Encoding", "gzip, br"}}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, vocab);
  EXPECT_EQ(whole.Header("Content-Encoding"), "");
  // Names outside the five, and allowed names that are missing.
  Put("model.onnx", "x");
  for (const char* bad : {"model.onnx", "VOCAB.TXT", "vocab.txt.bak", "encoder-model.fp16.onnx"}) {
    EXPECT_EQ(client.Get(std::string("/api/dictation/models/") + bad).status, 404) << bad;
  }
}

}  // namespace
}  // namespace dictation
