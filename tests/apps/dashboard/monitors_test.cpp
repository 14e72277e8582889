// The session-bell reminders and the candle-close alerts, minute by minute
// on a given clock, on SQLite and PostgreSQL: which minutes send, through
// which user's channel (webhook channels posting to a loopback peer), what
// the messages say, what is written back, and that a write-back never
// overwrites a save the user made meanwhile.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/dashboard/candle_close_alert/candle_close_alert.hpp"
#include "apps/dashboard/sessionbell/sessionbell.hpp"
#include "apps/dashboard/types/types.hpp"
#include "db/db_fixture.hpp"
#include "db/owned.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/channels.hpp"
#include "notifications/registry.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using dashboard::types::Widget;
using global::Time;
using nlohmann::json;

constexpr std::uint64_t kAnn = 1, kBob = 2;
constexpr std::uint64_t kAnnChannel = 5, kBobChannel = 6;

global::Location NY() {
  auto l = global::LoadLocation("America/New_York");
  EXPECT_TRUE(l.ok());
  return l.ok() ? *l : global::Location::UTC();
}

// What one channel's peer received, and in which run.
struct Sent {
  Time minute;
  json body;
};

class Peer {
 public:
  Peer()
      : server_([this](const testsupport::Request& r) {
          std::lock_guard lock(mu_);
          bodies_.push_back(json::parse(r.body, nullptr, false));
          return testsupport::Reply{};
        }) {}
  std::string URL() const { return server_.URL() + "/hook"; }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }
  json At(std::size_t i) {
    std::lock_guard lock(mu_);
    return bodies_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<json> bodies_;
  testsupport::LoopbackHTTPServer server_;
};

class MonitorTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<Widget>(&h_);
    AddWebhook(kAnnChannel, kAnn, ann_peer_.URL());
    AddWebhook(kBobChannel, kBob, bob_peer_.URL());
  }

  void AddWebhook(std::uint64_t id, std::uint64_t user, const std::string& url) {
    auto svc = notifications::webhook::NewFromConnection(
        {.ID = id, .Label = "hook", .Type = "webhook", .Config = {{"url", url}}, .UserID = user, .Enabled = true});
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    notifications::DefaultRegistry().Set(id, *svc);
  }

  std::uint64_t Save(std::uint64_t user, std::string_view type, const json& config) {
    Widget w{.UserID = user, .Type = std::string(type)};
    w.Config.emplace();
    for (const auto& [k, v] : config.items()) (*w.Config)[k] = v;
    EXPECT_FALSE(h_.Insert(w));
    return w.ID;
  }

  json StoredConfig(std::uint64_t id) {
    auto w = h_.First<Widget>("id = ?", {id});
    EXPECT_TRUE(w.ok());
    if (!w.ok() || !w->Config) return nullptr;
    return json(*w->Config);
  }

  // Runs `run` at second `second_ms` of every minute from `from` up to
  // (not including) `to`, and returns what Ann's peer received in order
  // with the minute of each.
  template <class Run>
  std::vector<Sent> EveryMinute(const Time& from, const Time& to, int second_ms, Run run) {
    std::vector<Sent> out;
    for (Time m = from; m.Before(to); m = m.Add(std::chrono::minutes(1))) {
      const std::size_t before = ann_peer_.Count();
      EXPECT_FALSE(run(m.Add(std::chrono::milliseconds(second_ms))));
      for (std::size_t i = before; i < ann_peer_.Count(); ++i) out.push_back({m, ann_peer_.At(i)});
    }
    return out;
  }


 public:
  static json Channel(std::uint64_t id, const std::string& message) {
    return {{"id", id}, {"name", "hook"}, {"type", "webhook"},
            {"config", {{"title", "t"}, {"message", message}, {"rcpt", ""}}}};
  }

 protected:
  global::Installed<notifications::EndpointState> endpoints_ = notifications::InstallEndpointState();
  global::Installed<notifications::ServiceRegistry> channels_ = notifications::InstallRegistry();
  // The peers listen on loopback, which webhooks reach only when listed.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  Peer ann_peer_, bob_peer_;
};

// ---------------------------------------------------------------- session bell

const std::string kBellMessage =
    R"({"w":{{.widgetID}},"status":"{{.status}}","countdown":"{{.countdown}}","inAdvance":{{.inAdvance}},)"
    R"("session":"{{.session}}","days":{{.days}},"hours":{{.hours}},"minutes":{{.minutes}}})";

json Bell(const std::string& session, json reminders, json entries = nullptr) {
  json c = {{"session", session}, {"reminders", std::move(reminders)}, {"customSessionTitle", "Desk"}};
  if (!entries.is_null()) c["customSession"] = std::move(entries);
  return c;
}

json Reminder(const std::string& event, std::int64_t value, const std::string& unit, std::uint64_t channel) {
  return {{"event", event},
          {"leadTimeValue", value},
          {"leadTimeInterval", unit},
          {"notificationService", MonitorTest::Channel(channel, kBellMessage)},
          {"lastTriggerTime", "0001-01-01T00:00:00Z"}};
}

TEST_P(MonitorTest, BellRemindersOverATradingDay) {
  const std::uint64_t ahead = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("open", 15, "m", kAnnChannel)}));
  const std::uint64_t both = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("both", 0, "m", kAnnChannel)}));
  const std::uint64_t days = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("open", 1, "d", kAnnChannel)}));
  const std::uint64_t foreign = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("open", 15, "m", kBobChannel)}));
  const std::uint64_t odd = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("noon", 0, "m", kAnnChannel)}));
  const std::uint64_t negative = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("both", -5, "m", kAnnChannel)}));
  // Not bell widgets, or not usable ones: skipped, the others still run.
  Save(kAnn, "sessionBell", Bell("lse", {Reminder("both", 0, "m", kAnnChannel)}));
  Save(kAnn, "sessionBell", Bell("custom", {Reminder("both", 0, "m", kAnnChannel)}));
  Save(kAnn, "notes", Bell("nyse", {Reminder("both", 0, "m", kAnnChannel)}));

  // Tuesday 2026-03-10, 08:00 to 16:10 New York, each run at second 0.
  const global::Location ny = NY();
  const Time from = Time::Date(2026, 3, 10, 8, 0, 0, 0, ny), to = Time::Date(2026, 3, 10, 16, 10, 0, 0, ny);
  auto sent = EveryMinute(from, to, 0, [&](const Time& now) { return dashboard::sessionbell::ProcessReminders(h_, now); });

  struct Want {
    std::uint64_t widget;
    int hour, minute;
    const char* status;
    const char* countdown;
    bool in_advance;
  };
  const Want want[] = {
      {ahead, 9, 15, "open", "00 hours and 15 minutes", true},
      {both, 9, 30, "open", "00 hours and 00 minutes", false},
      {both, 16, 0, "closed", "00 hours and 00 minutes", false},
  };
  ASSERT_EQ(sent.size(), std::size(want));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Time at = sent[i].minute.In(ny);
    EXPECT_EQ(sent[i].body["w"], want[i].widget) << i;
    EXPECT_EQ(at.Hour() * 60 + at.Minute(), want[i].hour * 60 + want[i].minute) << i << ": " << at;
    EXPECT_EQ(sent[i].body["status"], want[i].status) << i;
    EXPECT_EQ(sent[i].body["countdown"], want[i].countdown) << i;
    EXPECT_EQ(sent[i].body["inAdvance"], want[i].in_advance) << i;
    EXPECT_EQ(sent[i].body["session"], "nyse") << i;
  }
  EXPECT_EQ(sent[0].body["minutes"], 15);
  EXPECT_EQ(bob_peer_.Count(), 0u);

  // The trigger times are written back; what never fired keeps its zero.
  auto trigger = [&](std::uint64_t id) { return StoredConfig(id)["reminders"][0]["lastTriggerTime"]; };
  EXPECT_EQ(trigger(ahead), "2026-03-10T09:30:00-04:00");
  EXPECT_EQ(trigger(both), "2026-03-10T16:00:00-04:00");
  for (std::uint64_t id : {days, foreign, odd, negative}) EXPECT_EQ(trigger(id), "0001-01-01T00:00:00Z") << id;
  // The stored config holds exactly the record's keys.
  EXPECT_EQ(StoredConfig(ahead)["reminders"][0]["notificationService"], Channel(kAnnChannel, kBellMessage));
  EXPECT_EQ(StoredConfig(ahead)["customSessionTitle"], "Desk");
}

TEST_P(MonitorTest, BellCustomSessionAndLateStart) {
  // Monday 2026-03-02 in the local zone. The widget is made at 09:20, inside
  // its 15-minute window: the next run sends with the time left.
  const global::Location local = global::Location::Local();
  const std::uint64_t id = Save(kAnn, "sessionBell",
                                Bell("custom", {Reminder("open", 15, "m", kAnnChannel)}, {"Mon, 9:30am - 4pm"}));
  const Time from = Time::Date(2026, 3, 2, 9, 21, 0, 0, local), to = Time::Date(2026, 3, 2, 9, 40, 0, 0, local);
  auto sent = EveryMinute(from, to, 0, [&](const Time& now) { return dashboard::sessionbell::ProcessReminders(h_, now); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].minute.Equal(from));
  EXPECT_EQ(sent[0].body["countdown"], "00 hours and 09 minutes");
  EXPECT_EQ(sent[0].body["session"], "Desk");
  EXPECT_EQ(sent[0].body["w"], id);
}

// A channel that, while it sends, lets the user save the widget: the run's
// write-back comes after the user's save and must leave it alone.
class SavingChannel : public notifications::Service {
 public:
  explicit SavingChannel(std::function<void()> on_send) : on_send_(std::move(on_send)) {}
  std::uint64_t GetID() const override { return kAnnChannel; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return kAnn; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "saving"; }
  global::Error Send(const std::string&, const std::string&, const std::string&) override {
    ++sends;
    on_send_();
    return {};
  }
  global::Error Shutdown() override { return {}; }
  int sends = 0;

 private:
  std::function<void()> on_send_;
};

TEST_P(MonitorTest, WriteBackKeepsWhatTheUserSavedMeanwhile) {
  const json user_version = {{"session", "nyse"}, {"reminders", json::array()}, {"note", "edited"}};
  std::uint64_t bell = 0, candle = 0, target = 0;
  auto channel = std::make_shared<SavingChannel>([&] {
    if (target == 0) return;
    // As the widget route saves: the whole config of the user's row.
    Widget w{.ID = target, .UserID = kAnn, .Type = "x"};
    w.Config.emplace();
    for (const auto& [k, v] : user_version.items()) (*w.Config)[k] = v;
    constexpr std::string_view kFields[] = {"Config"};
    auto n = db::UpdateFields(h_, w, kFields, "user_id = ?", {kAnn});
    ASSERT_TRUE(n.ok() && *n == 1);
  });
  notifications::DefaultRegistry().Set(kAnnChannel, channel);

  bell = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("open", 15, "m", kAnnChannel)}));
  target = bell;
  const Time at = Time::Date(2026, 3, 10, 9, 15, 0, 0, NY());
  ASSERT_FALSE(dashboard::sessionbell::ProcessReminders(h_, at));
  EXPECT_EQ(channel->sends, 1);
  EXPECT_EQ(StoredConfig(bell), user_version);

  const json alert = {{"leadTimeValue", 0}, {"timeframe", {{"value", 15}, {"unit", "m"}}}, {"mode", "once"},
                      {"message", "x"}, {"lastTriggerTime", "0001-01-01T00:00:00Z"}};
  candle = Save(kAnn, "candleCloseAlert",
                {{"alerts", {alert}}, {"notificationService", Channel(kAnnChannel, "{}")}});
  target = candle;
  int pushes = 0;
  ASSERT_FALSE(dashboard::candle_close_alert::ProcessReminders(h_, Time::FromUnix(1'773'000'000).Truncate(std::chrono::hours(1)),
                                                               [&](const Widget&) { ++pushes; }));
  EXPECT_EQ(channel->sends, 2);
  EXPECT_EQ(StoredConfig(candle), user_version);
  EXPECT_EQ(pushes, 0);

  // Without a save in between, the same run does write back.
  target = 0;
  const std::uint64_t plain = Save(kAnn, "sessionBell", Bell("nyse", {Reminder("open", 15, "m", kAnnChannel)}));
  ASSERT_FALSE(dashboard::sessionbell::ProcessReminders(h_, at));
  EXPECT_EQ(StoredConfig(plain)["reminders"][0]["lastTriggerTime"], "2026-03-10T09:30:00-04:00");
}

// ---------------------------------------------------------------- candle-close alerts

const std::string kAlertMessage = R"({"m":"{{.message}}","tf":"{{.timeframe}}","mode":"{{.mode}}"})";

json Alert(const std::string& tag, std::uint64_t value, const std::string& unit, std::int64_t lead,
           const std::string& mode) {
  return {{"leadTimeValue", lead}, {"timeframe", {{"value", value}, {"unit", unit}, {"id", 77}}},
          {"timeframeId", 77},      {"message", tag},
          {"mode", mode},           {"lastTriggerTime", "0001-01-01T00:00:00Z"}};
}

json Alerts(json alerts, std::uint64_t channel = kAnnChannel) {
  return {{"alerts", std::move(alerts)}, {"notificationService", MonitorTest::Channel(channel, kAlertMessage)}};
}

TEST_P(MonitorTest, CandleAlertsOverTwoHours) {
  const std::uint64_t both = Save(kAnn, "candleCloseAlert",
                                  Alerts({Alert("q0", 15, "m", 0, "repeating"), Alert("h0", 1, "h", 0, "")}));
  Save(kAnn, "candleCloseAlert", Alerts({Alert("q1", 15, "m", 1, "repeating")}));
  const std::uint64_t once = Save(kAnn, "candleCloseAlert", Alerts({Alert("once", 1, "h", 5, "once")}));
  // 60m and 0m have no boundaries: skipped, and the widget's 5m alert
  // still fires.
  Save(kAnn, "candleCloseAlert",
       Alerts({Alert("m60", 60, "m", 0, "repeating"), Alert("zero", 0, "m", 0, "repeating"),
               Alert("m5", 5, "m", 0, "repeating")}));
  Save(kAnn, "candleCloseAlert", Alerts({Alert("off", 15, "m", 0, "off")}));
  Save(kAnn, "candleCloseAlert", Alerts({Alert("bob", 15, "m", 0, "repeating")}, kBobChannel));
  json nameless = Alerts({Alert("nameless", 15, "m", 0, "repeating")});
  nameless["notificationService"]["name"] = "";
  Save(kAnn, "candleCloseAlert", nameless);
  json unset = Alerts({Alert("unset", 15, "m", 0, "repeating")});
  unset["notificationService"]["id"] = 0;
  Save(kAnn, "candleCloseAlert", unset);

  std::vector<std::uint64_t> pushed;
  std::map<std::uint64_t, json> last_push;
  // Runs at 10:01 to 12:00 UTC, each a quarter second into its minute.
  const Time base = Time::Date(2026, 3, 10, 10, 0, 0, 0, global::Location::UTC());
  auto sent = EveryMinute(base.Add(std::chrono::minutes(1)), base.Add(std::chrono::minutes(121)), 250,
                          [&](const Time& now) {
                            return dashboard::candle_close_alert::ProcessReminders(h_, now, [&](const Widget& w) {
                              pushed.push_back(w.ID);
                              last_push[w.ID] = json(*w.Config);
                            });
                          });

  std::map<std::string, std::vector<int>> minutes;  // tag -> minutes since 10:00
  for (const Sent& s : sent) {
    minutes[s.body["m"]].push_back(static_cast<int>(s.minute.Sub(base) / std::chrono::minutes(1)));
  }
  auto every = [](int first, int step) {
    std::vector<int> v;
    for (int m = first; m <= 120; m += step) v.push_back(m);
    return v;
  };
  const std::map<std::string, std::vector<int>> want = {
      {"q0", every(15, 15)}, {"h0", {60, 120}}, {"q1", every(14, 15)}, {"once", {55}}, {"m5", every(5, 5)}};
  EXPECT_EQ(minutes, want);
  EXPECT_EQ(bob_peer_.Count(), 0u);
  for (const Sent& s : sent) {
    if (s.body["m"] == "once") EXPECT_EQ(s.body["mode"], "once");
    if (s.body["m"] == "h0") EXPECT_EQ(s.body["tf"], "1h");
    if (s.body["m"] == "q1") EXPECT_EQ(s.body["tf"], "15m");
  }

  // One push per widget and run: the 15m and 1h alerts of one widget fire
  // together at 10:00 and 11:00 and are pushed once each time.
  EXPECT_EQ(std::count(pushed.begin(), pushed.end(), both), 8);
  EXPECT_EQ(std::count(pushed.begin(), pushed.end(), once), 1);
  const json stored = StoredConfig(once);
  EXPECT_EQ(stored["alerts"][0]["mode"], "off");
  EXPECT_EQ(stored["alerts"][0]["lastTriggerTime"], "2026-03-10T11:00:00Z");
  EXPECT_EQ(last_push[once], stored);
  EXPECT_EQ(StoredConfig(both)["alerts"][1]["lastTriggerTime"], "2026-03-10T12:00:00Z");
  EXPECT_EQ(StoredConfig(both)["alerts"][1]["mode"], "");
}

TEST_P(MonitorTest, CandleAlertsOfLongTimeframes) {
  // 4h with lead 0 and 1D with lead 60 over one UTC day; a lead as long as
  // the candle fires one minute after each open.
  Save(kAnn, "candleCloseAlert",
       Alerts({Alert("h4", 4, "h", 0, "repeating"), Alert("d1", 1, "D", 60, "repeating"),
               Alert("long", 15, "m", 15, "repeating")}));
  // Runs from 00:01 to 24:00 UTC.
  const Time base = Time::Date(2026, 3, 10, 0, 0, 0, 0, global::Location::UTC());
  auto sent = EveryMinute(base.Add(std::chrono::minutes(1)), base.Add(std::chrono::minutes(24 * 60 + 1)), 0,
                          [&](const Time& now) {
                            return dashboard::candle_close_alert::ProcessReminders(h_, now, [](const Widget&) {});
                          });
  std::map<std::string, std::vector<int>> minutes;
  for (const Sent& s : sent) {
    minutes[s.body["m"]].push_back(static_cast<int>(s.minute.Sub(base) / std::chrono::minutes(1)));
  }
  EXPECT_EQ(minutes["h4"], (std::vector<int>{240, 480, 720, 960, 1200, 1440}));
  EXPECT_EQ(minutes["d1"], (std::vector<int>{23 * 60}));
  ASSERT_EQ(minutes["long"].size(), 96u);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(minutes["long"][i], static_cast<int>(i) * 15 + 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Engines, MonitorTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
