#include "apps/journal/aggregate.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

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
    // A market's fills lie far apart in the input: the walk would wait on
    // memory for each one, so the fields it reads are fetched a few fills
    // ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + kAhead < order.size()) {
        const Execution& next = in_[order[k + kAhead]];
        __builtin_prefetch(&next.Side);
        __builtin_prefetch(&next.Amount);
        __builtin_prefetch(&next.Fee);
        __builtin_prefetch(&next.ExecutedAt);
      }
      const int idx = order[k];
      const Execution& f = in_[idx];
      const bool sell = f.Side == types::kSideSell;
      const Decimal s = sell ? -f.Amount : f.Amount;
      const Decimal q2 = q + s;
      const int b = SignOf(q), c = SignOf(q2);
      if (b == 0 && c != 0) {
        if (auto err = OpenOrConsolidate(f, c)) return err;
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
        if (auto err = OpenOrConsolidate(f, c)) return err;
        if (auto err = AddOpening(f, r)) return err;
        out_.splits.push_back({idx, p, r, acc_->open_idx});
        last_closed_.reset();
      }
      q = q2;
    }
    if (acc_) return FinishOpen();
    if (last_closed_) return Settle(*last_closed_);
    return {};
  }

 private:
  // A closed position's averages and result are computed once it is known
  // not to reopen: a re-entry inside the window would discard them.
  global::Error OpenOrConsolidate(const Execution& f, int c) {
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
          return {};
        }
      }
    }
    if (last_closed_) {
      if (auto err = Settle(*last_closed_)) return err;
    }
    out_.positions.push_back(NewPosition(f, c, key_));
    acc_ = Accumulator{};
    acc_->open_idx = static_cast<int>(out_.positions.size()) - 1;
    acc_->opened_at = f.ExecutedAt;
    return {};
  }

  // Adds the fee share of `a` out of the fill to the sums.
  global::Error AddFeeShare(const Execution& f, const Decimal& a) {
    if (f.Amount.IsZero()) return {};
    // The whole fill: the quotient is exactly 1.
    if (a == f.Amount) {
      acc_->fees = acc_->fees + f.Fee;
      return {};
    }
    auto share = Quotient(a, f.Amount);
    if (!share.ok()) return share.error();
    auto fee = f.Fee.Mul(*share);
    if (!fee.ok()) return fee.error();
    acc_->fees = acc_->fees + *fee;
    return {};
  }

  // The fill's share without assigning it (the second part of a split).
  global::Error AddSums(const Execution& f, const Decimal& a, bool opening) {
    auto value = a.Mul(f.Price);
    if (!value.ok()) return value.error();
    if (opening) {
      acc_->entry_amount = acc_->entry_amount + a;
      acc_->entry_quote = acc_->entry_quote + *value;
    } else {
      acc_->exit_amount = acc_->exit_amount + a;
      acc_->exit_quote = acc_->exit_quote + *value;
    }
    return AddFeeShare(f, a);
  }

  global::Error Add(const Execution& f, int idx, const Decimal& a, bool opening) {
    if (auto err = AddSums(f, a, opening)) return err;
    out_.assignments[idx] = acc_->open_idx;
    return {};
  }
  global::Error AddOpening(const Execution& f, const Decimal& a) { return AddSums(f, a, true); }

  // The averages and the result from the sums of `a`; each quotient is
  // taken once.
  static global::Error Averages(const Accumulator& a, Position& p) {
    Decimal entry;
    if (!a.entry_amount.IsZero()) {
      auto avg = Quotient(a.entry_quote, a.entry_amount);
      if (!avg.ok()) return avg.error();
      entry = *avg;
      p.AvgEntry = entry;
    }
    if (!a.exit_amount.IsZero()) {
      auto avg = Quotient(a.exit_quote, a.exit_amount);
      if (!avg.ok()) return avg.error();
      p.AvgExit = *avg;
      const Decimal d = p.Direction == types::kDirectionShort ? entry - *avg : *avg - entry;
      auto gross = d.Mul(a.exit_amount);
      if (!gross.ok()) return gross.error();
      p.RealizedPnLQuote = *gross - a.fees;
    }
    p.FeesTotalQuote = a.fees;
    return {};
  }

  global::Error Settle(const Accumulator& a) { return Averages(a, out_.positions[a.open_idx]); }

  global::Error Close(const global::Time& at) {
    Position& p = out_.positions[acc_->open_idx];
    p.Status = std::string(types::kStatusClosed);
    p.ClosedAt = at;
    if (!acc_->entry_amount.IsZero()) p.QtyTotal = acc_->entry_amount;
    return {};
  }

  global::Error FinishOpen() {
    Position& p = out_.positions[acc_->open_idx];
    if (!acc_->entry_amount.IsZero()) p.QtyTotal = acc_->entry_amount - acc_->exit_amount;
    return Averages(*acc_, p);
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
  std::string text = key.String();
  text.append("|").append(std::to_string(opened_at.UnixNano()));
  std::string hex = crypto::Sha256Hex(text);
  hex.resize(32);
  return hex;
}

global::Result<Aggregation> AggregateExecutions(const std::vector<Execution>& executions,
                                                std::chrono::nanoseconds window) {
  Aggregation out;
  out.assignments.assign(executions.size(), -1);
  // Markets by key text; the groups run in byte order of that text.
  struct Group {
    std::string text;
    AggregationKeyParts key;
    std::vector<int> order;
    const Execution* last = nullptr;  // the latest fill added
    bool sorted = true;               // fills added in (time, ID) order so far
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, int> index;
  std::string text;
  for (int i = 0; i < static_cast<int>(executions.size()); ++i) {
    const Execution& e = executions[i];
    text.clear();
    text.append(e.AccountLabel).append("|").append(e.Symbol).append("|").append(e.AssetType).append("|").append(
        e.AssetAddress);
    auto [it, fresh] = index.try_emplace(text, static_cast<int>(groups.size()));
    if (fresh) groups.push_back({text, {e.AccountLabel, e.Symbol, e.AssetType, e.AssetAddress}, {}});
    Group& g = groups[it->second];
    // Whether the group comes in time order is noted here, while the fill
    // is at hand, instead of in a second pass over the scattered fills.
    if (g.sorted && g.last != nullptr) {
      const int c = e.ExecutedAt.Compare(g.last->ExecutedAt);
      if (c < 0 || (c == 0 && e.ID < g.last->ID)) g.sorted = false;
    }
    g.last = &e;
    g.order.push_back(i);
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.text < b.text; });
  // A position takes at least one fill; most take several. Room set aside
  // up front spares the copies of a growing list.
  out.positions.reserve(executions.size() / 4 + 1);
  for (Group& group : groups) {
    auto& order = group.order;
    const auto before = [&](int a, int b) {
      const int c = executions[a].ExecutedAt.Compare(executions[b].ExecutedAt);
      if (c != 0) return c < 0;
      return executions[a].ID < executions[b].ID;
    };
    // Fills read from the store come in time order already.
    if (!group.sorted) std::stable_sort(order.begin(), order.end(), before);
    GroupRun run(executions, window, group.key, out);
    if (auto err = run.Run(order)) return err;
  }
  return out;
}

}  // namespace journal
