// Hand-entered trades: one position and its fills, stored together, with
// the figures computed from the fills alone.

#include <array>

#include "apps/journal/internal/common.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "codec/uuid.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using types::Decimal;
using types::Execution;
using types::Position;

constexpr std::array<std::string_view, 6> kAssetTypes = {"spot",   "perpetual",         "futures",
                                                         "option", "inverse_perpetual", "inverse_futures"};

struct ManualFillInput {
  std::string Side;
  std::string Amount;
  std::string Price;
  std::string Fee;
  std::string FeeCurrency;
  global::Time ExecutedAt;
  static void Describe(rec::Record<ManualFillInput>& r) {
    r.Name("journal.manualFillInput");
    r.Field("Side", &ManualFillInput::Side).Json("side").Rules("required,oneof=buy sell");
    r.Field("Amount", &ManualFillInput::Amount).Json("amount").Rules("required");
    r.Field("Price", &ManualFillInput::Price).Json("price").Rules("required");
    r.Field("Fee", &ManualFillInput::Fee).Json("fee");
    r.Field("FeeCurrency", &ManualFillInput::FeeCurrency).Json("feeCurrency");
    r.Field("ExecutedAt", &ManualFillInput::ExecutedAt).Json("executedAt").Rules("required");
  }
};

struct ManualPositionRequest {
  std::string AccountLabel;
  std::string Symbol;
  std::string Base;
  std::string Quote;
  std::string AssetType;
  std::string AssetAddress;
  std::string Direction;
  std::string Notes;
  std::vector<ManualFillInput> Fills;
  std::string PlannedSL;
  std::string PlannedTP;
  static void Describe(rec::Record<ManualPositionRequest>& r) {
    using M = ManualPositionRequest;
    r.Name("journal.manualPositionRequest");
    r.Field("AccountLabel", &M::AccountLabel).Json("accountLabel").Rules("required");
    r.Field("Symbol", &M::Symbol).Json("symbol").Rules("required");
    r.Field("Base", &M::Base).Json("base");
    r.Field("Quote", &M::Quote).Json("quote");
    r.Field("AssetType", &M::AssetType).Json("assetType");
    r.Field("AssetAddress", &M::AssetAddress).Json("assetAddress");
    r.Field("Direction", &M::Direction).Json("direction").Rules("required,oneof=long short");
    r.Field("Notes", &M::Notes).Json("notes");
    r.Field("Fills", &M::Fills).Json("fills").Rules("required,min=1,dive");
    r.Field("PlannedSL", &M::PlannedSL).Json("plannedSL");
    r.Field("PlannedTP", &M::PlannedTP).Json("plannedTP");
  }
};

std::optional<Decimal> ParseOptional(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = Decimal::Parse(text);
  if (!d.ok()) return std::nullopt;
  return *d;
}

void Invalid(web::Ctx& c, std::string message, global::Error cause) {
  global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, std::move(cause), std::move(message)), c);
}

}  // namespace

void JournalApp::CreateManualPosition(web::Ctx& c) {
  ManualPositionRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  if (req.AssetType.empty()) req.AssetType = "spot";
  if (std::find(kAssetTypes.begin(), kAssetTypes.end(), req.AssetType) == kAssetTypes.end()) {
    Invalid(c, "Unknown asset type", global::Errorf("unknown assetType %q", req.AssetType));
    return;
  }
  Position p;
  p.UserID = uid;
  p.Manual = true;
  p.AccountLabel = req.AccountLabel;
  p.Symbol = req.Symbol;
  p.Base = req.Base;
  p.Quote = req.Quote;
  p.AssetType = req.AssetType;
  p.AssetAddress = req.AssetAddress;
  p.Direction = req.Direction;
  p.Notes = req.Notes;
  p.OpenedAt = req.Fills.front().ExecutedAt;
  if (auto sl = ParseOptional(req.PlannedSL)) p.PlannedSL = *sl;
  if (auto tp = ParseOptional(req.PlannedTP)) p.PlannedTP = *tp;

  const global::Time imported_at = global::Time::Now().UTC();
  const std::string_view entry_side = req.Direction == types::kDirectionLong ? "buy" : "sell";
  Decimal entry_qty, entry_notional, exit_qty, exit_notional, fees;
  std::vector<Execution> fills;
  for (const ManualFillInput& f : req.Fills) {
    auto amount = Decimal::Parse(f.Amount);
    if (!amount.ok()) return Invalid(c, "invalid fill amount: " + f.Amount, amount.error());
    // A fill's amount is a quantity; its side says the direction. A negative
    // one would turn an entry into an exit in the totals below.
    if (amount->IsNegative()) {
      return Invalid(c, "invalid fill amount: " + f.Amount, global::Errorf("negative fill amount %s", f.Amount));
    }
    auto price = Decimal::Parse(f.Price);
    if (!price.ok()) return Invalid(c, "invalid fill price: " + f.Price, price.error());
    const Decimal fee = ParseOptional(f.Fee).value_or(Decimal());
    auto notional = amount->Mul(*price);
    if (!notional.ok()) return Invalid(c, "invalid fill amount: " + f.Amount, notional.error());
    if (f.Side == entry_side) {
      entry_qty = entry_qty + *amount;
      entry_notional = entry_notional + *notional;
    } else {
      exit_qty = exit_qty + *amount;
      exit_notional = exit_notional + *notional;
    }
    fees = fees + fee;
    if (f.ExecutedAt.Before(p.OpenedAt)) p.OpenedAt = f.ExecutedAt;
    fills.push_back({.UserID = uid, .AccountLabel = req.AccountLabel, .Symbol = req.Symbol, .Base = req.Base,
                     .Quote = req.Quote, .AssetType = req.AssetType, .AssetAddress = req.AssetAddress,
                     .Side = f.Side, .Price = *price, .Amount = *amount, .Fee = fee, .FeeCurrency = f.FeeCurrency,
                     .ExecutedAt = f.ExecutedAt, .ImportedAt = imported_at, .Manual = true});
  }
  // Quotients of non-zero divisors cannot fail.
  if (!entry_qty.IsZero()) {
    p.AvgEntry = *entry_notional.Div(entry_qty);
    p.QtyTotal = entry_qty - exit_qty;
  }
  if (!exit_qty.IsZero()) p.AvgExit = *exit_notional.Div(exit_qty);
  p.FeesTotalQuote = fees;
  if (!entry_qty.IsZero() && entry_qty == exit_qty) {
    p.Status = std::string(types::kStatusClosed);
    // The fill that closed it is the last one entered, whatever its time:
    // the list is the user's account of the trade.
    p.ClosedAt = req.Fills.back().ExecutedAt;
    const Decimal d = p.Direction == types::kDirectionShort ? p.AvgEntry - p.AvgExit : p.AvgExit - p.AvgEntry;
    auto gross = d.Mul(exit_qty);
    if (!gross.ok()) return Invalid(c, "invalid fill amount: " + req.Fills.back().Amount, gross.error());
    p.RealizedPnLQuote = *gross - fees;
  }
  auto uuid = codec::NewUUIDv4();
  if (!uuid.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create position", uuid.error());
    return;
  }
  p.AggregationKey = "manual:" + *uuid;
  p.Created = p.Updated = imported_at;

  std::string_view failure = "Failed to save manual position";
  auto err = store_.WithContext(c.Context()).Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.Insert(p)) {
      failure = "Failed to create position";
      return e;
    }
    for (Execution& e : fills) {
      e.PositionID = p.ID;
      if (auto ierr = tx.Insert(e)) {
        failure = "Failed to create execution";
        return ierr;
      }
    }
    return {};
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
    return;
  }
  internal::Notify(c, uid, "journal-positions-updated");
  global::ReplyOK(c, p);
}

}  // namespace journal
