#include "apps/journal/aggregate.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "crypto/digest.hpp"

namespace journal {
namespace {

using types::Decimal;
using types::Execution;
using types::Position;

struct Accumulator {
  int open_idx = -1;
  Decimal entry_amount, entry_quote, exit_amount, exit_quote, fees;
  global::Time opened_at;
};

int SignOf(const Decimal& d) { return d.Sign(); }

global::Result<Decimal> Quotient(const Decimal& a, const Decimal& b) { return a.Div(b); }

// What the opening fill gives a new position.
Position NewPosition(const Execution& f, int direction_sign, const AggregationKeyParts& key) {
  Position p;
  p.UserID = f.UserID;
  p.AccountLabel = f.AccountLabel;
  p.Symbol = f.Symbol;
  p.SymbolKey = f.SymbolKey;
  p.Base = f.Base;
  p.Quote = f.Quote;
  p.AssetType = f.AssetType;
  p.AssetAddress = f.AssetAddress;
  p.Manual = f.Manual;
  p.OpenedAt = f.ExecutedAt;
  if (direction_sign < 0) p.Direction = std::string(types::kDirectionShort);
  p.AggregationKey = makeAggregationKey(key, f.ExecutedAt);
  return p;
}

class GroupRun {
 public:
  GroupRun(const std::vector<Execution>& in, std::chrono::nanoseconds window, const AggregationKeyParts& key,
           Aggregation& out)
      : in_(in), window_(window), key_(key), out_(out) {}

  global::Error Run(const std::vector<int>& order) {
    Decimal q;
    for (int idx : order) {
      const Execution& f = in_[idx];
      const bool sell = f.Side == types::kSideSell;
      const Decimal s = sell ? -f.Amount : f.Amount;
      const Decimal q2 = q + s;
      const int b = SignOf(q), c = SignOf(q2);
      if (b == 0 && c != 0) {
        OpenOrConsolidate(f, c);
        if (auto err = Add(f, idx, f.Amount, true)) return err;
        last_closed_.reset();
      } else if (b != 0 && c == 0) {
        if (auto err = Add(f, idx, f.Amount, false)) return err;
        if (auto err = Close(f.ExecutedAt)) return err;
        last_closed_ = *acc_;
        acc_.reset();
      } else if (b != 0 && c == b) {
        if (auto err = Add(f, idx, f.Amount, SignOf(s) == b)) return err;
      } else if (b != 0 && c == -b) {
        const Decimal p = q.Abs();
        const Decimal r = f.Amount - p;
        if (auto err = Add(f, idx, p, false)) return err;
        if (auto err = Close(f.ExecutedAt)) return err;
        last_closed_ = *acc_;
        acc_.reset();
        OpenOrConsolidate(f, c);
        if (auto err = AddOpening(f, r)) return err;
        out_.splits.push_back({idx, p, r, acc_->open_idx});
        last_closed_.reset();
      }
      q = q2;
    }
    if (acc_) return FinishOpen();
    return {};
  }

 private:
  void OpenOrConsolidate(const Execution& f, int c) {
    if (window_.count() > 0 && last_closed_) {
      const Position& prev = out_.positions[last_closed_->open_idx];
      if (prev.ClosedAt) {
        const auto gap = f.ExecutedAt.Sub(*prev.ClosedAt);
        if (gap.count() >= 0 && gap <= window_) {
          Position& p = out_.positions[last_closed_->open_idx];
          p.Status = std::string(types::kStatusOpen);
          p.ClosedAt.reset();
          p.AvgExit = Decimal();
          p.RealizedPnLQuote = Decimal();
          acc_ = *last_closed_;
          return;
        }
      }
    }
    out_.positions.push_back(NewPosition(f, c, key_));
    acc_ = Accumulator{};
    acc_->open_idx = static_cast<int>(out_.positions.size()) - 1;
    acc_->opened_at = f.ExecutedAt;
  }

  global::Result<Decimal> FeeShare(const Execution& f, const Decimal& a) {
    if (f.Amount.IsZero()) return Decimal();
    // The whole fill: the quotient is exactly 1.
    if (a == f.Amount) return f.Fee;
    auto share = Quotient(a, f.Amount);
    if (!share.ok()) return share.error();
    return f.Fee.Mul(*share);
  }

  // The fill's share without assigning it (the second part of a split).
  global::Error AddSums(const Execution& f, const Decimal& a, bool opening) {
    auto value = a.Mul(f.Price);
    if (!value.ok()) return value.error();
    auto fee = FeeShare(f, a);
    if (!fee.ok()) return fee.error();
    if (opening) {
      acc_->entry_amount = acc_->entry_amount + a;
      acc_->entry_quote = acc_->entry_quote + *value;
    } else {
      acc_->exit_amount = acc_->exit_amount + a;
      acc_->exit_quote = acc_->exit_quote + *value;
    }
    acc_->fees = acc_->fees + *fee;
    return {};
  }

  global::Error Add(const Execution& f, int idx, const Decimal& a, bool opening) {
    if (auto err = AddSums(f, a, opening)) return err;
    out_.assignments[idx] = acc_->open_idx;
    return {};
  }
  global::Error AddOpening(const Execution& f, const Decimal& a) { return AddSums(f, a, true); }

  global::Result<Decimal> Realized(const std::string& direction) {
    if (acc_->exit_amount.IsZero()) return Decimal();
    Decimal e;
    if (!acc_->entry_amount.IsZero()) {
      auto q = Quotient(acc_->entry_quote, acc_->entry_amount);
      if (!q.ok()) return q.error();
      e = *q;
    }
    auto x = Quotient(acc_->exit_quote, acc_->exit_amount);
    if (!x.ok()) return x.error();
    const Decimal d = direction == types::kDirectionShort ? e - *x : *x - e;
    auto gross = d.Mul(acc_->exit_amount);
    if (!gross.ok()) return gross.error();
    return *gross - acc_->fees;
  }

  global::Error Averages(Position& p) {
    if (!acc_->entry_amount.IsZero()) {
      auto avg = Quotient(acc_->entry_quote, acc_->entry_amount);
      if (!avg.ok()) return avg.error();
      p.AvgEntry = *avg;
    }
    if (!acc_->exit_amount.IsZero()) {
      auto avg = Quotient(acc_->exit_quote, acc_->exit_amount);
      if (!avg.ok()) return avg.error();
      p.AvgExit = *avg;
      auto pnl = Realized(p.Direction);
      if (!pnl.ok()) return pnl.error();
      p.RealizedPnLQuote = *pnl;
    }
    p.FeesTotalQuote = acc_->fees;
    return {};
  }

  global::Error Close(const global::Time& at) {
    Position& p = out_.positions[acc_->open_idx];
    p.Status = std::string(types::kStatusClosed);
    p.ClosedAt = at;
    if (!acc_->entry_amount.IsZero()) p.QtyTotal = acc_->entry_amount;
    return Averages(p);
  }

  global::Error FinishOpen() {
    Position& p = out_.positions[acc_->open_idx];
    if (!acc_->entry_amount.IsZero()) p.QtyTotal = acc_->entry_amount - acc_->exit_amount;
    return Averages(p);
  }

  const std::vector<Execution>& in_;
  std::chrono::nanoseconds window_;
  const AggregationKeyParts& key_;
  Aggregation& out_;
  std::optional<Accumulator> acc_;
  std::optional<Accumulator> last_closed_;
};

}  // namespace

std::string AggregationKeyParts::String() const {
  std::string s;
  s.reserve(AccountLabel.size() + Symbol.size() + AssetType.size() + AssetAddress.size() + 3);
  s.append(AccountLabel).append("|").append(Symbol).append("|").append(AssetType).append("|").append(AssetAddress);
  return s;
}

std::string makeAggregationKey(const AggregationKeyParts& key, const global::Time& opened_at) {
  return crypto::Sha256Hex(key.String() + "|" + std::to_string(opened_at.UnixNano())).substr(0, 32);
}

global::Result<Aggregation> AggregateExecutions(const std::vector<Execution>& executions,
                                                std::chrono::nanoseconds window) {
  Aggregation out;
  out.assignments.assign(executions.size(), -1);
  std::map<std::string, std::pair<AggregationKeyParts, std::vector<int>>> groups;
  for (int i = 0; i < static_cast<int>(executions.size()); ++i) {
    const Execution& e = executions[i];
    AggregationKeyParts key{e.AccountLabel, e.Symbol, e.AssetType, e.AssetAddress};
    auto& g = groups[key.String()];
    if (g.second.empty()) g.first = std::move(key);
    g.second.push_back(i);
  }
  for (auto& [text, group] : groups) {
    auto& order = group.second;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const int c = executions[a].ExecutedAt.Compare(executions[b].ExecutedAt);
      if (c != 0) return c < 0;
      return executions[a].ID < executions[b].ID;
    });
    GroupRun run(executions, window, group.first, out);
    if (auto err = run.Run(order)) return err;
  }
  return out;
}

}  // namespace journal
