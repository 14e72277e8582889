#include "zelk5/yqv/global/global.hpp"

#include "db/store.hpp"
#include "global/package_log.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::global {

const ::global::Error kErrNoDatabase = ::global::Error::New("database connection is not initialized");

Side ToSide(const Direction& d) { return d == kDirBuy ? kSideLong : kSideShort; }
Direction Invert(const Direction& d) { return d == kDirBuy ? kDirSell : kDirBuy; }

void Market::Describe(rec::Record<Market>& r) {
  r.Name("global.Market");
  r.Field("Symbol", &Market::Symbol).Json("symbol").Column("symbol");
}

void Account::Describe(rec::Record<Account>& r) {
  r.Name("global.Account").Table(TableName());
  r.Field("ID", &Account::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Account::UserID).Json("userId").NotNull().Index();
  r.Field("ConnectionID", &Account::ConnectionID).Json("connectionId").NotNull().Default("0");
  r.Field("AccountCurrency", &Account::AccountCurrency).Json("accountCurrency");
  r.Field("Email", &Account::Email).Json("email");
}

void Range::Describe(rec::Record<Range>& r) {
  r.Name("global.Range").Table(TableName());
  r.Field("ID", &Range::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Range::UserID).Json("userId").NotNull().Index().UniqueIndex("idx_yqv_range_key");
  r.Field("TriggerID", &Range::TriggerID).Json("triggerId").NotNull().Index().UniqueIndex("idx_yqv_range_key");
  r.Field("StartTime", &Range::StartTime).Json("startTime").NotNull().UniqueIndex("idx_yqv_range_key");
  r.Field("EndTime", &Range::EndTime).Json("endTime").NotNull().UniqueIndex("idx_yqv_range_key");
  r.Field("Top", &Range::Top).Json("top").NotNull();
  r.Field("Bottom", &Range::Bottom).Json("bottom").NotNull();
  r.Field("Status", &Range::Status).Json("status").NotNull();
  r.Field("CreatedAt", &Range::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Range::UpdatedAt).Json("updatedAt");
}

void Signal::Describe(rec::Record<Signal>& r) {
  r.Name("global.Signal").Table(TableName());
  r.Field("ID", &Signal::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Signal::UserID).Json("userId");
  r.Field("AccountID", &Signal::AccountID).Json("accountId").NotNull().Index();
  r.Field("TriggerID", &Signal::TriggerID).Json("triggerId").NotNull().Index();
  r.Field("RangeID", &Signal::RangeID).Json("rangeId").NotNull().Index();
  r.Field("Direction", &Signal::Direction).Json("dir").Rules("required");
  r.Field("QuoteAmount", &Signal::QuoteAmount).Json("quoteAmount");
  r.Field("BaseAmount", &Signal::BaseAmount).Json("baseAmount");
  r.Field("BaseCurrency", &Signal::BaseCurrency).Json("baseCurrency").Rules("required");
  r.Field("GeneratedAt", &Signal::GeneratedAt).Json("generatedAt").NotNull().Index();
  r.Field("Price", &Signal::Price).Json("price");
  r.Field("StopLoss", &Signal::StopLoss).Json("stopLoss");
  r.Field("TakeProfit", &Signal::TakeProfit).Json("takeProfit");
  r.Field("AggressionLevel", &Signal::AggressionLevel).Json("aggressionLevel");
  r.Field("ExecutionType", &Signal::ExecutionType).Json("executionType");
}

void Trade::Describe(rec::Record<Trade>& r) {
  r.Name("global.Trade").Table(TableName());
  r.Field("ID", &Trade::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Trade::UserID).Json("userId").NotNull().Index();
  r.Field("TriggerID", &Trade::TriggerID).Json("triggerId").NotNull().Index();
  r.Field("RangeID", &Trade::RangeID).Json("rangeId").NotNull().Index();
  r.Field("SignalID", &Trade::SignalID).Json("signalId").NotNull().Index();
  r.Field("Market", &Trade::Market).Json("market").EmbeddedColumns("");
  r.Field("AccountID", &Trade::AccountID).Json("accountId").NotNull().Index();
  r.Field("Size", &Trade::Size).Json("size");
  r.Field("AvgEntryPrice", &Trade::AvgEntryPrice).Json("avgEntryPrice");
  r.Field("Direction", &Trade::Direction).Json("direction");
  r.Field("Opened", &Trade::Opened).Json("opened");
  r.Field("Closed", &Trade::Closed).Json("closed");
  r.Field("Status", &Trade::Status).Json("status");
}

::global::Error Trade::Save(const db::DB& h) {
  if (!h) return kErrNoDatabase;
  if (ID != 0) {
    auto n = h.Update(*this);
    return n.ok() ? ::global::Error() : n.error();
  }
  return h.Insert(*this);
}

void EnsureTables(const db::DB& h) {
  db::EnsureTable<Account>(&h);
  db::EnsureTable<Range>(&h);
  db::EnsureTable<Trade>(&h);
  db::EnsureTable<Signal>(&h);
  db::EnsureTable<trigger::Trigger>(&h);
}

namespace {

logging::Logger PartLogger(std::string_view part) {
  std::string tag(kAppID);
  if (!part.empty()) tag.append(":").append(part);
  return logging::Tagged(tag).WithAppID(std::string(kAppID));
}

}  // namespace

const logging::Logger& Log() {
  static const logging::Logger log = PartLogger("");
  return log;
}

const logging::Logger& StratLog() {
  static const logging::Logger log = PartLogger("strat");
  return log;
}

const logging::Logger& LiveLog() {
  static const logging::Logger log = PartLogger("live");
  return log;
}

const logging::Logger& ManagerLog() {
  static const logging::Logger log = PartLogger("manager");
  return log;
}

}  // namespace zelk5::yqv::global
