#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "fsbrowse/keys.hpp"
#include "fsbrowse/part.hpp"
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
    // The picker's own row, with its directory check.
    conf::SetPartRows({fsbrowse::ServerPart().settings});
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

// The data directory in use elsewhere than the working directory, as a
// service runs it: the settings are made from a working directory of the
// test's own.
class PickerDefaultTest : public PickerSettingTest {
 protected:
  void SetUp() override {
    fs::create_directories(cwd_);
    fs::create_directories(data_);
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    files::ClearServerPaths();
    files::SetAppDataBaseDir(data_);
    PickerSettingTest::SetUp();
  }
  void TearDown() override {
    PickerSettingTest::TearDown();
    files::ClearServerPaths();
    files::SetAppDataBaseDir("");
    ASSERT_EQ(::chdir(was_.c_str()), 0);
  }
  const std::string was_ = fs::current_path().string();
  const std::string cwd_ = dir_ / "cwd";
  const std::string data_ = dir_ / "data";
  const std::string own_ = data_ + "/filepicker";
};

TEST_F(PickerDefaultTest, TheDefaultAndTheDataDirectoryGiveThePickerAFolderOfItsOwn) {
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  const std::string first = core.MustString(0, fsbrowse::kFilePickerRoot.name);
  ASSERT_EQ(first, cwd_ + "/appdata") << "the row is made from the working directory";
  EXPECT_EQ(ChoosePickerRoot().path, own_);
  EXPECT_TRUE(ChoosePickerRoot().own);

  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(data_, dir_ / "data-link");
  struct Case {
    const char* name;
    std::string value;
    std::string root;
    bool own;
  } cases[] = {
      {"the data directory", data_, own_, true},
      {"the data directory with a trailing slash", data_ + "/", own_, true},
      {"a link to the data directory", dir_ / "data-link", own_, true},
      {"an administrator's folder", dir_ / "elsewhere", dir_ / "elsewhere", false},
      {"a folder inside the data directory", data_ + "/app", data_ + "/app", false},
      {"the picker's own folder named outright", own_, own_, true},
      {"the first value again", first, own_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(core.SetString(0, fsbrowse::kFilePickerRoot.name, c.value));
    const PickerRoot got = ChoosePickerRoot();
    EXPECT_EQ(got.path, c.root);
    EXPECT_EQ(got.own, c.own);
  }
}

TEST_F(PickerDefaultTest, TheOwnFolderIsMadePrivateAtTheFirstRequestAndNothingBesideTheDataDirectory) {
  web::App app;
  auto api = app.Group("/api");
  ASSERT_FALSE(RegisterRoutes(api));
  EXPECT_FALSE(fs::exists(cwd_ + "/appdata")) << "a folder beside the data directory in use";
  EXPECT_FALSE(fs::exists(own_)) << "made before it was needed";

  web::TestClient client(app);
  EXPECT_EQ(client.Post("/api/fsbrowse/list", R"({"path":"/"})").body,
            R"({"result":true,"data":{"currentPath":"/","files":[]},"code":0})");
  struct stat st {};
  ASSERT_EQ(::stat(own_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(cwd_ + "/appdata"));

  // What an administrator puts there is theirs to pick; the data directory
  // around it stays the server's.
  fs::create_directories(own_ + "/incoming");
  std::ofstream(own_ + "/incoming/plugin.wasm") << "wasm";
  std::ofstream(data_ + "/secret.db") << "SQLite format 3";
  EXPECT_EQ(client.Post("/api/fsbrowse/files", "{}").body,
            R"({"result":true,"data":{"path":"/","files":["incoming/plugin.wasm"],"truncated":false},"code":0})");
  EXPECT_EQ(ResolveFullPath("../incoming/plugin.wasm"), own_ + "/incoming/plugin.wasm");
  EXPECT_TRUE(OpenInPicker("incoming/plugin.wasm", O_RDONLY).ok());
  EXPECT_FALSE(OpenInPicker("../secret.db", O_RDONLY).ok());
  EXPECT_FALSE(files::IsServerPath(own_ + "/incoming/plugin.wasm"));
  EXPECT_TRUE(files::IsServerPath(data_ + "/secret.db"));
}

TEST_F(PickerDefaultTest, ResolvingAPickedPathMakesTheFolderToo) {
  web::App app;
  auto api = app.Group("/api");
  ASSERT_FALSE(RegisterRoutes(api));
  ASSERT_FALSE(fs::exists(own_));
  EXPECT_EQ(ResolveFullPath("~"), own_);
  EXPECT_TRUE(fs::is_directory(own_));
}

}  // namespace
}  // namespace fsbrowse
