#include "apps/journal/aggregate.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "decimal/decimal.hpp"

namespace journal {
namespace {

using types::Decimal;
using types::Execution;
using types::Position;
// The walk computes on the bare decimal: every exact sum and product of
// finite values is already in the money form (never a negative zero), so
// the money wrapper's checks are spent once per position field instead of
// once per operation.
using Exact = decimal::Decimal;

// The money form of an exact result: a zero never carries a sign.
inline void Money(Exact& v) {
  if (v.IsZero() && v.IsNegative()) v = v.Abs();
}

// The key of a position opened at `opened_at` on the market whose key text
// is in `text` (which receives the time), written into `out`.
void AggregationKeyOf(std::string& text, const global::Time& opened_at, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, opened_at.UnixNano()).ptr;
  text.append("|").append(digits, end);
  // The first 16 bytes of the digest give the 32 digits kept.
  const std::string digest = crypto::Sha256(text);
  out.clear();
  crypto::AppendHex(out, std::string_view(digest).substr(0, 16));
}

// A fill's market key text, "label|symbol|type|address", read in its four
// pieces without joining them: hashed and compared as the joined text.
struct MarketText {
  std::string_view part[4];

  explicit MarketText(const Execution& e) : part{e.AccountLabel, e.Symbol, e.AssetType, e.AssetAddress} {}

  std::string Join() const {
    std::string s;
    s.reserve(part[0].size() + part[1].size() + part[2].size() + part[3].size() + 3);
    s.append(part[0]).append("|").append(part[1]).append("|").append(part[2]).append("|").append(part[3]);
    return s;
  }
  bool Equals(std::string_view text) const {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        if (at >= text.size() || text[at] != '|') return false;
        ++at;
      }
      if (text.size() - at < part[i].size() || text.compare(at, part[i].size(), part[i]) != 0) return false;
      at += part[i].size();
    }
    return at == text.size();
  }
};

// FNV-1a over the joined text, whether it is given joined or in pieces.
struct MarketTextHash {
  using is_transparent = void;
  static void Mix(std::uint64_t& h, std::string_view bytes) {
    for (const char ch : bytes) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ULL;
  }
  std::size_t operator()(std::string_view text) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    Mix(h, text);
    return h;
  }
  std::size_t operator()(const MarketText& m) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) Mix(h, "|");
      Mix(h, m.part[i]);
    }
    return h;
  }
};

struct MarketTextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(const MarketText& m, std::string_view text) const { return m.Equals(text); }
  bool operator()(std::string_view text, const MarketText& m) const { return m.Equals(text); }
};

struct Accumulator {
  int open_idx = -1;
  Exact entry_amount, entry_quote, exit_amount, exit_quote, fees;
};

// What the opening fill gives a new position, built in place at the end of
// `out`.
void NewPosition(const Execution& f, int direction_sign, const std::string& key_text, std::string& scratch,
                 std::vector<Position>& out) {
  Position& p = out.emplace_back();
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
  if (direction_sign < 0) p.Direction.assign(types::kDirectionShort);
  scratch.assign(key_text);
  AggregationKeyOf(scratch, f.ExecutedAt, p.AggregationKey);
}

class GroupRun {
 public:
  GroupRun(const std::vector<Execution>& in, std::chrono::nanoseconds window, const std::string& key_text,
           Aggregation& out)
      : in_(in), window_(window), key_text_(key_text), out_(out), zero_(Decimal().AsDecimal()) {}

  global::Error Run(const std::vector<int>& order) {
    Exact q = zero_;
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
      const Exact& amount = f.Amount.AsDecimal();
      const bool sell = f.Side == types::kSideSell;
      // q + s with s the signed amount; the sign of s is the amount's,
      // flipped for a sell.
      Exact q2 = sell && !amount.IsZero() ? Exact::SubExact(q, amount) : Exact::AddExact(q, amount);
      Money(q2);
      const int b = q.Sign(), c = q2.Sign();
      if (b == 0 && c != 0) {
        if (auto err = OpenOrConsolidate(f, c)) return err;
        if (auto err = Add(f, idx, amount, true)) return err;
        have_last_ = false;
      } else if (b != 0 && c == 0) {
        if (auto err = Add(f, idx, amount, false)) return err;
        CloseAndKeep(f.ExecutedAt);
      } else if (b != 0 && c == b) {
        const int s = sell ? -amount.Sign() : amount.Sign();
        if (auto err = Add(f, idx, amount, s == b)) return err;
      } else if (b != 0 && c == -b) {
        const Exact p = q.Abs();
        Exact r = Exact::SubExact(amount, p);
        Money(r);
        if (auto err = Add(f, idx, p, false)) return err;
        CloseAndKeep(f.ExecutedAt);
        if (auto err = OpenOrConsolidate(f, c)) return err;
        if (auto err = AddSums(f, r, true)) return err;
        out_.splits.push_back({idx, Decimal(p), Decimal(r), acc_.open_idx});
        have_last_ = false;
      }
      q = std::move(q2);
    }
    if (have_acc_) return FinishOpen();
    if (have_last_) return Settle(last_closed_);
    return {};
  }

 private:
  // A closed position's averages and result are computed once it is known
  // not to reopen: a re-entry inside the window would discard them.
  global::Error OpenOrConsolidate(const Execution& f, int c) {
    if (window_.count() > 0 && have_last_) {
      Position& prev = out_.positions[last_closed_.open_idx];
      if (prev.ClosedAt) {
        const auto gap = f.ExecutedAt.Sub(*prev.ClosedAt);
        if (gap.count() >= 0 && gap <= window_) {
          prev.Status.assign(types::kStatusOpen);
          prev.ClosedAt.reset();
          prev.AvgExit = Decimal();
          prev.RealizedPnLQuote = Decimal();
          std::swap(acc_, last_closed_);
          have_acc_ = true;
          return {};
        }
      }
    }
    if (have_last_) {
      if (auto err = Settle(last_closed_)) return err;
    }
    NewPosition(f, c, key_text_, scratch_, out_.positions);
    acc_.open_idx = static_cast<int>(out_.positions.size()) - 1;
    acc_.entry_amount = zero_;
    acc_.entry_quote = zero_;
    acc_.exit_amount = zero_;
    acc_.exit_quote = zero_;
    acc_.fees = zero_;
    have_acc_ = true;
    return {};
  }

  // Adds `v` to the sum `sum`.
  static void AddTo(Exact& sum, const Exact& v) {
    sum = Exact::AddExact(sum, v);
    Money(sum);
  }

  // Adds the fee share of `a` out of the fill to the sums.
  global::Error AddFeeShare(const Execution& f, const Exact& a) {
    const Exact& amount = f.Amount.AsDecimal();
    if (amount.IsZero()) return {};
    // The whole fill (most often the fill's own amount): the quotient is
    // exactly 1.
    if (&a == &amount || Exact::Compare(a, amount) == 0) {
      AddTo(acc_.fees, f.Fee.AsDecimal());
      return {};
    }
    auto share = Decimal(a).Div(f.Amount);
    if (!share.ok()) return share.error();
    auto fee = f.Fee.Mul(*share);
    if (!fee.ok()) return fee.error();
    AddTo(acc_.fees, fee->AsDecimal());
    return {};
  }

  // The fill's share without assigning it (the second part of a split).
  global::Error AddSums(const Execution& f, const Exact& a, bool opening) {
    auto value = Exact::MulExact(a, f.Price.AsDecimal());
    if (!value.ok()) return value.error();
    Money(*value);
    if (opening) {
      AddTo(acc_.entry_amount, a);
      AddTo(acc_.entry_quote, *value);
    } else {
      AddTo(acc_.exit_amount, a);
      AddTo(acc_.exit_quote, *value);
    }
    return AddFeeShare(f, a);
  }

  global::Error Add(const Execution& f, int idx, const Exact& a, bool opening) {
    if (auto err = AddSums(f, a, opening)) return err;
    out_.assignments[idx] = acc_.open_idx;
    return {};
  }

  // The averages and the result from the sums of `a`; each quotient is
  // taken once.
  static global::Error Averages(const Accumulator& a, Position& p) {
    const Decimal exit_amount(a.exit_amount), fees(a.fees);
    Decimal entry;
    if (!a.entry_amount.IsZero()) {
      auto avg = Decimal(a.entry_quote).Div(Decimal(a.entry_amount));
      if (!avg.ok()) return avg.error();
      entry = *avg;
      p.AvgEntry = entry;
    }
    if (!exit_amount.IsZero()) {
      auto avg = Decimal(a.exit_quote).Div(exit_amount);
      if (!avg.ok()) return avg.error();
      p.AvgExit = *avg;
      const Decimal d = p.Direction == types::kDirectionShort ? entry - *avg : *avg - entry;
      auto gross = d.Mul(exit_amount);
      if (!gross.ok()) return gross.error();
      p.RealizedPnLQuote = *gross - fees;
    }
    p.FeesTotalQuote = fees;
    return {};
  }

  global::Error Settle(const Accumulator& a) { return Averages(a, out_.positions[a.open_idx]); }

  // Closes the open position at `at` and keeps its sums as the last closed
  // one.
  void CloseAndKeep(const global::Time& at) {
    Position& p = out_.positions[acc_.open_idx];
    p.Status.assign(types::kStatusClosed);
    p.ClosedAt = at;
    if (!acc_.entry_amount.IsZero()) p.QtyTotal = Decimal(acc_.entry_amount);
    std::swap(last_closed_, acc_);
    have_last_ = true;
    have_acc_ = false;
  }

  global::Error FinishOpen() {
    Position& p = out_.positions[acc_.open_idx];
    if (!acc_.entry_amount.IsZero()) p.QtyTotal = Decimal(acc_.entry_amount) - Decimal(acc_.exit_amount);
    return Averages(acc_, p);
  }

  const std::vector<Execution>& in_;
  std::chrono::nanoseconds window_;
  const std::string& key_text_;
  Aggregation& out_;
  const Exact zero_;  // the money form's zero, where every sum starts
  std::string scratch_;
  Accumulator acc_;          // the open position's sums, when have_acc_
  Accumulator last_closed_;  // the position closed last, when have_last_
  bool have_acc_ = false;
  bool have_last_ = false;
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
  std::string out;
  AggregationKeyOf(text, opened_at, out);
  return out;
}

global::Result<Aggregation> AggregateExecutions(const std::vector<Execution>& executions,
                                                std::chrono::nanoseconds window) {
  Aggregation out;
  out.assignments.assign(executions.size(), -1);
  // Markets by key text; the groups run in byte order of that text.
  struct Group {
    std::string text;
    std::vector<int> order;
    // The latest fill added, kept here: reading it back from the fills
    // would reach far behind the one at hand.
    global::Time last_at;
    std::uint64_t last_id = 0;
    bool sorted = true;  // fills added in (time, ID) order so far
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, int, MarketTextHash, MarketTextEqual> index;
  for (int i = 0; i < static_cast<int>(executions.size()); ++i) {
    const Execution& e = executions[i];
    const MarketText market(e);
    auto it = index.find(market);
    if (it == index.end()) {
      it = index.emplace(market.Join(), static_cast<int>(groups.size())).first;
      groups.push_back({.text = it->first});
    } else if (Group& g = groups[it->second]; g.sorted) {
      // Whether the group comes in time order is noted here, while the
      // fill is at hand, instead of in a second pass over scattered fills.
      const int c = e.ExecutedAt.Compare(g.last_at);
      if (c < 0 || (c == 0 && e.ID < g.last_id)) g.sorted = false;
    }
    Group& g = groups[it->second];
    g.last_at = e.ExecutedAt;
    g.last_id = e.ID;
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
    GroupRun run(executions, window, group.text, out);
    if (auto err = run.Run(order)) return err;
  }
  return out;
}

}  // namespace journal
