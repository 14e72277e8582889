#include "zelk5/yqv/strat/db_persister.hpp"

#include <cctype>

#include "global/format.hpp"

namespace zelk5::yqv::strat {
namespace {

namespace rp = rangeprovider;
using ::global::Time;
using yqv::global::kErrNoDatabase;

std::string Plain(const num::Num& x) { return num::IsNaN(x) ? "NaN" : x->PlainString(false); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class DBPersister final : public Persister {
 public:
  DBPersister(db::DB h, trigger::Trigger t) : h_(std::move(h)), t_(std::move(t)) {}

  ::global::Error CloseOpenTrade() override {
    if (!h_) return kErrNoDatabase;
    auto n = h_.Exec("UPDATE zelk5_yqv_trade SET status = ?, closed = ? WHERE user_id = ? AND trigger_id = ? AND "
                     "status = ?",
                     {yqv::global::kTradeClosed, Time::Now(), t_.UserID, t_.ID, yqv::global::kTradeOpen});
    return n.ok() ? ::global::Error() : n.error();
  }

  ::global::Result<std::uint64_t> InsertSignal(std::uint64_t range_id, const Signal& s,
                                              const Time& generated) override {
    if (!h_) return kErrNoDatabase;
    if (range_id == 0) return ::global::Errorf("rangeID is required");
    yqv::global::Signal row;
    row.UserID = t_.UserID;
    row.AccountID = t_.AccountID;
    row.TriggerID = t_.ID;
    row.RangeID = range_id;
    row.Direction = Upper(s.Direction);
    row.QuoteAmount = Plain(s.QuoteAmount);
    row.BaseCurrency = s.BaseCurrency;
    row.GeneratedAt = generated.UTC();
    row.Price = Plain(s.Price);
    row.StopLoss = Plain(s.StopLoss);
    row.TakeProfit = Plain(s.TakeProfit);
    row.AggressionLevel = 0;
    row.ExecutionType = yqv::global::kExecMarket;
    auto found = h_.First<yqv::global::Signal>(
        "user_id = ? AND trigger_id = ? AND range_id = ? AND generated_at = ? AND direction = ?",
        {row.UserID, row.TriggerID, row.RangeID, row.GeneratedAt, row.Direction});
    if (found.ok()) return found->ID;
    if (!found.error().Is(::global::errs::kNotFound)) return found.error();
    if (auto err = h_.Insert(row)) return err;
    return row.ID;
  }

  ::global::Result<std::uint64_t> InsertTrade(std::uint64_t range_id, std::uint64_t signal_id, const Signal& s,
                                             const std::string& size, const Time& opened) override {
    if (!h_) return kErrNoDatabase;
    if (range_id == 0 || signal_id == 0) return ::global::Errorf("rangeID and signalID are required");
    yqv::global::Trade row;
    row.UserID = t_.UserID;
    row.TriggerID = t_.ID;
    row.RangeID = range_id;
    row.SignalID = signal_id;
    row.Market.Symbol = t_.Market.Symbol;
    row.AccountID = t_.AccountID;
    row.Size = size;
    row.AvgEntryPrice = Plain(s.Price);
    row.Direction = Upper(s.Direction);
    row.Opened = opened.UTC();
    row.Status = yqv::global::kTradeOpen;
    if (auto err = row.Save(h_)) return err;
    return row.ID;
  }

  ::global::Result<std::optional<yqv::global::Trade>> LoadOpenTrade() override {
    if (!h_) return kErrNoDatabase;
    // The newest by opening time (the ID breaks ties), whatever order the
    // rows were written in.
    auto found = h_.Find<yqv::global::Trade>("user_id = ? AND trigger_id = ? AND status = ?",
                                             {t_.UserID, t_.ID, yqv::global::kTradeOpen},
                                             {.order = "opened DESC, id DESC", .limit = 1});
    if (!found.ok()) return found.error();
    if (found->empty()) return std::optional<yqv::global::Trade>();
    return std::optional<yqv::global::Trade>(std::move(found->front()));
  }

  ::global::Result<std::uint64_t> UpsertRange(const rp::RangePtr& r) override {
    if (!h_) return kErrNoDatabase;
    if (!rp::IsValid(r)) return ::global::Errorf("range is nil or invalid");
    Time start = r->StartTime.UTC();
    Time end = r->EndTime.UTC();
    if (r->Status == rp::kActive) {
      auto n = h_.Exec(
          "UPDATE zelk5_yqv_ranges SET status = ?, updated_at = ? WHERE user_id = ? AND trigger_id = ? AND "
          "status = ? AND NOT (start_time = ? AND end_time = ?)",
          {rp::kPast, Time::Now(), t_.UserID, t_.ID, rp::kActive, start, end});
      if (!n.ok()) return n.error();
    }
    auto found = h_.First<yqv::global::Range>("user_id = ? AND trigger_id = ? AND start_time = ? AND end_time = ?",
                                              {t_.UserID, t_.ID, start, end});
    if (!found.ok() && !found.error().Is(::global::errs::kNotFound)) return found.error();
    Time now = Time::Now();
    if (!found.ok()) {
      yqv::global::Range row;
      row.UserID = t_.UserID;
      row.TriggerID = t_.ID;
      row.StartTime = start;
      row.EndTime = end;
      row.Top = Plain(r->Top);
      row.Bottom = Plain(r->Bottom);
      row.Status = r->Status;
      row.CreatedAt = now;
      row.UpdatedAt = now;
      if (auto err = h_.Insert(row)) return err;
      return row.ID;
    }
    yqv::global::Range row = std::move(*found);
    row.Top = Plain(r->Top);
    row.Bottom = Plain(r->Bottom);
    row.Status = r->Status;
    row.UpdatedAt = now;
    if (auto n = h_.Update(row); !n.ok()) return n.error();
    return row.ID;
  }

 private:
  db::DB h_;
  trigger::Trigger t_;
};

}  // namespace

std::shared_ptr<Persister> NewDBPersister(db::DB h, const trigger::Trigger& t) {
  return std::make_shared<DBPersister>(std::move(h), t);
}

}  // namespace zelk5::yqv::strat
