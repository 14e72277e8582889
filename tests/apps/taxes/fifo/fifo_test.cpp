#include "apps/taxes/fifo/fifo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "apps/taxes/fifo/manager.hpp"

namespace fifo {
namespace {

Decimal D(std::string_view s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.ok()) << s;
  return d.ok() ? *d : Decimal();
}

global::Time T(std::string_view s) {
  auto t = global::ParseRFC3339(s);
  EXPECT_TRUE(t.ok()) << s;
  return t.ok() ? *t : global::Time();
}

Lot MakeLot(std::string id, std::string_view ts, std::string_view amount, std::string_view cost = "1",
            std::string_view fee = "0") {
  return Lot{.ID = std::move(id), .Ts = T(ts), .Account = "elsewhere", .Asset = "other", .Amount = D(amount),
             .Remaining = D(amount), .CostBasis = D(cost), .Fee = D(fee)};
}

std::string Ids(const Engine& e) {
  std::string out;
  for (const auto& l : e.Lots()) out += (out.empty() ? "" : ",") + l.ID + "=" + l.Remaining.String();
  return out;
}

TEST(FifoEngineTest, DisposalAcrossTwoLots) {
  Engine book("Kraken", "BTC");
  book.AddLot(MakeLot("L1", "2024-01-01T10:00:00Z", "1", "100", "1"));
  book.AddLot(MakeLot("L2", "2024-02-01T10:00:00Z", "2", "150", "0"));
  DisposalResult r = book.Dispose(T("2024-03-01T09:00:00Z"), D("1.5"));
  ASSERT_EQ(r.Matches.size(), 2u);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::int64_t>> want = {
      {"L1", "1", "100", "1", 60}, {"L2", "0.5", "75", "0", 29}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [id, amount, cost, fee, days] = want[i];
    EXPECT_EQ(r.Matches[i].LotID, id);
    EXPECT_EQ(r.Matches[i].Amount.String(), amount);
    EXPECT_EQ(r.Matches[i].CostBasis.String(), cost);
    EXPECT_EQ(r.Matches[i].Fee.String(), fee);
    EXPECT_EQ(r.Matches[i].HoldingDays, days);
  }
  EXPECT_EQ(r.MatchedAmount.String(), "1.5");
  EXPECT_EQ(r.UnmatchedAmount.String(), "0");
  auto lots = book.Lots();
  ASSERT_EQ(lots.size(), 1u);
  EXPECT_EQ(lots[0].ID, "L2");
  EXPECT_EQ(lots[0].Remaining.String(), "1.5");
  EXPECT_EQ(lots[0].Amount.String(), "2");
  EXPECT_EQ(lots[0].Account, "Kraken");
  EXPECT_EQ(lots[0].Asset, "BTC");
}

TEST(FifoEngineTest, DisposalEdgeCases) {
  struct Case {
    const char* name;
    std::vector<Lot> lots;
    const char* amount;
    std::string matched, unmatched, book_after;
    std::size_t matches;
  };
  const std::vector<Case> cases = {
      {"zero", {MakeLot("a", "2024-01-01T00:00:00Z", "1")}, "0", "0", "0", "a=1", 0},
      {"negative", {MakeLot("a", "2024-01-01T00:00:00Z", "1")}, "-1", "0", "0", "a=1", 0},
      {"empty book", {}, "2.5", "0", "2.5", "", 0},
      {"more than held",
       {MakeLot("a", "2024-01-01T00:00:00Z", "1"), MakeLot("b", "2024-01-02T00:00:00Z", "0.5")},
       "4", "1.5", "2.5", "", 2},
      {"exactly one lot",
       {MakeLot("a", "2024-01-01T00:00:00Z", "1.50"), MakeLot("b", "2024-01-02T00:00:00Z", "1")},
       "1.5", "1.5", "0", "b=1", 1},
      {"ends inside a lot",
       {MakeLot("a", "2024-01-01T00:00:00Z", "1"), MakeLot("b", "2024-01-02T00:00:00Z", "3")},
       "1.25", "1.25", "0", "b=2.75", 2},
      {"equal moments in order of adding",
       {MakeLot("x", "2024-01-05T00:00:00Z", "1"), MakeLot("y", "2024-01-05T00:00:00Z", "1")},
       "1", "1", "0", "y=1", 1},
      {"late lot with an earlier moment first",
       {MakeLot("x", "2024-01-05T00:00:00Z", "1"), MakeLot("early", "2024-01-01T00:00:00Z", "1")},
       "1", "1", "0", "x=1", 1},
      {"lots of nothing never matched and then removed",
       {MakeLot("z", "2024-01-01T00:00:00Z", "0"), MakeLot("n", "2024-01-01T12:00:00Z", "-1"),
        MakeLot("a", "2024-01-02T00:00:00Z", "2")},
       "1", "1", "0", "a=1", 1},
  };
  for (const auto& c : cases) {
    Engine book("acc", "ETH");
    for (const auto& l : c.lots) book.AddLot(l);
    DisposalResult r = book.Dispose(T("2024-06-01T00:00:00Z"), D(c.amount));
    EXPECT_EQ(r.MatchedAmount.String(), c.matched) << c.name;
    EXPECT_EQ(r.UnmatchedAmount.String(), c.unmatched) << c.name;
    EXPECT_EQ(r.Matches.size(), c.matches) << c.name;
    EXPECT_EQ(Ids(book), c.book_after) << c.name;
  }
  // A lot of nothing stays in the list (and the balance) until a disposal.
  Engine book("acc", "ETH");
  book.AddLot(MakeLot("z", "2024-01-01T00:00:00Z", "0"));
  book.AddLot(MakeLot("n", "2024-01-02T00:00:00Z", "-2"));
  book.AddLot(MakeLot("a", "2024-01-03T00:00:00Z", "5"));
  EXPECT_EQ(Ids(book), "z=0,n=-2,a=5");
  EXPECT_EQ(book.Balance().String(), "3");
  book.Dispose(T("2024-01-04T00:00:00Z"), D("0"));
  EXPECT_EQ(Ids(book), "z=0,n=-2,a=5");
  DisposalResult r = book.Dispose(T("2024-01-04T00:00:00Z"), D("1"));
  ASSERT_EQ(r.Matches.size(), 1u);
  EXPECT_EQ(r.Matches[0].LotID, "a");
  EXPECT_EQ(Ids(book), "a=4");
}

TEST(FifoEngineTest, HoldingDaysCountUTCDayBoundaries) {
  struct Case {
    const char* acquired;
    const char* disposed;
    std::int64_t days;
  };
  const std::vector<Case> cases = {
      {"2024-01-01T23:59:00Z", "2024-01-02T00:01:00Z", 1},
      {"2024-01-01T00:00:00Z", "2024-01-01T23:59:59Z", 0},
      {"2024-01-01T00:30:00+02:00", "2024-01-01T10:00:00+02:00", 1},
      {"2024-03-01T00:00:00Z", "2024-02-01T00:00:00Z", 0},
      {"2023-03-01T12:00:00Z", "2024-03-01T11:00:00Z", 366},
      {"1969-12-31T23:00:00Z", "1970-01-01T01:00:00Z", 1},
      {"0001-01-01T00:00:00Z", "9999-12-31T00:00:00Z", 106751},  // the span saturates
  };
  for (const auto& c : cases) EXPECT_EQ(HoldingDays(T(c.acquired), T(c.disposed)), c.days) << c.acquired;
}

TEST(FifoEngineTest, MovesKeepMomentsAndUnitValues) {
  Engine book("A", "BTC");
  Lot first = MakeLot("L1", "2024-01-01T00:00:00Z", "1", "100", "0.5");
  first.Metadata = json::Value::object({{"n", 3}, {"tags", json::Value::array({1, "x"})}});
  book.AddLot(first);
  book.AddLot(MakeLot("L2", "2024-01-02T00:00:00Z", "2", "200"));
  MoveLotsResult none = book.MoveLots("B", D("-1"));
  EXPECT_TRUE(none.Moved.empty());
  EXPECT_EQ(none.MovedAmount.String(), "0");
  EXPECT_EQ(none.Shortfall.String(), "0");

  MoveLotsResult r = book.MoveLots("B", D("1.5"));
  ASSERT_EQ(r.Moved.size(), 2u);
  EXPECT_EQ(r.MovedAmount.String(), "1.5");
  EXPECT_EQ(r.Shortfall.String(), "0");
  const Lot& part = r.Moved[0];
  EXPECT_EQ(part.ID, "L1");
  EXPECT_TRUE(part.Ts.Equal(T("2024-01-01T00:00:00Z")));
  EXPECT_EQ(part.Account, "B");
  EXPECT_EQ(part.Asset, "BTC");
  EXPECT_EQ(part.Amount.String(), "1");
  EXPECT_EQ(part.Remaining.String(), "1");
  EXPECT_EQ(part.CostBasis.String(), "100");
  EXPECT_EQ(part.Fee.String(), "0.5");
  // The whole number of the metadata came back as a floating-point value.
  EXPECT_TRUE(part.Metadata["n"].is_number_float());
  EXPECT_EQ(part.Metadata["n"].get<double>(), 3.0);
  EXPECT_TRUE(part.Metadata["tags"][0].is_number_float());
  EXPECT_EQ(r.Moved[1].ID, "L2");
  EXPECT_EQ(r.Moved[1].Amount.String(), "0.5");
  EXPECT_EQ(Ids(book), "L2=1.5");

  MoveLotsResult rest = book.MoveLots("B", D("4"));
  EXPECT_EQ(rest.MovedAmount.String(), "1.5");
  EXPECT_EQ(rest.Shortfall.String(), "2.5");
  EXPECT_EQ(book.Size(), 0u);

  // Lots() hands out copies.
  Engine other("A", "ETH");
  other.AddLot(MakeLot("c", "2024-01-01T00:00:00Z", "1"));
  auto copy = other.Lots();
  copy[0].Remaining = D("99");
  EXPECT_EQ(Ids(other), "c=1");
}

TEST(FifoManagerTest, SavedStateRestoresTheSameBooks) {
  FIFOManager m;
  EXPECT_EQ(FIFOManager::BookKey("A", "BTC"), std::string("A\0BTC", 5));
  m.Book("A", "BTC").AddLot(MakeLot("a2", "2024-02-01T00:00:00Z", "2", "20"));
  m.Book("A", "BTC").AddLot(MakeLot("a1", "2024-01-01T00:00:00+01:00", "1", "10"));
  m.Book("A", "btc").AddLot(MakeLot("lower", "2024-01-01T00:00:00Z", "7"));
  m.Book("B", "BTC");  // empty: not saved
  auto state = m.Serialize();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(FIFOManager().Serialize().value(), "[]");

  FIFOManager restored;
  restored.Book("C", "ETH").AddLot(MakeLot("gone", "2024-01-01T00:00:00Z", "1"));
  ASSERT_FALSE(restored.Restore(*state)) << *state;
  EXPECT_EQ(restored.Books(), 2u);
  EXPECT_EQ(Ids(restored.Book("A", "BTC")), "a1=1,a2=2");
  EXPECT_EQ(Ids(restored.Book("A", "btc")), "lower=7");
  EXPECT_EQ(restored.Book("C", "ETH").Size(), 0u);
  DisposalResult before = m.Book("A", "BTC").Dispose(T("2024-03-01T00:00:00Z"), D("2"));
  DisposalResult after = restored.Book("A", "BTC").Dispose(T("2024-03-01T00:00:00Z"), D("2"));
  EXPECT_EQ(rec::ToJSON(before), rec::ToJSON(after));
  EXPECT_EQ(after.Matches[0].CostBasis.String(), "10");
  EXPECT_EQ(after.Matches[1].CostBasis.String(), "20");

  // A state that does not decode changes nothing.
  EXPECT_TRUE(restored.Restore(R"([{"account":"A","asset":"BTC","lots":{}}])"));
  EXPECT_EQ(Ids(restored.Book("A", "BTC")), "a2=1");
  // The later of two books of one account and asset wins.
  ASSERT_FALSE(restored.Restore(
      R"([{"account":"X","asset":"Y","lots":[{"id":"p","ts":"2024-01-01T00:00:00Z","amount":"1","remaining":"1","costBasis":"1","fee":"0"}]},)"
      R"({"account":"X","asset":"Y","lots":[{"id":"q","ts":"2024-01-01T00:00:00Z","amount":"2","remaining":"2","costBasis":"1","fee":"0"}]}])"));
  EXPECT_EQ(restored.Books(), 1u);
  EXPECT_EQ(Ids(restored.Book("X", "Y")), "q=2");
}

// Replays the oracle's sequences for `seeds` and compares every answer digit
// for digit; counts the answers checked and the most lots a book held.
void ReplayOracle(const std::string& seeds, std::int64_t& checked, std::size_t& longest) {
  std::string cmd = std::string("python3 ") + FIFO_ORACLE_PY + " " + seeds;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe) << cmd;
  std::string all;
  char buf[1 << 16];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) all.append(buf, n);
  std::istringstream in(all);

  std::map<std::string, Engine> books;
  std::string line;
  checked = 0;
  longest = 0;
  std::string seed;
  auto next = [&](char want) {
    std::string l;
    std::getline(in, l);
    EXPECT_EQ(l.empty() ? '?' : l[0], want) << seed << ": " << l;
    return std::istringstream(l.size() > 2 ? l.substr(2) : "");
  };
  auto book = [&](const std::string& name) -> Engine& {
    return books.try_emplace(name, name, "BTC").first->second;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream f(line.substr(2));
    switch (line[0]) {
      case '#':
        books.clear();
        seed = line;
        break;
      case 'A': {
        std::string name, id, amount, cost, fee;
        std::int64_t ts;
        f >> name >> id >> ts >> amount >> cost >> fee;
        book(name).AddLot({.ID = id, .Ts = global::Time::FromUnix(ts), .Amount = D(amount),
                           .Remaining = D(amount), .CostBasis = D(cost), .Fee = D(fee)});
        break;
      }
      case 'D': {
        std::string name, amount;
        std::int64_t ts;
        f >> name >> ts >> amount;
        DisposalResult r = book(name).Dispose(global::Time::FromUnix(ts), D(amount));
        std::size_t n;
        std::string matched, unmatched;
        next('R') >> n >> matched >> unmatched;
        ASSERT_EQ(r.Matches.size(), n) << seed << " " << line;
        EXPECT_EQ(r.MatchedAmount.String(), matched) << seed << " " << line;
        EXPECT_EQ(r.UnmatchedAmount.String(), unmatched) << seed << " " << line;
        for (const auto& m : r.Matches) {
          std::string id, a, c, fe;
          std::int64_t days;
          next('M') >> id >> a >> c >> fe >> days;
          EXPECT_EQ(m.LotID, id) << seed;
          EXPECT_EQ(m.Amount.String(), a) << seed;
          EXPECT_EQ(m.CostBasis.String(), c) << seed;
          EXPECT_EQ(m.Fee.String(), fe) << seed;
          EXPECT_EQ(m.HoldingDays, days) << seed;
          ++checked;
        }
        break;
      }
      case 'V': {
        std::string from, to, amount;
        f >> from >> to >> amount;
        MoveLotsResult r = book(from).MoveLots(to, D(amount));
        for (const auto& part : r.Moved) book(to).AddLot(part);
        std::size_t n;
        std::string moved, shortfall;
        next('S') >> n >> moved >> shortfall;
        EXPECT_EQ(r.Moved.size(), n) << seed << " " << line;
        EXPECT_EQ(r.MovedAmount.String(), moved) << seed << " " << line;
        EXPECT_EQ(r.Shortfall.String(), shortfall) << seed << " " << line;
        ++checked;
        break;
      }
      case 'B': {
        std::string name, balance;
        f >> name;
        next('=') >> balance;
        EXPECT_EQ(book(name).Balance().String(), balance) << seed << " " << line;
        ++checked;
        break;
      }
      default:
        FAIL() << "unexpected oracle line " << line;
    }
    for (const auto& [name, b] : books) longest = std::max(longest, b.Size());
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(FifoOracleTest, AgreesWithPythonDecimal) {
  std::string seeds;
  for (int seed = 0; seed < 100; ++seed) seeds += " " + std::to_string(seed);
  std::int64_t checked = 0;
  std::size_t longest = 0;
  ReplayOracle(seeds, checked, longest);
  // 100 seeds of 1,000 operations: far more answers than seeds.
  EXPECT_GT(checked, 50'000);
}

// Books of thousands of lots, built up with late lots among them and then
// consumed: the books' storage grows, shifts and compacts many times over.
TEST(FifoOracleTest, LongBooksAgreeWithPythonDecimal) {
  std::int64_t checked = 0;
  std::size_t longest = 0;
  ReplayOracle("long:1 long:2 long:3", checked, longest);
  EXPECT_GT(longest, 1000u);
  EXPECT_GT(checked, 20'000);
}

}  // namespace
}  // namespace fifo
