// The store on the process monitor: its database, its tickers and its
// retention; the last flush when the server announces its shutdown.

#include "events/bus.hpp"
#include "events/events.hpp"
#include "monitor/monitor.hpp"
#include "ratelimit/history/history.hpp"

namespace ratelimit::history {

namespace {

class MonitorTickers : public TickerHost {
 public:
  void RegisterTicker(const std::string& name, std::chrono::nanoseconds interval,
                      std::function<void(clk::TimePoint)> fn) override {
    monitor::RegisterTicker(name, interval, std::move(fn));
  }
  void UnregisterTicker(const std::string& name) override { monitor::UnregisterTicker(name); }
  int RetentionDays() const override { return static_cast<int>(monitor::RetentionDays()); }
};

}  // namespace

global::Error StartOnMonitor() {
  // Holds nothing of its own: every call goes to the installed monitor, so
  // one adapter serves every Services in turn.
  static MonitorTickers tickers;
  if (auto err = Init(monitor::DB(), &tickers)) return err;
  events::Default().Subscribe<events::Shutdown>([](const events::Shutdown&) { Shutdown(); });
  return {};
}

}  // namespace ratelimit::history
