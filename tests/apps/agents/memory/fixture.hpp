#pragma once
// A migrated memory store on each test database, with a master secret for
// the sealed project tokens, a scratch clone area and a capture of the
// memory's log lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/agents/memory/store.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"
#include "global/logging.hpp"

namespace memtest {

class MemoryTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = secret_}));
    sink_ = logging::AddSink([this](const logging::Line& l) {
      std::lock_guard lk(mu_);
      lines_.push_back(l.message);
    });
    clones_ = std::filesystem::temp_directory_path() /
              ("terminal-memclones-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(clones_);
    st_ = Open();
  }
  void TearDown() override {
    if (sink_ >= 0) logging::RemoveSink(sink_);
    st_.reset();
    if (!clones_.empty()) std::filesystem::remove_all(clones_);
    dbtest::DialectTest::TearDown();
  }
  std::unique_ptr<agents::MemoryStore> Open(bool without_fts5 = false) {
    auto st = std::make_unique<agents::MemoryStore>(
        h_, agents::MemoryStoreOptions{.without_fts5 = without_fts5, .clones_dir = clones_.string()});
    EXPECT_FALSE(st->Migrate());
    return st;
  }
  bool Pg() const { return GetParam() == db::Dialect::kPostgres; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  agents::MemoryArticle Put(agents::MemoryArticle a) {
    auto err = st_->UpsertArticle(ctx_, a);
    EXPECT_FALSE(err) << err.Text();
    return a;
  }
  std::vector<std::string> Slugs(const std::vector<agents::MemoryArticle>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Slug);
    return out;
  }

  global::Installed<enc::Master> master_ = enc::InstallMaster();
  std::string secret_;
  context::Context ctx_;
  std::unique_ptr<agents::MemoryStore> st_;
  std::filesystem::path clones_;
  int sink_ = -1;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::vector<std::string> L(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

}  // namespace memtest
