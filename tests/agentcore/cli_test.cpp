#include "agentcore/cli.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace agentcore {
namespace {

class FixedRuntime : public CLIRuntime {
 public:
  explicit FixedRuntime(std::string tag) : tag_(std::move(tag)) {}
  global::Error RunTurn(const context::Context&, const CLITurn& turn, const CLITurnEvents& ev) override {
    if (ev.TextDelta) ev.TextDelta(tag_ + ":" + turn.Prompt);
    if (ev.TurnUsage) ev.TurnUsage(agentcore::TurnUsage{.InputTokens = 5, .OutputTokens = 3});
    return {};
  }

 private:
  std::string tag_;
};

TEST(CLIRegistryTest, NamesAreNormalisedAndDuplicatesFatal) {
  RegisterCLIRuntime(" Test_Runtime_A ", [](const CLIConfig& cfg) -> global::Result<std::shared_ptr<CLIRuntime>> {
    auto it = cfg.find("__handle");
    if (it == cfg.end()) return global::Error::New("test: no handle");
    return std::shared_ptr<CLIRuntime>(std::make_shared<FixedRuntime>(std::any_cast<std::string>(it->second)));
  });
  for (const char* name : {"test_runtime_a", "TEST_RUNTIME_A", "\ttest_runtime_a\n"}) {
    EXPECT_TRUE(IsCLIService(name)) << name;
  }
  EXPECT_FALSE(IsCLIService("test_runtime_b"));
  try {
    RegisterCLIRuntime("  TEST_runtime_a", [](const CLIConfig&) { return global::Result<std::shared_ptr<CLIRuntime>>(nullptr); });
    FAIL() << "a second registration must fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "agentcore: duplicate CLI runtime for service   TEST_runtime_a");
  }

  auto none = CLIRuntimeFor("test_runtime_b", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  auto failed = CLIRuntimeFor("Test_Runtime_A", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "test: no handle");

  auto rt = CLIRuntimeFor("test_runtime_a", {{"__handle", std::string("h1")}});
  ASSERT_TRUE(rt.ok());
  ASSERT_NE(*rt, nullptr);
  std::string text;
  agentcore::TurnUsage usage;
  CLITurnEvents ev;
  ev.TextDelta = [&](const std::string& t) { text = t; };
  ev.TurnUsage = [&](const agentcore::TurnUsage& u) { usage = u; };
  EXPECT_FALSE((*rt)->RunTurn(context::Background(), CLITurn{.Prompt = "hi"}, ev));
  EXPECT_EQ(text, "h1:hi");
  EXPECT_EQ(usage.OutputTokens, 3);
  // Absent callbacks are skipped.
  EXPECT_FALSE((*rt)->RunTurn(context::Background(), CLITurn{.Prompt = "hi"}, CLITurnEvents{}));
}

// Each server's registry starts empty: a runtime registered under one
// Services is unknown under the next, and registering it again under the
// same one (a package's start-up that runs twice) keeps the first factory.
TEST(CLIRegistryTest, EachRegistryStartsEmptyAndEnsureKeepsTheFirstFactory) {
  const auto fixed = [](std::string tag) {
    return [tag](const CLIConfig&) -> global::Result<std::shared_ptr<CLIRuntime>> {
      return std::shared_ptr<CLIRuntime>(std::make_shared<FixedRuntime>(tag));
    };
  };
  const auto reply_of = [](const std::string& service) {
    std::string text;
    auto rt = CLIRuntimeFor(service, {});
    if (!rt.ok() || *rt == nullptr) return std::string("<none>");
    CLITurnEvents ev;
    ev.TextDelta = [&](const std::string& t) { text = t; };
    (void)(*rt)->RunTurn(context::Background(), CLITurn{.Prompt = "p"}, ev);
    return text;
  };
  {
    global::Installed<CLIRegistry> first = InstallCLIRegistry();
    EXPECT_TRUE(EnsureCLIRuntime(" Agent_X", fixed("one")));
    EXPECT_FALSE(EnsureCLIRuntime("agent_x", fixed("two")));
    EXPECT_EQ(reply_of("AGENT_X"), "one:p");
  }
  global::Installed<CLIRegistry> next = InstallCLIRegistry();
  EXPECT_FALSE(IsCLIService("agent_x"));
  EXPECT_EQ(reply_of("agent_x"), "<none>");
  EXPECT_TRUE(EnsureCLIRuntime("agent_x", fixed("two")));
  EXPECT_EQ(reply_of("agent_x"), "two:p");
}

}  // namespace
}  // namespace agentcore
