#pragma once
// Hook runs on each script engine, the scripts saved with the engine's
// language (the test's parameter): both engines registered, a SQLite chat
// store in a directory of its own, the encryption master set up, a fake
// clock, and the system messages the runtime posted. A suite fills the
// store in its SetUp after this one's and makes its runtime with
// MakeRuntime from actions of its own.
//
//   class HookCases : public chat::hooks::testing::HookEngineTest {
//    protected:
//     void SetUp() override {
//       HookEngineTest::SetUp();
//       if (HasFatalFailure()) return;
//       // servers, roles, members
//     }
//   };

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/hooks/store.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "httpclient/address_policy.hpp"
#include "scripting/runtime.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace chat::hooks::testing {

struct TestApp : apps::BasicApp {
  std::string ID() const override { return std::string(kAppID); }
};

class HookEngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    userscripts::RegisterEngine(v8engine::New({.heap_limit_bytes = std::size_t{32} << 20}));
    userscripts::RegisterEngine(isolateengine::New({.heap_limit_bytes = std::size_t{32} << 20}));
    dir_ = std::filesystem::temp_directory_path() /
           ("terminal-hooks-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (dir_ / "t.db").string() + std::string(db::kSQLiteParams),
                       .max_open = 16,
                       .max_idle = 16});
    ASSERT_TRUE(h.ok());
    h_ = *h;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
  }
  void TearDown() override {
    rt_.reset();
    if (h_) h_.Close();
    std::filesystem::remove_all(dir_);
  }

  /// The runtime of `actions` on the test's store, clock and engine; it
  /// replaces the one made before.
  HookRuntime& MakeRuntime(HookActions actions, HookRuntimeOptions options = {}) {
    actions.clock = &clock_;
    actions.store = h_;
    actions.checks = AppHookChecks();
    rt_ = std::make_unique<HookRuntime>(app_, HookStore(h_, h_, GetParam()), std::move(actions), options);
    return *rt_;
  }
  /// The system messages posted so far, as "server/channel to whisper: text".
  std::vector<std::string> Sent() {
    std::lock_guard lock(sent_mu_);
    return sent_;
  }

  static inline std::atomic<int> counter_{0};
  clk::Fake clock_{clk::FromUnix(1767323045)};
  std::mutex sent_mu_;
  std::vector<std::string> sent_;  // under sent_mu_
  global::Installed<userscripts::internal::Registry> registry_ = userscripts::InstallRegistry();
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<httpclient::AddressPolicyState> policy_ = httpclient::InstallAddressPolicy();
  TestApp app_;
  std::filesystem::path dir_;
  db::DB h_;
  std::unique_ptr<HookRuntime> rt_;
};

}  // namespace chat::hooks::testing
