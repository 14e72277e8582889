#include "apps/taxes/fifo/fifo.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace fifo {

namespace {

// Integers of a decoded JSON value become floating-point numbers, as a copy
// through JSON text into untyped values leaves them.
void NumbersToFloat(json::Value& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>()) : static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_structured()) {
    for (auto& e : v) NumbersToFloat(e);
  }
}

json::Value CloneMetadata(const json::Value& m) {
  if (m.is_null()) return {};
  auto parsed = json::Parse(json::Dump(m));
  if (!parsed.ok()) return {};
  json::Value out = std::move(parsed).value();
  NumbersToFloat(out);
  return out;
}

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool Positive(const Decimal& d) { return d.Sign() > 0; }

// Products of exact decimals fail only past a 32-bit exponent, which the
// capped parser keeps every amount far from; such a product counts as 0.
Decimal Product(const Decimal& a, const Decimal& b) {
  auto p = a.Mul(b);
  return p.ok() ? *p : Decimal();
}

}  // namespace

void Lot::Describe(rec::Record<Lot>& r) {
  r.Name("fifo.Lot");
  r.Field("ID", &Lot::ID).Json("id");
  r.Field("Ts", &Lot::Ts).Json("ts");
  r.Field("Account", &Lot::Account).Json("account");
  r.Field("Asset", &Lot::Asset).Json("asset");
  r.Field("Amount", &Lot::Amount).Json("amount");
  r.Field("Remaining", &Lot::Remaining).Json("remaining");
  r.Field("CostBasis", &Lot::CostBasis).Json("costBasis");
  r.Field("Fee", &Lot::Fee).Json("fee");
  r.Field("Metadata", &Lot::Metadata).Json("metadata").OmitEmpty();
}

void LotMatch::Describe(rec::Record<LotMatch>& r) {
  r.Name("fifo.LotMatch");
  r.Field("LotID", &LotMatch::LotID).Json("lotId");
  r.Field("LotTs", &LotMatch::LotTs).Json("lotTs");
  r.Field("Amount", &LotMatch::Amount).Json("amount");
  r.Field("CostBasis", &LotMatch::CostBasis).Json("costBasis");
  r.Field("Fee", &LotMatch::Fee).Json("fee");
  r.Field("HoldingDays", &LotMatch::HoldingDays).Json("holdingDays");
}

void DisposalResult::Describe(rec::Record<DisposalResult>& r) {
  r.Name("fifo.DisposalResult");
  r.Field("Matches", &DisposalResult::Matches).Json("matches");
  r.Field("MatchedAmount", &DisposalResult::MatchedAmount).Json("matchedAmount");
  r.Field("UnmatchedAmount", &DisposalResult::UnmatchedAmount).Json("unmatchedAmount");
}

Lot Lot::Clone() const {
  Lot c = *this;  // decimals and times are values; strings copy
  c.Metadata = CloneMetadata(Metadata);
  return c;
}

std::int64_t HoldingDays(const global::Time& acquired, const global::Time& disposed) {
  // Both moments cut to the start of their UTC day; the span between the
  // two day starts counted in nanoseconds, saturated as a signed 64-bit
  // count, in hours, over 24, truncated.
  const std::int64_t a = FloorDiv(acquired.Unix(), kSecondsPerDay);
  const std::int64_t b = FloorDiv(disposed.Unix(), kSecondsPerDay);
  if (b <= a) return 0;
  constexpr std::int64_t kNanosPerDay = kSecondsPerDay * 1'000'000'000;
  const std::int64_t days = b - a;
  std::int64_t ns = days > std::numeric_limits<std::int64_t>::max() / kNanosPerDay
                        ? std::numeric_limits<std::int64_t>::max()
                        : days * kNanosPerDay;
  const double hours = static_cast<double>(ns) / 3.6e12;
  return static_cast<std::int64_t>(std::trunc(hours / 24));
}

Engine::Held Engine::Keep(Lot&& lot) {
  return Held{.ID = std::move(lot.ID),
              .Ts = std::move(lot.Ts),
              .Amount = std::move(lot.Amount),
              .Remaining = std::move(lot.Remaining),
              .CostBasis = std::move(lot.CostBasis),
              .Fee = std::move(lot.Fee),
              .Metadata = std::move(lot.Metadata)};
}

Lot Engine::Out(const Held& h) const {
  return Lot{.ID = h.ID,
             .Ts = h.Ts,
             .Account = account_,
             .Asset = asset_,
             .Amount = h.Amount,
             .Remaining = h.Remaining,
             .CostBasis = h.CostBasis,
             .Fee = h.Fee,
             .Metadata = CloneMetadata(h.Metadata)};
}

void Engine::AddLot(const Lot& lot) {
  Lot copy = lot;  // the metadata is copied through its text below
  AddLot(std::move(copy));
}

void Engine::AddLot(Lot&& lot) {
  lot.Metadata = CloneMetadata(lot.Metadata);
  Held held = Keep(std::move(lot));
  if (!Positive(held.Remaining)) ++non_positive_;
  if (lots_.size() == head_ || lots_.back().Ts.Compare(held.Ts) <= 0) {
    lots_.push_back(std::move(held));
    return;
  }
  // A late lot: after every live lot of the same or an earlier moment.
  auto pos = std::upper_bound(lots_.begin() + static_cast<std::ptrdiff_t>(head_), lots_.end(), held.Ts,
                              [](const global::Time& t, const Held& l) { return t.Compare(l.Ts) < 0; });
  lots_.insert(pos, std::move(held));
}

template <class Take>
Decimal Engine::Consume(const Decimal& amount, Take&& take) {
  Decimal rest = amount;
  for (std::size_t i = head_; i < lots_.size(); ++i) {
    if (!Positive(rest)) break;
    Held& lot = lots_[i];
    if (!Positive(lot.Remaining)) continue;
    const Decimal part = rest.Cmp(lot.Remaining) < 0 ? rest : lot.Remaining;
    take(lot, part);
    lot.Remaining = lot.Remaining - part;
    rest = rest - part;
  }
  Compact();
  return rest;
}

void Engine::Compact() {
  if (non_positive_ > 0) {
    // Some lot entered with nothing: one pass keeps the positive ones.
    std::size_t out = 0;
    for (std::size_t i = head_; i < lots_.size(); ++i) {
      if (Positive(lots_[i].Remaining)) {
        if (out != i) lots_[out] = std::move(lots_[i]);
        ++out;
      }
    }
    lots_.resize(out);
    head_ = 0;
    non_positive_ = 0;
    return;
  }
  // Consumption only ever empties lots from the head on.
  while (head_ < lots_.size() && !Positive(lots_[head_].Remaining)) ++head_;
  if (head_ == lots_.size()) {
    lots_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= lots_.size()) {
    lots_.erase(lots_.begin(), lots_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

DisposalResult Engine::Dispose(const global::Time& ts, const Decimal& amount) {
  DisposalResult r;
  if (!Positive(amount)) return r;
  Decimal rest = Consume(amount, [&](const Held& lot, const Decimal& part) {
    LotMatch m;
    m.LotID = lot.ID;
    m.LotTs = lot.Ts;
    m.Amount = part;
    m.CostBasis = Product(lot.CostBasis, part);
    m.Fee = Product(lot.Fee, part);
    m.HoldingDays = HoldingDays(lot.Ts, ts);
    r.MatchedAmount = r.MatchedAmount + part;
    r.Matches.push_back(std::move(m));
  });
  if (Positive(rest)) r.UnmatchedAmount = rest;
  return r;
}

MoveLotsResult Engine::MoveLots(const std::string& target, const Decimal& amount) {
  MoveLotsResult r;
  if (!Positive(amount)) return r;
  Decimal rest = Consume(amount, [&](const Held& lot, const Decimal& part) {
    Lot moved;
    moved.ID = lot.ID;
    moved.Ts = lot.Ts;
    moved.Account = target;
    moved.Asset = asset_;
    moved.Amount = part;
    moved.Remaining = part;
    moved.CostBasis = lot.CostBasis;
    moved.Fee = lot.Fee;
    moved.Metadata = CloneMetadata(lot.Metadata);
    r.MovedAmount = r.MovedAmount + part;
    r.Moved.push_back(std::move(moved));
  });
  if (Positive(rest)) r.Shortfall = rest;
  return r;
}

std::vector<Lot> Engine::Lots() const {
  std::vector<Lot> out;
  out.reserve(Size());
  for (std::size_t i = head_; i < lots_.size(); ++i) out.push_back(Out(lots_[i]));
  return out;
}

void Engine::RestoreLots(const std::vector<Lot>& lots) {
  std::deque<Held> fresh;
  non_positive_ = 0;
  for (const Lot& l : lots) {
    Lot copy = l;
    copy.Metadata = CloneMetadata(copy.Metadata);
    Held h = Keep(std::move(copy));
    if (!Positive(h.Remaining)) ++non_positive_;
    fresh.push_back(std::move(h));
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const Held& a, const Held& b) { return a.Ts.Compare(b.Ts) < 0; });
  lots_ = std::move(fresh);
  head_ = 0;
}

Decimal Engine::Balance() const {
  Decimal sum;
  for (std::size_t i = head_; i < lots_.size(); ++i) sum = sum + lots_[i].Remaining;
  return sum;
}

}  // namespace fifo
