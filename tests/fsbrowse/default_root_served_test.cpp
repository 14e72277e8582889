// The file picker of a server started as a service runs it (its data
// directory elsewhere than its working directory), driven as an
// administrator and as an attacker with their own requests: by default the
// picker browses a folder of its own inside the data directory, made when
// first used; nothing is made beside it in the working directory; the
// server's own files (credentials, databases, the rest of the data
// directory) never show and no path or link reaches them; a saved root
// still counts after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/served_edition.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RawClient;

// Texts that would show the server's own files in a reply.
constexpr const char* kServerNames[] = {"terminal.db", "session.db", "encryption-secret", ".instance.lock",
                                        "brimel_chat", "backend_logging"};

class PickerDefaultServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    // A working directory of its own, as a service's.
    ASSERT_EQ(::chdir(cwd_.Path().c_str()), 0);
    StartEdition("pickerroot");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser");
    data_ = server_->Dir() / "appdata";
    own_ = data_ / "filepicker";
  }
  void TearDown() override {
    ServedEditionTest::TearDown();
    ASSERT_EQ(::chdir(was_.c_str()), 0);
  }

  static json List(RawClient& who, const std::string& route, const std::string& path) {
    return Call(who, "POST", "/api/fsbrowse/" + route, {{"path", path}});
  }
  static std::set<std::string> Names(const json& listed) {
    std::set<std::string> out;
    for (const json& f : listed["data"]["files"]) out.insert(f["name"].get<std::string>());
    return out;
  }
  static void SaveRoot(RawClient& who, const std::string& path) {
    const json saved = Call(who, "POST", "/api/settings",
                            json::array({{{"key", "filepicker.root"}, {"value", path}, {"type", "string"},
                                          {"appId", "app"}, {"scope", "global"}}}));
    ASSERT_EQ(saved["result"], true) << saved;
  }
  static void ShowsNoServerFile(const json& reply) {
    const std::string text = reply.dump();
    for (const char* name : kServerNames) EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << text;
  }

  const std::string was_ = fs::current_path().string();
  testsupport::TempDir cwd_;
  RawClient* admin_ = nullptr;
  fs::path data_, own_;
};

TEST_P(PickerDefaultServed, TheDefaultRootIsAPrivateFolderOfItsOwnThatReachesNoServerFile) {
  EXPECT_FALSE(fs::exists(fs::path(cwd_.Path()) / "appdata")) << "made beside the data directory in use";
  EXPECT_FALSE(fs::exists(own_)) << "made before anyone used the picker";

  const json empty = List(*admin_, "list", "/");
  ASSERT_EQ(empty["result"], true) << empty;
  EXPECT_TRUE(empty["data"]["files"].empty()) << empty;
  struct stat st {};
  ASSERT_EQ(::stat(own_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The administrator's files, and links an attacker with a shell account
  // (or a careless operator) left there to the server's own files.
  fs::path secret;
  for (const auto& e : fs::recursive_directory_iterator(server_->Dir() / "cred"))
    if (e.is_regular_file()) secret = e.path();
  ASSERT_FALSE(secret.empty()) << "no credential file to aim at";
  std::string secret_text;
  std::getline(std::ifstream(secret), secret_text);
  ASSERT_GE(secret_text.size(), 16u) << secret;
  fs::create_directories(own_ / "incoming");
  std::ofstream(own_ / "incoming/plugin.wasm") << "wasm";
  std::ofstream(own_ / "notes.txt") << "notes";
  fs::create_symlink(server_->Dir() / "session.db", own_ / "db-link");
  fs::create_symlink(server_->Dir() / "cred", own_ / "cred-link");
  fs::create_symlink(secret, own_ / "secret-link");
  fs::create_symlink(data_, own_ / "data-link");
  fs::create_symlink(server_->Dir(), own_ / "up-link");

  const json root = List(*admin_, "list", "/");
  ASSERT_EQ(root["result"], true) << root;
  EXPECT_EQ(Names(root), (std::set<std::string>{"cred-link", "data-link", "db-link", "incoming", "notes.txt",
                                                "secret-link", "up-link"}));
  const json walked = List(*admin_, "files", "");
  ASSERT_EQ(walked["result"], true) << walked;
  EXPECT_EQ(walked["data"]["files"], (json{"cred-link", "data-link", "db-link", "incoming/plugin.wasm", "notes.txt",
                                           "secret-link", "up-link"}));
  ShowsNoServerFile(root);
  ShowsNoServerFile(walked);

  const std::string dir = server_->Dir().string();
  const std::string escapes[] = {
      "..",
      "../",
      "../../etc",
      "~/../..",
      "incoming/../../..",
      "..%2f..%2fappdata",
      "%2e%2e/%2e%2e",
      "..%2Fsession.db",
      dir + "/session.db",
      dir + "/cred",
      data_.string(),
      "/etc",
      "db-link",
      "cred-link",
      "secret-link",
      "data-link",
      "data-link/app",
      "up-link",
      "up-link/session.db",
      "up-link/cred",
  };
  for (const std::string& path : escapes) {
    for (const char* route : {"list", "files"}) {
      SCOPED_TRACE(std::string(route) + " " + path);
      const json r = List(*admin_, route, path);
      EXPECT_EQ(r["result"], false) << r;
      EXPECT_TRUE(r["data"].is_string() && r["data"].get<std::string>().starts_with("failed to open path: ")) << r;
      EXPECT_EQ(r.dump().find(secret_text), std::string::npos) << r;
    }
  }

  // A member never reaches the picker at all.
  RawClient& ann = SignUp("ann@example.org", "annsmith");
  EXPECT_EQ(ann.Send("POST", "/api/fsbrowse/list", R"({"path":"/"})").status, 403);

  // The data directory named outright is the same folder.
  ASSERT_NO_FATAL_FAILURE(SaveRoot(*admin_, data_.string()));
  EXPECT_EQ(Names(List(*admin_, "list", "/")), Names(root));
  // A saved root that holds the server's files shows everything else only.
  std::ofstream(server_->Dir() / "visible.txt") << "x";
  ASSERT_NO_FATAL_FAILURE(SaveRoot(*admin_, dir));
  const json above = List(*admin_, "list", "/");
  ASSERT_EQ(above["result"], true) << above;
  EXPECT_TRUE(Names(above).contains("visible.txt")) << above;
  for (const char* hidden : {"appdata", "cred", "session.db", "terminal.db"})
    EXPECT_FALSE(Names(above).contains(hidden)) << hidden;
  for (const std::string path : {"appdata", "appdata/app", "cred", "session.db", "appdata/filepicker/../app"}) {
    const json r = List(*admin_, "list", path);
    EXPECT_EQ(r["result"], false) << path << ": " << r;
  }
  // Its own folder in there is still the picker's to show.
  EXPECT_EQ(Names(List(*admin_, "list", "appdata/filepicker")), Names(root));
}

TEST_P(PickerDefaultServed, AnAdministratorsSavedRootKeepsWorkingAfterARestart) {
  const fs::path chosen = server_->Dir() / "chosen";
  ASSERT_NO_FATAL_FAILURE(SaveRoot(*admin_, chosen.string()));
  std::ofstream(chosen / "picked.wasm") << "wasm";
  EXPECT_EQ(Names(List(*admin_, "list", "/")), std::set<std::string>{"picked.wasm"});

  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  RawClient again(server_->Port());
  again.RefreshCrumb();
  const json in = Call(again, "POST", "/signin/email", {{"email", "root@example.org"}, {"password", "Secret-pass-1"}});
  ASSERT_EQ(in["result"], true) << in;
  again.RefreshCrumb();
  EXPECT_EQ(Names(List(again, "list", "/")), std::set<std::string>{"picked.wasm"});
  EXPECT_FALSE(fs::exists(own_)) << "the own folder was made for a picker rooted elsewhere";
  EXPECT_FALSE(fs::exists(fs::path(cwd_.Path()) / "appdata"));
}

INSTANTIATE_TEST_SUITE_P(Engines, PickerDefaultServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
