#include "apps/taxes/price_path.hpp"

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace taxes {
namespace {


bool SameCode(std::string_view a, std::string_view b) { return UpperCode(a) == UpperCode(b); }

struct Edge {
  const types::PriceRoute* route;
  std::string target;
  bool invert;
};

struct Node {
  std::string currency;
  std::vector<types::RouteHop> hops;
};

types::RouteHop HopOf(const types::PriceRoute& r, bool invert) {
  return {.RouteID = r.ID,
          .ConnectionID = r.ConnectionID,
          .Pair = r.Pair,
          .Address = r.Address,
          .FromCurrency = r.FromCurrency,
          .ToCurrency = r.ToCurrency,
          .Invert = invert};
}

// One breadth-first search. A currency is marked when it is queued and the
// goal is tested when an edge is discovered, so each currency is queued
// once and the first chain reaching the goal has the fewest hops.
std::optional<std::vector<types::RouteHop>> Search(const std::vector<types::PriceRoute>& routes, std::string_view from,
                                                   std::string_view to, std::string_view address, bool address_only) {
  std::unordered_map<std::string, std::vector<Edge>> graph;
  for (const types::PriceRoute& r : routes) {
    const std::string base = UpperCode(r.FromCurrency);
    const std::string quote = UpperCode(r.ToCurrency);
    graph[base].push_back({&r, quote, false});
    graph[quote].push_back({&r, base, true});
  }
  const std::string start = UpperCode(from);
  const std::string goal = UpperCode(to);
  std::unordered_set<std::string> visited{start};
  std::deque<Node> queue;
  queue.push_back({start, {}});
  while (!queue.empty()) {
    Node node = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(node.currency);
    if (it == graph.end()) continue;
    for (const Edge& e : it->second) {
      if (visited.contains(e.target)) continue;
      if (node.hops.empty() && !address.empty()) {
        const std::string& side = e.invert ? e.route->ToCurrency : e.route->FromCurrency;
        if (!CurrencyMatches(side, from, address, *e.route)) continue;
        if (address_only && e.route->Address.empty()) continue;
      }
      std::vector<types::RouteHop> path = node.hops;
      path.push_back(HopOf(*e.route, e.invert));
      if (e.target == goal) return path;
      visited.insert(e.target);
      queue.push_back({e.target, std::move(path)});
    }
  }
  return std::nullopt;
}

types::ResolvedPath Answer(std::optional<std::vector<types::RouteHop>> hops) {
  types::ResolvedPath p;
  p.Found = hops.has_value();
  p.Hops = std::move(hops);
  return p;
}

}  // namespace

std::string UpperCode(std::string_view code) {
  std::string out(code);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

global::Result<std::int64_t> NextRouteSortOrder(const db::DB& h, std::uint64_t uid) {
  auto next = h.Query("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM taxes_price_route WHERE user_id = ?", {uid});
  if (!next.ok()) return next.error();
  if (next->empty()) return global::Error::New("no sort order");
  return next->rows[0][0].Int();
}

bool RouteContainsAddress(std::string_view address, const types::PriceRoute& route) {
  if (address.empty() || route.Address.empty()) return false;
  std::string_view rest = route.Address;
  while (true) {
    const std::size_t bar = rest.find('|');
    if (SameCode(rest.substr(0, bar), address)) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

bool CurrencyMatches(std::string_view currency, std::string_view wanted, std::string_view address,
                     const types::PriceRoute& route) {
  if (SameCode(currency, wanted) && (address.empty() || route.Address.empty())) return true;
  return RouteContainsAddress(address, route);
}

types::ResolvedPath ResolvePricePath(const std::vector<types::PriceRoute>& routes, std::string_view from,
                                     std::string_view to, std::string_view address) {
  if (SameCode(from, to)) return Answer(std::vector<types::RouteHop>{});
  if (!address.empty()) {
    if (auto hops = Search(routes, from, to, address, true)) return Answer(std::move(hops));
  }
  return Answer(Search(routes, from, to, address, false));
}

global::Result<types::ResolvedPath> ResolvePricePathForUser(const db::DB& h, std::uint64_t uid, std::string_view from,
                                                            std::string_view to, std::string_view address) {
  auto routes = h.Find<types::PriceRoute>("user_id = ?", {uid}, {.order = std::string(kPriceRouteOrder)});
  if (!routes.ok()) return global::Errorf("failed to load price routes: %w", routes.error());
  return ResolvePricePath(*routes, from, to, address);
}

}  // namespace taxes
