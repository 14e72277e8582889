// Widgets per second of one session-bell reminders run over 10,000 bell
// widgets of 100 users (half NYSE, half custom week sessions, two reminders
// each; a minute in which none is due) against reading the same rows and
// decoding each widget's config alone. Both read the same SQLite file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/dashboard/sessionbell/sessionbell.hpp"
#include "apps/dashboard/types/types.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/mapstruct.hpp"

namespace {

constexpr int kWidgets = 10000;

using dashboard::types::Widget;

nlohmann::json Reminder(const std::string& event, int lead) {
  return {{"event", event},
          {"leadTimeValue", lead},
          {"leadTimeInterval", "m"},
          {"notificationService",
           {{"id", 5}, {"name", "hook"}, {"type", "webhook"},
            {"config", {{"title", "Bell"}, {"message", "{{.session}} {{.status}} in {{.countdown}}"}, {"rcpt", ""}}}}},
          {"lastTriggerTime", "0001-01-01T00:00:00Z"}};
}

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("bell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir / "main.db").string() + std::string(db::kSQLiteParams)});
    if (!h.ok()) throw std::runtime_error(h.error().Text());
    main = *h;
    db::EnsureTable<Widget>(&main);
    std::vector<Widget> rows;
    for (int i = 0; i < kWidgets; ++i) {
      nlohmann::json c = {{"session", i % 2 ? "custom" : "nyse"},
                          {"customSessionTitle", "Desk"},
                          {"reminders", {Reminder("open", 15), Reminder("close", 5)}}};
      if (i % 2) c["customSession"] = {"Mon, 9:30am - 4pm", "tue, 9:30-16:00", "Wed, 9 - 17", "thu,10-18"};
      Widget w{.UserID = static_cast<std::uint64_t>(1 + i % 100), .Type = "sessionBell", .Width = 2, .Height = 2};
      w.Config.emplace();
      for (const auto& [k, v] : c.items()) (*w.Config)[k] = v;
      rows.push_back(std::move(w));
    }
    if (auto err = main.InsertMany(rows)) throw std::runtime_error(err.Text());
  }
  ~Fixture() {
    main.Close();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  db::DB main;
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Tuesday 2026-03-10, 11:00 New York: both kinds are open, nothing is due.
global::Time Now() { return global::Time::FromUnix(1'773'154'800); }

void BM_RemindersRun(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    if (auto err = dashboard::sessionbell::ProcessReminders(f.main, Now())) throw std::runtime_error(err.Text());
  }
  state.SetItemsProcessed(state.iterations() * kWidgets);
}

void BM_ReadAndDecodeAlone(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto rows = f.main.Find<Widget>("type = ?", {std::string("sessionBell")});
    if (!rows.ok() || rows->size() != kWidgets) throw std::runtime_error("rows");
    std::size_t reminders = 0;
    for (const Widget& w : *rows) {
      nlohmann::json m = nlohmann::json::object();
      for (const auto& [k, v] : *w.Config) m[k] = v;
      dashboard::sessionbell::SessionBellWidgetConfig cfg;
      if (auto err = global::MapToStruct(m, cfg)) throw std::runtime_error(err.Text());
      reminders += cfg.Reminders.size();
    }
    benchmark::DoNotOptimize(reminders);
  }
  state.SetItemsProcessed(state.iterations() * kWidgets);
}

BENCHMARK(BM_ReadAndDecodeAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RemindersRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
