#include "trading_lib/ta/series.hpp"

#include <gtest/gtest.h>

#include "trading_lib/ta/batch.hpp"

namespace ta {
namespace {

using num::FromInt;
using num::Print;

std::vector<num::Num> Ints(std::initializer_list<int> xs) {
  std::vector<num::Num> out;
  for (int x : xs) out.push_back(FromInt(x));
  return out;
}

std::vector<std::string> Texts(const std::vector<num::Num>& xs) {
  std::vector<std::string> out;
  for (const auto& x : xs) out.push_back(Print(x));
  return out;
}

TEST(ValueSeries, KeepsTheLastCapacityValuesNewestFirst) {
  auto s = NewValueSeries(3);
  EXPECT_FALSE(s->IsFilled());
  EXPECT_EQ(Print(s->Latest()), "sNaN");
  for (int i = 1; i <= 7; ++i) s->Add(FromInt(i));
  EXPECT_EQ(Print(s->Get(0)), "7");
  EXPECT_EQ(Print(s->Latest()), "7");
  EXPECT_EQ(Print(s->Get(2)), "5");
  EXPECT_EQ(Print(s->Get(3)), "sNaN");
  EXPECT_EQ(Print(s->Get(-1)), "5");  // -1 + capacity = 2
  EXPECT_EQ(s->String(), "[7, 6, 5]");
  EXPECT_TRUE(s->IsFilled());
  EXPECT_EQ(s->Length(), 3);
}

TEST(ValueSeries, WindowSurvivesCompaction) {
  // Capacity 4: the store is moved to the front after 8 additions and again
  // after 12; the window must read the same on every side of each move.
  auto s = NewValueSeries(4);
  for (int i = 1; i <= 13; ++i) {
    s->Add(FromInt(i));
    SCOPED_TRACE(i);
    const int n = std::min(i, 4);
    ASSERT_EQ(s->Length(), n);
    for (int k = 0; k < n; ++k) EXPECT_EQ(Print(s->Get(k)), std::to_string(i - k));
  }
}

TEST(ValueSeries, VisitWalksLikeGetWithoutCopies) {
  // Across compactions, in both directions, with indices beyond the window
  // and negative ones: the same elements as Get, the very references held.
  auto s = NewValueSeries(4);
  for (int i = 1; i <= 11; ++i) {
    s->Add(FromInt(i));
    SCOPED_TRACE(i);
    struct Walk {
      std::int64_t first, last;
    };
    for (const Walk w : {Walk{0, 3}, Walk{3, 0}, Walk{1, 1}, Walk{-2, 5}, Walk{5, -1}}) {
      std::vector<std::string> got, want;
      s->Visit(w.first, w.last, [&](const num::Num& v) { got.push_back(Print(v)); });
      const std::int64_t step = w.first <= w.last ? 1 : -1;
      for (std::int64_t k = w.first;; k += step) {
        want.push_back(Print(s->Get(k)));
        if (k == w.last) break;
      }
      EXPECT_EQ(got, want) << w.first << ".." << w.last;
    }
    const num::Num newest = s->Get(0);
    s->Visit(0, 0, [&](const num::Num& v) { EXPECT_EQ(v, newest); });
  }
}

TEST(Series, NegativeIndexAndMissingElementsPerKind) {
  auto values = NewValueSeries(3);
  values->Add(FromInt(1));
  EXPECT_EQ(Print(values->Get(-1)), "sNaN");  // 2 is beyond the one value held

  auto candles = NewCandleSeries(3);
  market::Candle c;
  c.Close = FromInt(42);
  candles->Add(c);
  EXPECT_EQ(Print(candles->Get(-1).Close), "42");  // -1 + Length = 0
  EXPECT_EQ(candles->Get(1).Close, nullptr);       // a zero candle
  EXPECT_EQ(candles->String(), "[{<nil> <nil> <nil> 42 <nil>}]");

  auto generic = NewSeries<num::Num>(2);
  EXPECT_EQ(generic->Get(0), nullptr);  // empty, not NaN
  generic->Add(FromInt(3));
  EXPECT_EQ(generic->String(), "[3]");

  auto ints = NewSeries<int>(2);
  ints->Add(4);
  ints->Add(5);
  ints->Add(6);
  EXPECT_EQ(ints->String(), "[6, 5]");
  EXPECT_EQ(ints->Get(-2), 6);  // -2 + capacity = 0
}

TEST(Series, ZeroCapacityIgnoresAdds) {
  auto s = NewValueSeries(0);
  s->Add(FromInt(1));
  EXPECT_EQ(s->Length(), 0);
  EXPECT_TRUE(s->IsFilled());
  EXPECT_EQ(Print(s->Get(0)), "sNaN");
}

TEST(Series, LockedSeriesOffersItsMutex) {
  auto s = NewValueSeries(2, SeriesOptions{.do_locks = true});
  s->Add(FromInt(1));
  EXPECT_EQ(Print(s->Get(0)), "1");
  ASSERT_TRUE(s->TryLock());
  EXPECT_FALSE(s->TryLock());
  EXPECT_FALSE(s->IsFilled());  // never locks
  s->Unlock();
  s->Lock();
  s->Unlock();
  s->Add(FromInt(2));
  EXPECT_TRUE(s->IsFilled());
}

TEST(Batch, StreamValuesReturnsTheOutputOldestFirst) {
  const auto input_values = Ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  for (const int cap : {10, 5}) {
    SCOPED_TRACE(cap);
    auto input = NewValueSeries(10);
    auto output = NewValueSeries(cap);
    // A step that doubles the newest value once three values exist.
    auto step = [&] {
      output->Add(input->Length() < 3 ? num::NaN() : num::Mul(input->Latest(), FromInt(2)));
    };
    const auto got = Texts(StreamValues(*input, output, input_values, step));
    std::vector<std::string> want;
    for (int i = 1; i <= 10; ++i) {
      const bool kept = 10 - i < cap;
      want.push_back(i < 3 || !kept ? "sNaN" : std::to_string(2 * i));
    }
    EXPECT_EQ(got, want);
  }
  auto input = NewValueSeries(3);
  int steps = 0;
  EXPECT_TRUE(StreamValues(*input, nullptr, Ints({1, 2}), [&] { ++steps; }).empty());
  EXPECT_EQ(steps, 2);
}

TEST(Batch, StreamCandlesAndCloses) {
  std::vector<market::Candle> candles(3);
  for (int i = 0; i < 3; ++i) candles[i].Close = FromInt(10 + i);
  EXPECT_EQ(Texts(Closes(candles)), (std::vector<std::string>{"10", "11", "12"}));
  auto input = NewCandleSeries(5);
  auto output = NewValueSeries(3);
  const auto got = StreamCandles(*input, output, candles, [&] { output->Add(input->Latest().Close); });
  EXPECT_EQ(Texts(got), (std::vector<std::string>{"10", "11", "12"}));
}

TEST(Batch, ChronoPadsMissingHistoryWithNaN) {
  auto s = NewValueSeries(4);
  for (int i = 1; i <= 2; ++i) s->Add(FromInt(i));
  EXPECT_EQ(Texts(Chrono(*s, 3)), (std::vector<std::string>{"sNaN", "1", "2"}));
  EXPECT_TRUE(Chrono(*s, 0).empty());
}

TEST(Batch, LastValidSkipsTrailingNaNs) {
  struct Case {
    const char* name;
    std::vector<num::Num> values;
    const char* want;
    std::int64_t after;
  };
  const Case cases[] = {
      {"trailing NaNs", {FromInt(1), FromInt(2), num::NaN(), num::FromString("NaN")}, "2", 2},
      {"last valid", {num::NaN(), FromInt(3)}, "3", 0},
      {"infinity counts", {num::FromString("-Infinity"), num::NaN()}, "-Infinity", 1},
      {"none valid", {num::NaN(), num::NaN(), num::NaN()}, "sNaN", 3},
      {"empty", {}, "sNaN", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [value, after] = LastValid(c.values);
    EXPECT_EQ(Print(value), c.want);
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace ta
