// The join page's worker takes its build ID from the page's two files as
// they are now: a file in ./frontend-dist wins over the packed client, and
// changing it changes the ID.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/chat/public_sw.hpp"
#include "crypto/digest.hpp"

namespace {

namespace fs = std::filesystem;

class ChatPublicWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("chat-public-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "frontend-dist" / "apps" / "chat" / "public");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Write(std::string_view path, std::string_view text) {
    std::ofstream(dir_ / "frontend-dist" / std::string(path), std::ios::binary) << text;
  }
  fs::path old_, dir_;
};

TEST_F(ChatPublicWorker, TheBuildIDFollowsTheFilesOnDisk) {
  Write(chat::kJoinScriptPath, "script one");
  Write(chat::kJoinPagePath, "page");
  const std::string first = chat::PublicSWBuildID();
  EXPECT_EQ(first, crypto::Sha256Hex("script onepage").substr(0, 16));
  Write(chat::kJoinScriptPath, "script two");
  const std::string second = chat::PublicSWBuildID();
  EXPECT_NE(second, first);
  const std::string script = chat::PublicSWScript();
  EXPECT_NE(script.find("const BUILD_ID = '" + second + "';"), std::string::npos);
  EXPECT_EQ(script.find("__BUILD_ID__"), std::string::npos);
  EXPECT_NE(script.find("'brimel-chat-public-' + BUILD_ID"), std::string::npos);
  EXPECT_EQ(chat::ReadPublicAsset(chat::kJoinPagePath).value_or(""), "page");
}

}  // namespace
