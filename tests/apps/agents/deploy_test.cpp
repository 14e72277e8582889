// Where the agent-helper for a machine comes from: the uname table, the
// prebuilt artifacts directory the build makes, the cache and the build
// from this build tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "apps/agents/remote/deploy.hpp"
#include "support/run_process.hpp"

namespace remote = agents::remote;
namespace fs = std::filesystem;

namespace {

std::string ValueOrError(const global::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Text(); }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(HelperPlatform, UnameTable) {
  struct Case {
    std::string uname;
    remote::Platform want;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"Linux 6.1.0 x86_64", {"linux", "amd64"}, ""},
           {"Linux 6.1.0-rpi7 aarch64\n", {"linux", "arm64"}, ""},
           {"Linux 5.10 armv7l", {"linux", "arm"}, ""},
           {"Darwin 23.1.0 arm64", {"darwin", "arm64"}, ""},
           {"Darwin 22.0 x86_64", {"darwin", "amd64"}, ""},
           {"FreeBSD 14.0 amd64", {}, R"(uname "FreeBSD 14.0 amd64": unsupported platform)"},
           {"Linux 6.1.0 x86_64 extra", {}, R"(uname "Linux 6.1.0 x86_64 extra": unsupported platform)"},
           {"Linux", {}, R"(uname "Linux": cannot derive platform)"},
           {"", {}, R"(uname "": cannot derive platform)"},
       }) {
    auto got = remote::PlatformFromUname(c.uname);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.uname << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.uname;
    } else {
      ASSERT_FALSE(got.ok()) << c.uname;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

class HelperArtifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-helper-deploy-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::unsetenv(remote::kHelperArtifactsEnv);
  }
  void TearDown() override {
    ::unsetenv(remote::kHelperArtifactsEnv);
    fs::remove_all(dir_);
  }
  void UseArtifacts(const fs::path& p) { ::setenv(remote::kHelperArtifactsEnv, p.c_str(), 1); }
  fs::path dir_;
};

TEST_F(HelperArtifacts, LookupNeedsTheVersionAndANonEmptyFile) {
  const fs::path a = dir_ / "artifacts";
  EXPECT_FALSE(remote::LookupHelperArtifact("linux", "amd64")) << "no variable";
  UseArtifacts(a);
  Put(a / "agent-helper-linux-amd64", "dash form");
  EXPECT_FALSE(remote::LookupHelperArtifact("linux", "amd64")) << "no helper.version";
  Put(a / "helper.version", "0.1.0\n");
  EXPECT_FALSE(remote::LookupHelperArtifact("linux", "amd64")) << "another version";
  Put(a / "helper.version", " 0.2.0\n");
  EXPECT_EQ(remote::LookupHelperArtifact("linux", "amd64").value_or(""), "dash form");
  Put(a / "agent-helper_linux-amd64", "");
  EXPECT_EQ(remote::LookupHelperArtifact("linux", "amd64").value_or(""), "dash form") << "an empty file is skipped";
  Put(a / "agent-helper_linux-amd64", "underscore form");
  EXPECT_EQ(remote::LookupHelperArtifact("linux", "amd64").value_or(""), "underscore form");
  EXPECT_FALSE(remote::LookupHelperArtifact("linux", "arm64"));
}

TEST_F(HelperArtifacts, ArtifactsThenCacheThenBuildTree) {
  const remote::HelperBuild none{(dir_ / "cache").string(), "", ""};
  auto missing = remote::BuildHelperFor(none, "linux", "amd64");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "cannot locate module root for the helper build");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "cache").c_str(), &st), 0) << "the cache directory is made first";
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Artifacts of another version are passed over for the cache.
  Put(dir_ / "old/helper.version", "0.1.9");
  Put(dir_ / "old/agent-helper_linux-amd64", "old bytes");
  UseArtifacts(dir_ / "old");
  Put(dir_ / "cache/agent-helper-0.2.0-linux-amd64", "cached bytes");
  EXPECT_EQ(ValueOrError(remote::BuildHelperFor(none, "linux", "amd64")), "cached bytes");
  Put(dir_ / "new/helper.version", "0.2.0");
  Put(dir_ / "new/agent-helper_linux-amd64", "prebuilt bytes");
  UseArtifacts(dir_ / "new");
  EXPECT_EQ(ValueOrError(remote::BuildHelperFor(none, "linux", "amd64")), "prebuilt bytes");
}

TEST_F(HelperArtifacts, BuildsFromTheRecordedTreeAndCachesIt) {
  auto b = remote::HelperBuild::Recorded((dir_ / "cache").string());
  ASSERT_EQ(b.build_tree, TERMINAL_BINARY_DIR);
  auto darwin = remote::BuildHelperFor(b, "darwin", "arm64");
  ASSERT_FALSE(darwin.ok());
  EXPECT_TRUE(darwin.error().Text().starts_with("build helper: no toolchain for darwin/arm64: ")) << darwin.error().Text();
  auto built = remote::BuildHelperFor(b, "linux", "amd64");
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_EQ(*built, Slurp(AGENT_HELPER_PATH));
  EXPECT_EQ(Slurp(dir_ / "cache/agent-helper-0.2.0-linux-amd64"), *built);
  for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
    EXPECT_FALSE(e.path().string().ends_with(".building")) << e.path();
  }
  // A broken tree fails the build with its output and leaves nothing.
  Put(dir_ / "broken/CMakeCache.txt", "");
  const remote::HelperBuild broken{(dir_ / "cache2").string(), (dir_ / "broken").string(), b.cmake};
  auto failed = remote::BuildHelperFor(broken, "linux", "amd64");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Text().starts_with("build helper: exit status ")) << failed.error().Text();
  EXPECT_TRUE(fs::is_empty(dir_ / "cache2"));
}

TEST_F(HelperArtifacts, TheBuildMakesAnArtifactsDirectory) {
  UseArtifacts(TERMINAL_BINARY_DIR "/helper-artifacts");
  EXPECT_EQ(Slurp(TERMINAL_BINARY_DIR "/helper-artifacts/helper.version"), "0.2.0\n");
  auto bytes = remote::LookupHelperArtifact("linux", "amd64");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Slurp(AGENT_HELPER_PATH));
  const std::string copy = TERMINAL_BINARY_DIR "/helper-artifacts/agent-helper_linux-amd64";
  EXPECT_NE(testsupport::RunProcess({"/usr/bin/file", copy}).out.find("statically linked"), std::string::npos);
  EXPECT_EQ(testsupport::RunProcess({copy, "--version"}).out, "0.2.0");
}

}  // namespace
