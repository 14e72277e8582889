// The path search over a user's price routes: the fewest hops, ties broken
// by the routes' order, inverted hops keeping the stored currencies, the
// first-hop address rules, and hop counts on generated route sets against
// networkx's shortest paths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apps/taxes/price_path.hpp"
#include "global/rec.hpp"

namespace {

using taxes::types::PriceRoute;
using taxes::types::ResolvedPath;
using nlohmann::json;

struct RouteRow {
  std::uint64_t id;
  const char* from;
  const char* to;
  const char* address = "";
};

std::vector<PriceRoute> Routes(const std::vector<RouteRow>& rows) {
  std::vector<PriceRoute> out;
  for (const RouteRow& r : rows) {
    out.push_back({.ID = r.id,
                   .UserID = 1,
                   .FromCurrency = r.from,
                   .ToCurrency = r.to,
                   .ConnectionID = 100 + r.id,
                   .Pair = std::string(r.from) + "/" + r.to,
                   .Address = r.address});
  }
  return out;
}

struct Step {
  std::uint64_t route;
  bool invert;
  bool operator==(const Step&) const = default;
};

struct PathCase {
  const char* name;
  std::vector<RouteRow> routes;
  const char* from;
  const char* to;
  const char* address;
  bool found;
  std::vector<Step> steps;
};

TEST(PricePath, ResolvesTheFewestHopsInRouteOrder) {
  const std::vector<PathCase> cases = {
      {"same code ignoring case", {{1, "BTC", "EUR"}}, "btc", "BTC", "", true, {}},
      {"currency no route touches", {{1, "BTC", "EUR"}}, "DOGE", "EUR", "", false, {}},
      {"fewer hops beat the sort order",
       {{1, "BTC", "USDT"}, {2, "BTC", "EUR"}, {3, "USDT", "EUR"}}, "BTC", "EUR", "", true, {{2, false}}},
      {"equal length: the earlier route wins",
       {{1, "ETH", "USDT"}, {2, "ETH", "USDC"}, {3, "USDT", "EUR"}, {4, "USDC", "EUR"}}, "ETH", "EUR", "", true,
       {{1, false}, {3, false}}},
      {"equal length: the currency queued first wins though its route to the goal comes later",
       {{1, "ETH", "USDC"}, {2, "ETH", "USDT"}, {3, "USDT", "EUR"}, {4, "USDC", "EUR"}}, "ETH", "EUR", "", true,
       {{1, false}, {4, false}}},
      {"walked backwards: inverted", {{1, "BTC", "EUR"}}, "EUR", "btc", "", true, {{1, true}}},
      {"mixed directions and case",
       {{1, "eth", "btc"}, {2, "EUR", "BTC"}}, "ETH", "eur", "", true, {{1, false}, {2, true}}},
      {"disconnected parts", {{1, "A", "B"}, {2, "C", "D"}}, "A", "D", "", false, {}},
      {"address-only search first, compare ignores case",
       {{1, "X", "EUR"}, {2, "X", "EUR", "0xAbc|0xdef"}}, "X", "EUR", "0xabc", true, {{2, false}}},
      {"second entry of the address list",
       {{1, "X", "EUR"}, {2, "X", "EUR", "0xAbc|0xdef"}}, "X", "EUR", "0xDEF", true, {{2, false}}},
      {"unknown address falls back to routes without one",
       {{1, "X", "EUR"}, {2, "X", "EUR", "0xAbc|0xdef"}}, "X", "EUR", "0x999", true, {{1, false}}},
      {"a route listing only other contracts is never a first hop",
       {{1, "X", "EUR", "0xabc"}}, "X", "EUR", "0x999", false, {}},
      {"an address route wins even when it takes more hops",
       {{1, "X", "EUR"}, {2, "X", "USDT", "0xabc"}, {3, "USDT", "EUR", "0xother"}}, "X", "EUR", "0xabc", true,
       {{2, false}, {3, false}}},
      {"inverted first hop checks the address on its start side",
       {{1, "EUR", "X", "0xabc"}}, "X", "EUR", "0xabc", true, {{1, true}}},
      {"without an address every first hop qualifies",
       {{1, "X", "EUR", "0xabc"}}, "X", "EUR", "", true, {{1, false}}},
  };
  for (const PathCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto routes = Routes(tc.routes);
    const ResolvedPath got = taxes::ResolvePricePath(routes, tc.from, tc.to, tc.address);
    EXPECT_EQ(got.Found, tc.found);
    if (!tc.found) {
      EXPECT_FALSE(got.Hops.has_value());
      continue;
    }
    ASSERT_TRUE(got.Hops.has_value());
    std::vector<Step> steps;
    for (const auto& hop : *got.Hops) steps.push_back({hop.RouteID, hop.Invert});
    EXPECT_EQ(steps, tc.steps);
  }
}

TEST(PricePath, HopsCarryTheRouteAsStored) {
  const auto routes = Routes({{7, "BTC", "EUR", "0xabc"}});
  const ResolvedPath got = taxes::ResolvePricePath(routes, "eur", "BTC", "");
  ASSERT_TRUE(got.Found && got.Hops && got.Hops->size() == 1);
  const json j = json::parse(rec::ToJSON(got));
  EXPECT_EQ(j, json::parse(R"({"hops":[{"routeId":7,"connectionId":107,"pair":"BTC/EUR","address":"0xabc",
      "fromCurrency":"BTC","toCurrency":"EUR","invert":true}],"found":true})"));
  // Found without hops is an empty list; not found has none.
  EXPECT_EQ(json::parse(rec::ToJSON(taxes::ResolvePricePath(routes, "x", "X", "")))["hops"], json::array());
  EXPECT_TRUE(json::parse(rec::ToJSON(taxes::ResolvePricePath(routes, "X", "EUR", "")))["hops"].is_null());
}

TEST(PricePath, AddressRules) {
  const auto routes = Routes({{1, "X", "EUR", "0xAbc|0xdef"}, {2, "X", "EUR"}});
  struct Case {
    const char* currency;
    const char* address;
    std::size_t route;
    bool matches;
    bool contains;
  };
  const Case cases[] = {
      {"x", "", 0, true, false},        {"x", "0xDEF", 0, true, true},  {"x", "0x99", 0, false, false},
      {"Y", "0xabc", 0, true, true},    {"x", "0x99", 1, true, false},  {"Y", "", 1, false, false},
      {"x", "0xAbc|0xdef", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.currency) + " " + c.address + " route " + std::to_string(c.route));
    EXPECT_EQ(taxes::CurrencyMatches(c.currency, "X", c.address, routes[c.route]), c.matches);
    EXPECT_EQ(taxes::RouteContainsAddress(c.address, routes[c.route]), c.contains);
  }
}

// Walks the hops from `from` and returns where they end, or "" when a hop
// does not leave from where the previous one arrived.
std::string EndOf(const std::vector<taxes::types::RouteHop>& hops, std::string at) {
  auto up = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  at = up(at);
  for (const auto& h : hops) {
    const std::string leave = up(h.Invert ? h.ToCurrency : h.FromCurrency);
    if (leave != at) return "";
    at = up(h.Invert ? h.FromCurrency : h.ToCurrency);
  }
  return at;
}

TEST(PricePath, HopCountsEqualNetworkxShortestPaths) {
  if (std::system("python3 -c 'import networkx' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-networkx is not installed";
  }
  constexpr int kSets = 12;
  constexpr int kRoutes = 200;
  constexpr int kQueries = 60;
  std::mt19937 rng(20240301);
  std::vector<std::vector<PriceRoute>> sets;
  std::vector<std::vector<std::pair<std::string, std::string>>> queries;
  const std::filesystem::path in =
      std::filesystem::temp_directory_path() / ("price-path-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(in);
    for (int s = 0; s < kSets; ++s) {
      // Few currencies make a dense graph with many ties, many make long
      // chains and separate parts.
      const int currencies = 20 + s * 30;
      auto code = [&](int i) {
        std::string c = "C" + std::to_string(i);
        if (rng() % 2) c[0] = 'c';
        return c;
      };
      std::uniform_int_distribution<int> pick(0, currencies - 1);
      std::vector<PriceRoute> routes;
      json j{{"routes", json::array()}, {"queries", json::array()}};
      for (int r = 0; r < kRoutes; ++r) {
        PriceRoute pr{.ID = static_cast<std::uint64_t>(r + 1), .FromCurrency = code(pick(rng)),
                      .ToCurrency = code(pick(rng)), .ConnectionID = 1, .Pair = "P"};
        j["routes"].push_back({pr.FromCurrency, pr.ToCurrency});
        routes.push_back(std::move(pr));
      }
      std::vector<std::pair<std::string, std::string>> qs;
      for (int q = 0; q < kQueries; ++q) {
        qs.emplace_back(code(pick(rng)), code(pick(rng)));
        j["queries"].push_back({qs.back().first, qs.back().second});
      }
      out << j.dump() << "\n";
      sets.push_back(std::move(routes));
      queries.push_back(std::move(qs));
    }
  }
  const std::string cmd = "python3 '" TERMINAL_SOURCE_DIR "/tests/apps/taxes/price_path_oracle.py' '" + in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << cmd;
  std::filesystem::remove(in);
  std::istringstream lines(text);
  int found = 0;
  int longest = 0;
  for (int s = 0; s < kSets; ++s) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "set " << s;
    std::istringstream counts(line);
    for (const auto& [from, to] : queries[s]) {
      int want = -2;
      ASSERT_TRUE(counts >> want);
      SCOPED_TRACE("set " + std::to_string(s) + ": " + from + " to " + to);
      const ResolvedPath got = taxes::ResolvePricePath(sets[s], from, to, "");
      ASSERT_EQ(got.Found, want >= 0);
      if (!got.Found) continue;
      ++found;
      longest = std::max(longest, want);
      ASSERT_EQ(static_cast<int>(got.Hops->size()), want);
      std::string goal = to;
      for (char& ch : goal) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(EndOf(*got.Hops, from), goal);
    }
  }
  // The generated sets hold reachable and unreachable pairs and chains of
  // several hops, or they would check little.
  EXPECT_GT(found, kSets * kQueries / 4);
  EXPECT_LT(found, kSets * kQueries);
  EXPECT_GE(longest, 4);
}

}  // namespace
