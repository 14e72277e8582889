// The Copilot CLI client against the real CLI of the pinned npm package
// @github/copilot (deps/node-copilot): it starts in stdio server mode and
// answers, refuses the model list for a token it cannot use, and is gone
// after Stop.

#include <filesystem>

#include <gtest/gtest.h>

#include "datasrc/builtin/ai/copilot_cli.hpp"

namespace {

namespace ai = datasrc::builtin::ai;

TEST(CopilotCli, StartsListsAndStops) {
  const std::string script = ai::DefaultCliScript();
  if (!std::filesystem::exists(script) || !std::filesystem::exists("/usr/bin/node")) {
    GTEST_SKIP() << "the Copilot CLI is missing under deps/node-copilot: run scripts/install-deps.sh";
  }
  auto cli = ai::NewProcessCliClient({.token = "ghp_fake_token_for_tests"});
  auto [c, cancel] = context::WithTimeout(context::Background(), ai::kCliStartTimeout, clk::Real());
  ASSERT_FALSE(cli->Start(c));
  cancel();
  auto models = cli->ListModels(context::Background());
  ASSERT_FALSE(models.ok());  // the fake token opens no account
  EXPECT_TRUE(models.error().Text().starts_with("models.list: ")) << models.error().Text();
  EXPECT_FALSE(cli->Stop());
  auto after = cli->ListModels(context::Background());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "Copilot CLI is not running");
}

TEST(CopilotCli, MissingProgramFailsTheStart) {
  auto cli = ai::NewProcessCliClient({.script = "/nonexistent/copilot.js", .token = "x"});
  global::Error err = cli->Start(context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Copilot CLI not found at /nonexistent/copilot.js");
}

}  // namespace
