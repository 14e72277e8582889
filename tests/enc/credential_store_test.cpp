#include "enc/credential_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "enc/enc.hpp"
#include "global/logging.hpp"
#include "test_support.hpp"

namespace enc {
namespace {

using enc_test::ReadFile;
using enc_test::TempDir;
using enc_test::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets or clears an environment variable for one test, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileCredentialStore, StoresWithPrivateModesAndReadsBack) {
  TempDir dir;
  FileCredentialStore store(dir / "config/nested");  // parents are created
  auto missing = store.Get("brimel", "encryption-secret");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kCredentialNotFound));
  EXPECT_EQ(missing.error().Text(), "secret not found in keyring");

  ::umask(022);  // a usual umask must not widen what we create
  ASSERT_FALSE(store.Set("brimel", "encryption-secret", "AGE-SECRET-KEY-1XYZ"));
  const std::string path = store.PathOf("brimel", "encryption-secret");
  EXPECT_EQ(path, dir.Path() + "/config/nested/brimel/encryption-secret");
  EXPECT_EQ(ReadFile(path), "AGE-SECRET-KEY-1XYZ");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/nested/brimel"), 0700u);
  EXPECT_EQ(ModeOf(dir / "config/nested"), 0700u);
  EXPECT_EQ(store.Get("brimel", "encryption-secret").value(), "AGE-SECRET-KEY-1XYZ");
}

TEST(FileCredentialStore, ReplacesAtomicallyAndLeavesNoTemporaryFiles) {
  TempDir dir;
  FileCredentialStore store(dir.Path());
  ASSERT_FALSE(store.Set("brimel", "encryption-secret", "first"));
  const std::string path = store.PathOf("brimel", "encryption-secret");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Widen the directory: the next write tightens it again.
  ASSERT_EQ(::chmod((dir / "brimel").c_str(), 0755), 0);
  ASSERT_FALSE(store.Set("brimel", "encryption-secret", "second"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file took the old one's place (rename), rather than the old file
  // being rewritten where a reader could see it half-written.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(ModeOf(dir / "brimel"), 0700u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "brimel")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"encryption-secret"});
}

TEST(FileCredentialStore, ConcurrentWritersNeverLeaveAMixedValue) {
  TempDir dir;
  FileCredentialStore store(dir.Path());
  const std::string a(4000, 'a'), b(4000, 'b');
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        for (int k = 0; k < 20; ++k) EXPECT_FALSE(store.Set("brimel", "encryption-secret", i % 2 ? a : b));
      });
    }
    std::jthread reader([&] {
      for (int k = 0; k < 200; ++k) {
        auto v = store.Get("brimel", "encryption-secret");
        if (v.ok()) {
          EXPECT_TRUE(*v == a || *v == b);
        } else {
          EXPECT_TRUE(v.error().Is(kCredentialNotFound)) << v.error().Text();  // before the first write
        }
      }
    });
  }
  const std::string last = store.Get("brimel", "encryption-secret").value();
  EXPECT_TRUE(last == a || last == b);
}

TEST(FileCredentialStore, ReadingRules) {
  TempDir dir;
  FileCredentialStore store(dir.Path());
  ASSERT_EQ(::mkdir((dir / "brimel").c_str(), 0700), 0);
  const std::string path = store.PathOf("brimel", "encryption-secret");
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;  // value, or the start of the error text
    bool ok;
  };
  const Case cases[] = {
      {"hand-written with a line break", "KEY\n", 0600, "KEY", true},
      {"windows line break", "KEY\r\n", 0600, "KEY", true},
      {"only one line break is dropped", "KEY\n\n", 0600, "KEY\n", true},
      {"readable by the group", "KEY", 0640, path + " is accessible by other users (mode 0640)", false},
      {"writable by others", "KEY", 0602, path + " is accessible by other users (mode 0602)", false},
      {"too large", std::string(70000, 'k'), 0600, path + " is too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto v = store.Get("brimel", "encryption-secret");
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_TRUE(v.error().Text().starts_with(c.want)) << v.error().Text();
      EXPECT_FALSE(v.error().Is(kCredentialNotFound));
    }
  }
  // A symbolic link is not followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteFile(dir / "elsewhere", "KEY");
  ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
  auto linked = store.Get("brimel", "encryption-secret");
  ASSERT_FALSE(linked.ok());
  EXPECT_FALSE(linked.error().Is(kCredentialNotFound));
}

TEST(FileCredentialStore, RefusesNamesThatLeaveTheBaseDirectory) {
  TempDir dir;
  FileCredentialStore store(dir / "base");
  for (const char* bad : {"..", ".", "", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(store.Set(bad, "x", "v"));
    EXPECT_TRUE(store.Set("brimel", bad, "v"));
    EXPECT_FALSE(store.Get(bad, "x").ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "base"));
}

TEST(FileCredentialStore, DefaultPlaceFollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> override_dir, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"override first", "/srv/secrets", "/xdg", "/home/u", "/srv/secrets"},
      {"XDG config home", std::nullopt, "/xdg", "/home/u", "/xdg"},
      {"relative XDG is ignored", std::nullopt, "rel", "/home/u", "/home/u/.config"},
      {"home", std::nullopt, std::nullopt, "/home/u", "/home/u/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv o(kCredentialDirEnv.data(), c.override_dir), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto store = FileCredentialStore::Default();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->BaseDir(), c.want);
    EXPECT_EQ((*store)->PathOf(kCredentialService, kCredentialAccount), c.want + "/brimel/encryption-secret");
  }
  ScopedEnv o(kCredentialDirEnv.data(), std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_FALSE(FileCredentialStore::Default().ok());
}

// The whole first-start path on the real file store: generate, store, and
// read the same secret back at the next start.
TEST(FileCredentialStore, BacksInitAcrossRestarts) {
  logging::Capture log;
  TempDir dir;
  ScopedEnv o(kCredentialDirEnv.data(), dir.Path());
  auto store = FileCredentialStore::Default();
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE(Init({.credential_store = store->get()}));
  EXPECT_TRUE(FreshSecretGenerated());
  const std::string path = dir / "brimel/encryption-secret";
  EXPECT_EQ(ReadFile(path).size(), 74u);
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string sealed = ForSystem()->Encrypt("persisted").value();

  ASSERT_FALSE(Init({.credential_store = store->get()}));
  EXPECT_FALSE(FreshSecretGenerated());
  EXPECT_EQ(ForSystem()->Decrypt(sealed).value(), "persisted");
}

}  // namespace
}  // namespace enc
