// The trader's notifications: the owner's switch and configuration, the
// owner's own channel only, and the templates rendered over the data keys
// of a trade and of a scale-out close.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>

#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "zelk5/yqv/strat/notifier.hpp"

namespace zelk5::yqv::strat {
namespace {

using ::global::Time;

class RecordingChannel : public notifications::Service {
 public:
  RecordingChannel(std::uint64_t id, std::uint64_t user_id) : id_(id), user_id_(user_id) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return user_id_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "recorder"; }
  ::global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    std::lock_guard lock(mu_);
    sent_.push_back({title, message, rcpt});
    return {};
  }
  ::global::Error Shutdown() override { return {}; }
  std::vector<std::array<std::string, 3>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::uint64_t id_, user_id_;
  mutable std::mutex mu_;
  std::vector<std::array<std::string, 3>> sent_;
};

trigger::Trigger Owned(std::uint64_t user) {
  trigger::Trigger t;
  t.ID = 7;
  t.UserID = user;
  t.RangeType = "custom";
  t.Market.Symbol = "BTC-USD";
  t.Market.PricePrecision = 2;
  t.Market.QuantityPrecision = 3;
  return t;
}

std::string Config(std::uint64_t channel, const char* title, const char* message, const char* rcpt) {
  return json::Dump(json::Value{{"id", channel},
                                {"name", "hook"},
                                {"type", "webhook"},
                                {"config", {{"title", title}, {"message", message}, {"rcpt", rcpt}}}});
}

TEST(Notifier, OnlyTheOwnersEnabledChannelGetsTheRenderedTrade) {
  auto registry = notifications::InstallRegistry();
  auto mine = std::make_shared<RecordingChannel>(11, 3);
  auto theirs = std::make_shared<RecordingChannel>(12, 4);
  notifications::DefaultRegistry().Set(11, mine);
  notifications::DefaultRegistry().Set(12, theirs);

  const std::string tmpl = Config(11, "{{.symbol}} {{.direction}}",
                                  "id={{.id}} size={{.size}} at={{.avgEntryPrice}} sl={{.sl}} tp={{.tp}} "
                                  "opened={{.opened}} failed={{.failed}} error={{.error}}",
                                  "to-{{.id}}");
  struct Case {
    const char* what;
    bool enabled;
    std::string config;
    std::size_t mine, theirs;
  };
  const std::vector<Case> cases = {
      {"switched off", false, tmpl, 0, 0},
      {"left at {}", true, "{}", 0, 0},
      {"not a configuration", true, "{not json", 0, 0},
      {"another user's channel ID", true, Config(12, "t", "m", "r"), 0, 0},
      {"an unknown channel ID", true, Config(99, "t", "m", "r"), 0, 0},
      {"the owner's channel", true, tmpl, 1, 0},
  };
  for (const auto& c : cases) {
    std::size_t before = mine->Sent().size();
    auto n = NewChannelNotifier({.enabled = [&](std::uint64_t user, std::string_view key) {
                                   return user == 3 && key == kKeyEnableTradeNotification && c.enabled;
                                 },
                                 .config = [&](std::uint64_t user, std::string_view key) {
                                   return user == 3 && key == kKeyTradeNotification ? c.config : std::string("{}");
                                 }});
    Signal s;
    s.Direction = "buy";
    s.Quantity = num::FromString("0.01237");
    s.Price = num::FromString("64250.5");
    s.StopLoss = num::FromString("63000");
    s.TakeProfit = num::NaN();
    s.Timestamp = Time::FromUnix(1704067200);
    n->Trade(Owned(3), {.TradeID = 42, .Sig = s, .Failed = false, .Message = ""});
    EXPECT_EQ(mine->Sent().size() - before, c.mine) << c.what;
    EXPECT_EQ(theirs->Sent().size(), c.theirs) << c.what;
  }
  ASSERT_EQ(mine->Sent().size(), 1U);
  const auto sent = mine->Sent()[0];
  EXPECT_EQ(sent[0], "BTC-USD buy");
  EXPECT_EQ(sent[1],
            "id=42 size=0.012 at=64250.50 sl=63000.00 tp=NaN opened=2024-01-01T00:00:00Z failed=false error=");
  EXPECT_EQ(sent[2], "to-42");
  notifications::DefaultRegistry().Remove(11);
  notifications::DefaultRegistry().Remove(12);
}

TEST(Notifier, RefusedTradeAndScaleOutData) {
  trigger::Trigger t = Owned(3);
  Signal s;
  s.Direction = "sell";
  s.Quantity = num::FromString("2");
  s.Price = num::FromString("99");
  s.StopLoss = num::FromString("120");
  s.TakeProfit = num::FromString("80");
  s.Timestamp = Time::FromUnix(1704067200);
  auto data = TradeData(t, {.TradeID = 0, .Sig = s, .Failed = true,
                            .Message = "Already in position in the same direction."});
  EXPECT_EQ(*data["id"].Json(), 0);
  EXPECT_EQ(*data["failed"].Json(), true);
  EXPECT_EQ(*data["error"].Json(), "Already in position in the same direction.");
  EXPECT_EQ(*data["timeRange"].Json(), t.FormatTimeRange());

  struct Case {
    double progress, amount;
    const char *progress_text, *amount_text;
  };
  for (const Case& c : {Case{0.5, 0.25, "50%", "25%"}, Case{1.0, 0.125, "100%", "12%"}, Case{0.333, 1, "33%", "100%"}}) {
    auto so = ScaleOutData(t, {.Level = 1, .Quantity = num::FromString("1.5"), .Error = "", .Progress = c.progress,
                               .Amount = c.amount});
    EXPECT_EQ(*so["progress"].Json(), c.progress_text);
    EXPECT_EQ(*so["amount"].Json(), c.amount_text);
    EXPECT_EQ(*so["qty"].Json(), "1.500");
    EXPECT_EQ(*so["levelIdx"].Json(), 1);
    EXPECT_EQ(*so["failed"].Json(), false);
  }
  auto failed = ScaleOutData(t, {.Level = 0, .Quantity = num::One(), .Error = "rejected", .Progress = 0.5,
                                 .Amount = 0.5});
  EXPECT_EQ(*failed["failed"].Json(), true);
  EXPECT_EQ(*failed["error"].Json(), "rejected");
}

}  // namespace
}  // namespace zelk5::yqv::strat
