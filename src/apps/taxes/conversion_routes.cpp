// The conversion job, which values a user's trades and then transfers in
// their cost-basis currency behind a job card, its start, reconvert and
// reset routes, and the route that prices one amount.

#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "apps/taxes/conversion.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/settings.hpp"
#include "apps/taxes/taxes.hpp"
#include "bgjobs/bgjobs.hpp"
#include "codec/uuid.hpp"
#include "global/debouncer.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::Log;
using types::Decimal;

// "recordIds": bare ids, each naming the user's trade and transfer of that
// id, or history ids ("trade:7", "transfer:7") naming one record.
struct RecordIDsBody {
  std::vector<json::Value> RecordIDs;
  static void Describe(rec::Record<RecordIDsBody>& r) {
    r.Field("RecordIDs", &RecordIDsBody::RecordIDs).Json("recordIds");
  }
};

struct ResetReply {
  std::int64_t Trades = 0;
  std::int64_t Transfers = 0;
  static void Describe(rec::Record<ResetReply>& r) {
    r.Field("Trades", &ResetReply::Trades).Json("trades");
    r.Field("Transfers", &ResetReply::Transfers).Json("transfers");
  }
};

struct ConvertValueBody {
  std::string FromCurrency;
  std::string ToCurrency;
  std::string Value;
  std::string Ts;
  static void Describe(rec::Record<ConvertValueBody>& r) {
    r.Field("FromCurrency", &ConvertValueBody::FromCurrency).Json("fromCurrency").Rules("required");
    r.Field("ToCurrency", &ConvertValueBody::ToCurrency).Json("toCurrency").Rules("required");
    r.Field("Value", &ConvertValueBody::Value).Json("value").Rules("required");
    r.Field("Ts", &ConvertValueBody::Ts).Json("ts").Rules("required");
  }
};

struct ConvertValueReply {
  Decimal ConvertedValue;
  std::string ConvertedBy;
  Decimal Price;
  static void Describe(rec::Record<ConvertValueReply>& r) {
    r.Field("ConvertedValue", &ConvertValueReply::ConvertedValue).Json("convertedValue");
    r.Field("ConvertedBy", &ConvertValueReply::ConvertedBy).Json("convertedBy");
    r.Field("Price", &ConvertValueReply::Price).Json("price");
  }
};

void SendRecordsUpdated(std::uint64_t uid, web::Ctx* c = nullptr) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = c, .Event = std::string(kRecordsUpdated)}.Send();
}

// The records `ids` name, split by kind; an entry that is neither an id
// nor a history id is an error.
global::Result<TaxesApp::RecordPick> PickOf(const std::vector<json::Value>& ids) {
  TaxesApp::RecordPick pick{.named = !ids.empty()};
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
  };
  for (const json::Value& v : ids) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      pick.trades.push_back(v.get<std::uint64_t>());
      pick.transfers.push_back(v.get<std::uint64_t>());
      continue;
    }
    const std::string text = v.is_string() ? v.get<std::string>() : std::string();
    if (auto n = number(text)) {
      pick.trades.push_back(*n);
      pick.transfers.push_back(*n);
    } else if (text.starts_with("trade:") && number(std::string_view(text).substr(6))) {
      pick.trades.push_back(*number(std::string_view(text).substr(6)));
    } else if (text.starts_with("transfer:") && number(std::string_view(text).substr(9))) {
      pick.transfers.push_back(*number(std::string_view(text).substr(9)));
    } else {
      return global::Errorf("record id %s is neither an id nor a history id", json::Dump(v));
    }
  }
  return pick;
}

// The selection of a job: the user's records, those named, and unless
// everything is converted again, those still unconverted.
std::pair<std::string, db::Args> Selection(std::uint64_t uid, bool named, const std::vector<std::uint64_t>& ids,
                                           bool reconvert, std::string_view unconverted) {
  std::string where = "user_id = ?";
  db::Args args{uid};
  if (named && ids.empty()) where += " AND 1 = 0";
  if (!ids.empty()) {
    where += " AND id IN (?)";
    args.push_back(ids);
  }
  if (!reconvert) where += " AND (" + std::string(unconverted) + ")";
  return {where, args};
}

template <class T>
void Mark(T& r, const global::Error& err) {
  r.Status = std::string(err ? types::kStatusError : types::kStatusConverted);
  r.ConversionError = err ? err.Text() : std::string();
  r.Updated = global::Time::Now();
}

}  // namespace

global::Error TaxesApp::RunConversionJob(std::uint64_t uid, const RecordPick& pick, bool reconvert) {
  {
    std::lock_guard lk(converting_mu_);
    if (!converting_.insert(uid).second) {
      Log().Warnf("bgjobs: conversion job already running for user %d, skipping", uid);
      return {};
    }
  }
  // The user's place is given back before the card says the job ended, so
  // a conversion asked for once the card reads "completed" is not skipped.
  struct Release {
    TaxesApp* app;
    std::uint64_t uid;
    bool held = true;
    void Now() {
      if (!std::exchange(held, false)) return;
      std::lock_guard lk(app->converting_mu_);
      app->converting_.erase(uid);
    }
    ~Release() { Now(); }
  } release{this, uid};

  auto id = codec::NewUUIDv4();
  if (!id.ok()) {
    Log().Warnf("conversion job card not created: %v", id.error());
    return {};
  }
  const std::string job = *id;
  if (auto card = bgjobs::New(job, "Converting Records").Icon("refresh").Description("Starting...").Progress(-1).Start();
      !card.ok()) {
    Log().Warnf("conversion job card not created: %v", card.error());
    return {};
  }
  global::Debouncer updates = global::NewDebouncer(std::chrono::milliseconds(500), [uid] { SendRecordsUpdated(uid); });
  struct Flush {
    global::Debouncer& d;
    ~Flush() { d.Flush(); }
  } flush{updates};

  conf::Config* cfg = cfg_.load();
  std::string target = cfg ? cfg->Get(uid, kCostBasisCurrency) : std::string(kCostBasisCurrency.fallback);
  if (target.empty()) target = "EUR";
  const std::string source = cfg ? cfg->Get(uid, kPriceSource) : std::string(kPriceSource.fallback);
  const context::Context ctx = context::Background();

  // Converts and marks each record in turn, telling the card, and stores
  // them a batch at a time (no transaction stays open across a price
  // request); a record that fails does not stop the others. The failures.
  auto convert_all = [&](auto& records, std::string_view what, double base, auto convert) {
    int failed = 0;
    const std::size_t n = records.size();
    std::size_t saved_to = 0;
    auto save = [&](std::size_t to) {
      SaveConversions(store_, std::span(records).subspan(saved_to, to - saved_to),
                      [&](std::size_t, const global::Error& err) {
                        Log().Errorf("Failed to save %s conversion: %v", what, err);
                      });
      saved_to = to;
    };
    for (std::size_t i = 0; i < n; ++i) {
      auto& r = records[i];
      global::Error err = convert(r);
      if (err) ++failed;
      Mark(r, err);
      if (i + 1 - saved_to == kConversionSaveBatch || i + 1 == n) save(i + 1);
      (void)bgjobs::Update(job)
          .Description(global::Sprintf("%s: %d / %d (%d errors)", what == "trade" ? "Trades" : "Transfers", i + 1, n,
                                       failed))
          .Progress(base + static_cast<double>(i + 1) / static_cast<double>(n) * 50)
          .Apply();
      updates.Trigger();
    }
    return failed;
  };

  auto [trade_where, trade_args] = Selection(uid, pick.named, pick.trades, reconvert, "price_c = '0'");
  auto trades = store_.Find<types::Trade>(trade_where, trade_args);
  if (!trades.ok()) {
    release.Now();
    (void)bgjobs::Update(job).Fail("Failed to load trades: %s", trades.error().Text()).Apply();
    return trades.error();
  }
  const int errors = convert_all(*trades, "trade", 0, [&](types::Trade& t) {
    return ConvertTrade(ctx, store_, uid, t, target, source);
  });
  auto [transfer_where, transfer_args] =
      Selection(uid, pick.named, pick.transfers, reconvert,
                "price_c = '0' OR price_c = '' OR price_c IS NULL OR (fee_c = '0' AND fee != '0' AND "
                "fee_currency != '')");
  auto transfers = store_.Find<types::Transfer>(transfer_where, transfer_args);
  if (!transfers.ok()) {
    release.Now();
    (void)bgjobs::Update(job).Fail("Failed to load transfers: %s", transfers.error().Text()).Apply();
    return transfers.error();
  }
  const int transfer_errors = convert_all(*transfers, "transfer", 50, [&](types::Transfer& t) {
    return ConvertTransfer(ctx, store_, uid, t, target, source);
  });
  const std::size_t n = trades->size(), m = transfers->size();
  release.Now();
  (void)bgjobs::Update(job)
      .Complete("Converted %d trades, %d transfers (%d errors)", n, m, errors + transfer_errors)
      .Apply();
  return {};
}

void TaxesApp::StartConversionRoute(web::Ctx& c, bool reconvert) {
  RecordIDsBody body;
  if (!global::ReadJSON(c, body)) return;
  auto pick = PickOf(body.RecordIDs);
  if (!pick.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid record id", pick.error());
  const std::uint64_t uid = session::GetUserID(c);
  const bool queued = conversion_pool_->Submit([this, uid, pick = *pick, reconvert] {
    if (auto err = RunConversionJob(uid, pick, reconvert)) {
      Log().Errorf(reconvert ? "Reconversion job failed: %v" : "Conversion job failed: %v", err);
    }
  });
  if (!queued) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start conversion",
                             global::Error::New("conversion queue full"));
  }
  global::ReplyOK(c);
}

void TaxesApp::StartConversion(web::Ctx& c) { StartConversionRoute(c, false); }
void TaxesApp::Reconvert(web::Ctx& c) { StartConversionRoute(c, true); }

void TaxesApp::ResetConversion(web::Ctx& c) {
  RecordIDsBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.RecordIDs.empty()) {
    c.SendJSON(std::string(R"({"result":false,"data":null,"code":0})"));
    return;
  }
  auto pick = PickOf(body.RecordIDs);
  if (!pick.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid record id", pick.error());
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  ResetReply reply;
  global::Result<std::int64_t> none{std::int64_t{0}};
  auto trades = pick->trades.empty() ? none : h.Exec(
      "UPDATE taxes_trade SET price_route = NULL, quote_price_route = NULL, fee_route = NULL, quote_fee_route = NULL, "
      "settlement_route = NULL, price_c = '0', quote_price_c = '0', value_c = '0', fee_amount_c = '0', "
      "fee_price_c = '0', quote_fee_amount_c = '0', quote_fee_price_c = '0', settlement_price_c = '0', "
      "price_converted_by = '', quote_price_converted_by = '', fee_converted_by = '', quote_fee_converted_by = '', "
      "settlement_price_converted_by = '', status = 'imported', conversion_error = '' "
      "WHERE user_id = ? AND id IN (?)",
      {uid, pick->trades});
  if (trades.ok()) reply.Trades = *trades;
  else Log().Errorf("Failed to reset trade conversions: %v", trades.error());
  auto transfers = pick->transfers.empty() ? none : h.Exec(
      "UPDATE taxes_transfer SET price_route = NULL, fee_route = NULL, price_c = '0', value_c = '0', fee_c = '0', "
      "fee_price_c = '0', price_converted_by = '', fee_converted_by = '', status = 'imported', "
      "conversion_error = '' WHERE user_id = ? AND id IN (?)",
      {uid, pick->transfers});
  if (transfers.ok()) reply.Transfers = *transfers;
  else Log().Errorf("Failed to reset transfer conversions: %v", transfers.error());
  SendRecordsUpdated(uid, &c);
  global::ReplyOK(c, reply);
}

void TaxesApp::ConvertValue(web::Ctx& c) {
  ConvertValueBody body;
  if (!global::ReadJSON(c, body)) return;
  auto ts = global::ParseRFC3339(body.Ts);
  if (!ts.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid timestamp format", ts.error());
  auto value = Decimal::Parse(body.Value);
  if (!value.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid value", value.error());
  const std::uint64_t uid = session::GetUserID(c);
  conf::Config* cfg = cfg_.load();
  std::string source = cfg ? cfg->Get(uid, kPriceSource) : std::string();
  if (source.empty()) source = "open";
  auto p = LookupPrice(c.Context(), store_.WithContext(c.Context()), uid, body.FromCurrency, body.ToCurrency, "", *ts,
                       source);
  if (!p.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, p.error().Text(), p.error());
  ConvertValueReply reply{.Price = p->Price};
  auto product = value->Mul(p->Price);
  if (!product.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Invalid value", product.error());
  reply.ConvertedValue = *product;
  reply.ConvertedBy = HopPairs(p->Hops);
  global::ReplyOK(c, reply);
}

}  // namespace taxes
