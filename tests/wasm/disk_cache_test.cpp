// Compiled code on disk: a second start takes the stored code, and a file
// that is damaged, foreign, readable by others or a link is a miss that
// compiles from the bytes and writes a good file again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "context/context.hpp"
#include "crypto/digest.hpp"
#include "files/confined.hpp"
#include "scripting/runtime.hpp"
#include "support/temp_dir.hpp"
#include "testdata.hpp"
#include "wasm/binary.hpp"
#include "wasm/disk_cache.hpp"
#include "wasm/runtime.hpp"

namespace {

using wasm::Value;

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    bytes_ = wasmtest::ModuleBytes("narrow_import");  // small, and no host functions needed to compile
    calls_ = wasmtest::ModuleBytes("calls");
    file_ = dir_ / FileOf(calls_);
  }

  // A module's file: named by what V8 compiles, the module with its memory
  // capped.
  static std::string FileOf(const std::string& bytes) {
    auto capped = wasm::CapMemory(bytes, wasm::kDefaultMaxMemoryPages);
    return wasm::DiskCache::FileName(crypto::Sha256(capped.ok() ? *capped : bytes));
  }

  // A cache on the directory as a fresh start opens it.
  std::shared_ptr<wasm::DiskCache> Open() {
    auto cache = wasm::DiskCache::Open(dir_.Path());
    EXPECT_TRUE(cache.ok()) << cache.error().Text();
    return cache.ok() ? *cache : nullptr;
  }

  // Compiles calls.wasm through `cache` and checks the module runs.
  void CompileAndRun(const std::shared_ptr<wasm::DiskCache>& cache) {
    auto mod = wasm::Module::Compile(calls_, {.host_functions = HostFunctions(), .cache = cache});
    ASSERT_TRUE(mod.ok()) << mod.error().Text();
    auto inst = (*mod)->Instantiate(context::Background());
    ASSERT_TRUE(inst.ok()) << inst.error().Text();
    auto out = (*inst)->Call(context::Background(), "add_i64",
                             std::vector<Value>{std::int64_t{1} << 60, std::int64_t{5}});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(std::get<std::int64_t>((*out)[0]), (std::int64_t{1} << 60) + 5);
  }

  static std::vector<wasm::HostFunction> HostFunctions() {
    const wasm::Signature i64{{wasm::ValType::kI64, wasm::ValType::kI64}, {wasm::ValType::kI64}};
    auto none = [](wasm::Caller&, std::span<const Value>) -> global::Result<std::vector<Value>> {
      return global::Error::New("not used here");
    };
    return {{"env", "add64", i64, none}, {"env", "upper", i64, none}, {"env", "started", {}, none}};
  }

  testsupport::TempDir dir_;
  std::string bytes_, calls_, file_;
};

TEST_F(DiskCacheTest, ASecondStartTakesTheStoredCode) {
  auto first = Open();
  ASSERT_TRUE(first);
  CompileAndRun(first);
  EXPECT_EQ(first->Stats().misses, 1u);
  ASSERT_EQ(first->Stats().stores, 1u);

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0) << file_;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Path().c_str(), &st), 0);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_.Path())->path().string(), file_) << "no temporary left";

  auto second = Open();
  ASSERT_TRUE(second);
  CompileAndRun(second);
  EXPECT_EQ(second->Stats().hits, 1u);
  EXPECT_EQ(second->Stats().misses, 0u);
  EXPECT_EQ(second->Stats().stores, 0u);

  // Another module's bytes never take this module's code.
  auto other = wasm::Module::Compile(bytes_, {.cache = second});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(second->Stats().misses, 1u);
}

TEST_F(DiskCacheTest, AnUnfitFileIsAMissAndIsReplaced) {
  {
    auto seed = Open();
    ASSERT_TRUE(seed);
    CompileAndRun(seed);
  }
  const std::string good = testsupport::ReadFile(file_);
  ASSERT_FALSE(good.empty());

  // Each spoiled file is 0600 unless its fault is the mode.
  auto put = [](const std::string& path, const std::string& data, mode_t mode = 0600) {
    testsupport::WriteFile(path, data);
    ::chmod(path.c_str(), mode);
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"a flipped byte in the code",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 0x5a;
         put(file_, bad);
       }},
      {"cut short", [&] { put(file_, good.substr(0, good.size() - 40)); }},
      {"readable by others",
       [&] {
         put(file_, good, 0644);
       }},
      {"a link to a good file",
       [&] {
         const std::string elsewhere = dir_ / "elsewhere";
         put(elsewhere, good);
         std::filesystem::remove(file_);
         std::filesystem::create_symlink(elsewhere, file_);
       }},
      {"another module's file under this name",
       [&] {
         auto cache = Open();
         ASSERT_TRUE(wasm::Module::Compile(bytes_, {.cache = cache}).ok());
         std::filesystem::rename(dir_ / FileOf(bytes_), file_);
       }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto cache = Open();
    ASSERT_TRUE(cache);
    CompileAndRun(cache);
    EXPECT_EQ(cache->Stats().hits, 0u) << c.what;
    EXPECT_EQ(cache->Stats().misses, 1u) << c.what;
    EXPECT_EQ(cache->Stats().stores, 1u) << c.what;
    // The file written in its place serves the next start.
    auto next = Open();
    CompileAndRun(next);
    EXPECT_EQ(next->Stats().hits, 1u) << c.what;
    std::filesystem::remove(dir_ / "elsewhere");
  }
}

// Its users tell a cache that cannot be had from other failures by
// identity, and the system call behind it stays in the chain for the log.
TEST_F(DiskCacheTest, AFailedOpenIsTheCachesSentinelAndKeepsItsCause) {
  const std::string file = dir_.Write("plain", "x");
  struct Case {
    const char* name;
    std::string dir;
  };
  const Case cases[] = {
      {"no directory can be made", file + "/cache"},
      {"the path is a file", file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = wasm::DiskCache::Open(c.dir);
    ASSERT_FALSE(cache.ok());
    EXPECT_TRUE(cache.error().Is(wasm::kErrCompilationCache));
    EXPECT_EQ(cache.error().Text().rfind("failed to create compilation cache: ", 0), 0u) << cache.error().Text();
    EXPECT_EQ(files::PathErrorCode(cache.error()), ENOTDIR) << cache.error().Text();
  }
}

TEST_F(DiskCacheTest, OpenFailsWhereNoDirectoryCanBe) {
  const std::string file = dir_.Write("plain", "x");
  auto cache = wasm::DiskCache::Open(file + "/cache");
  ASSERT_FALSE(cache.ok());
  EXPECT_EQ(cache.error().Text().rfind("failed to create compilation cache: ", 0), 0u) << cache.error().Text();

  auto ok = wasm::DiskCache::Open(dir_ / "fresh");
  ASSERT_TRUE(ok.ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A closed cache stores nothing and finds nothing.
  ASSERT_FALSE((*ok)->Close());
  EXPECT_TRUE((*ok)->Store(std::string(32, 'a'), "code"));
  EXPECT_FALSE((*ok)->Load(std::string(32, 'a')));
}

}  // namespace
