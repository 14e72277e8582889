// The bot against npm telegram-test-api, a Bot API server of its own
// (installed by scripts/install-deps.sh into deps/node-telegram): a chat
// pairs and runs one command. The peer gives a private chat the user's
// first name as its title.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/telegram_bot/builtins/builtins.hpp"
#include "apps/telegram_bot/core/dispatch.hpp"
#include "db/store.hpp"
#include "notifications/peer_process.hpp"
#include "support/loopback.hpp"

namespace {

using namespace telegram_bot;

constexpr const char* kToken = "5151:PeerBotToken";

TEST(BotAgainstTestBotAPI, PairsAChatAndAnswersACommand) {
  namespace fs = std::filesystem;
  const std::string module_dir = std::string(TERMINAL_TELEGRAM_BOT_TEST_DIR) + "/../../../deps/node-telegram";
  if (!fs::exists(module_dir + "/node_modules/telegram-test-api/package.json")) {
    GTEST_SKIP() << "telegram-test-api is not installed (scripts/install-deps.sh)";
  }
  const fs::path dir = fs::temp_directory_path() / ("tgbot-peer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir / "t.db").string() + std::string(db::kSQLiteParams)});
  ASSERT_TRUE(h.ok()) << h.error().Text();

  const int port = testsupport::FreeLoopbackPort();
  notiftest::PeerProcess peer({"/usr/bin/env", "node", std::string(TERMINAL_TELEGRAM_BOT_TEST_DIR) + "/telegram_peer.js",
                               module_dir, std::to_string(port), kToken});
  ASSERT_TRUE(peer.Started());
  auto ask = [&](const std::string& command) {
    EXPECT_TRUE(peer.WriteLine(command));
    return peer.ReadLine(std::chrono::seconds(30)).value_or("<no answer>");
  };
  ASSERT_EQ(peer.ReadLine(std::chrono::seconds(20)).value_or("<no answer>"), "ready");

  core::State st;
  st.endpoints = {.base_url = "http://127.0.0.1:" + std::to_string(port), .idle_pause = std::chrono::milliseconds(50)};
  auto store = [&] { return core::Store(*h, st.hooks); };
  store().EnsureTables();
  auto dispatch = std::make_shared<core::Dispatch>(std::make_shared<builtins::BuiltIns>(store, st.hooks), store, st);
  {
    core::Manager manager(dispatch);
    ASSERT_FALSE(manager.Start(1, kToken));
    // The peer dates messages in whole seconds; one sent in the second the
    // bot started counts as sent before it and is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto code = store().GeneratePairCode(1, "peer", "");
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(ask("say /pair " + code->Code), "sent");
    EXPECT_EQ(ask("updates"), R"(["Paired. Role: owner. Chat ID: 4242."])");
    ASSERT_EQ(ask("say /whoami"), "sent");
    EXPECT_EQ(ask("updates"), R"x(["Bound to Terminal user 1 as `peer` (role: owner).\nChat: Ann (4242)"])x");
    auto b = store().FindBinding(1, 4242);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->TelegramUserID, 77);
    EXPECT_EQ(b->TelegramUsername, "ann");
  }
  h->Close();
  fs::remove_all(dir);
}

}  // namespace
