#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "fsbrowse/keys.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "web/test_client.hpp"

namespace fsbrowse {
namespace {

namespace fs = std::filesystem;

class PickerSettingTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("fsbrowse-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetupSettings();
  }
  void TearDown() override {
    SetPickerRoot(nullptr);
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }
};

TEST_F(PickerSettingTest, RootIsCreatedAndFollowsTheSetting) {
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  const std::string first = dir_ / "first/picker";
  ASSERT_FALSE(core.SetString(0, fsbrowse::kFilePickerRoot.name, first));
  web::App app;
  auto api = app.Group("/api");
  ASSERT_FALSE(RegisterRoutes(api));
  EXPECT_TRUE(fs::is_directory(first));  // made at start
  std::ofstream(first + "/one.txt") << "1";
  web::TestClient client(app);
  EXPECT_EQ(client.Post("/api/fsbrowse/files", "{}").body,
            R"({"result":true,"data":{"path":"/","files":["one.txt"],"truncated":false},"code":0})");
  EXPECT_EQ(ResolveFullPath("x"), first + "/x");

  const std::string second = dir_ / "second";
  ASSERT_FALSE(core.SetString(0, fsbrowse::kFilePickerRoot.name, second));
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_EQ(client.Post("/api/fsbrowse/files", "{}").body,
            R"({"result":true,"data":{"path":"/","files":[],"truncated":false},"code":0})");
  EXPECT_EQ(ResolveFullPath("x"), second + "/x");
}

}  // namespace
}  // namespace fsbrowse
