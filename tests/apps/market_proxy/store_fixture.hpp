#pragma once
// A candle store on a fresh file in a temporary data directory, with its
// own scheduler (SQLite, fake clock, so nothing fires by itself) and the
// broadcasts it makes recorded.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/market_proxy/storage.hpp"
#include "clk/clock.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "scheduler/scheduler.hpp"
#include "support/temp_dir.hpp"

namespace mptest {

using market_proxy::Candle;

inline Candle C(std::string symbol, std::int64_t t, std::string o, std::string h, std::string l, std::string c,
                std::string v) {
  return Candle{.Symbol = std::move(symbol),
                .OpenTime = t,
                .Open = std::move(o),
                .High = std::move(h),
                .Low = std::move(l),
                .Close = std::move(c),
                .Volume = std::move(v)};
}

}  // namespace mptest

namespace market_proxy {
inline void PrintTo(const Candle& c, std::ostream* os) {
  *os << "{" << c.Symbol << " " << c.OpenTime << " o=" << c.Open << " h=" << c.High << " l=" << c.Low
      << " c=" << c.Close << " v=" << c.Volume << (c.IsClosed ? " closed" : "") << "}";
}
}  // namespace market_proxy

namespace mptest {

/// 2024-01-01T00:00:00Z.
inline constexpr std::int64_t k2024 = 1'704'067'200;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (dir_ / "sched.db") + std::string(db::kSQLiteParams),
                       .max_open = 4,
                       .max_idle = 4});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    sched_db_ = *h;
    sched_ = scheduler::NewScheduler(sched_db_, {}, {.clock = &clock_, .workers = 2});
  }

  std::unique_ptr<market_proxy::Storage> Make(std::string path = "",
                                              std::function<global::Error()> before_commit = nullptr,
                                              std::function<void(const std::string&)> after_metadata_count = nullptr) {
    auto s = std::make_unique<market_proxy::Storage>(market_proxy::StorageOptions{
        .path = path.empty() ? dir_ / "market_proxy.duckdb" : path,
        .data_dir = dir_.Path(),
        .scheduler = sched_.get(),
        .broadcast = [this](std::string_view event, const json::Value& data) {
          std::lock_guard lk(mu_);
          events_.emplace_back(std::string(event), data);
        },
        .clock = &clock_,
        .before_commit = std::move(before_commit),
        .after_metadata_count = std::move(after_metadata_count),
    });
    return s;
  }

  market_proxy::Storage& Store() {
    if (!store_) {
      store_ = Make();
      EXPECT_FALSE(store_->WaitReady(context::Background()));
    }
    return *store_;
  }

  std::vector<std::pair<std::string, json::Value>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  std::vector<Candle> All(const std::string& symbol) {
    auto rows = Store().GetCandles(symbol, global::Time::FromUnix(0), global::Time::FromUnix(4'000'000'000), "asc", 0);
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() ? *rows : std::vector<Candle>{};
  }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(k2024 + 30 * 86'400)};
  db::DB sched_db_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<market_proxy::Storage> store_;  // ends before the scheduler
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace mptest
