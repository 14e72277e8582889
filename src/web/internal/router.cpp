#include "web/internal/router.hpp"

#include <charconv>

#include "global/format.hpp"
#include "global/logging.hpp"

namespace web::internal {
namespace {

// Method slots; kAll catches every method without a slot of its own.
enum Slot { kGet, kHead, kPost, kPut, kPatch, kDelete, kOptions, kOther, kAll, kSlots };

constexpr std::array<std::string_view, 7> kListedMethods = {"GET",    "HEAD",   "POST",   "PUT",
                                                            "PATCH",  "DELETE", "OPTIONS"};

int SlotOf(std::string_view m) {
  switch (m.size()) {
    case 3:
      if (m == "GET") return kGet;
      if (m == "PUT") return kPut;
      if (m == "ALL") return kAll;
      break;
    case 4:
      if (m == "HEAD") return kHead;
      if (m == "POST") return kPost;
      break;
    case 5:
      if (m == "PATCH") return kPatch;
      break;
    case 6:
      if (m == "DELETE") return kDelete;
      break;
    case 7:
      if (m == "OPTIONS") return kOptions;
      break;
  }
  return kOther;
}

enum class ParamKind { kString, kInt };

bool IsInt(std::string_view s) {
  if (s.empty()) return false;
  std::int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits off the next segment of `rest` (which has no leading '/').
std::string_view NextSegment(std::string_view& rest) {
  auto slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return seg;
}

std::string_view Trim(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  struct ParamChild {
    std::string name;
    ParamKind kind;
    std::unique_ptr<Node> node;
  };
  std::vector<ParamChild> params;  // int-typed before untyped
  std::string wildcard_name;
  std::unique_ptr<Node> wildcard;
  std::array<const RouteEntry*, kSlots> routes{};

  bool HasRoutes() const {
    for (auto* r : routes)
      if (r) return true;
    return false;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

global::Error Router::Add(std::string_view method, std::string_view pattern, ChainPtr chain,
                          std::size_t max_body, bool quick, int too_large_status) {
  Node* node = root_.get();
  std::string_view rest = Trim(pattern);
  while (!rest.empty()) {
    std::string_view seg = NextSegment(rest);
    if (seg.empty()) continue;
    if (seg.front() == '*') {
      if (!rest.empty()) return global::Errorf("wildcard must end the route %q", pattern);
      std::string name(seg.size() > 1 ? seg.substr(1) : "*");
      if (!node->wildcard) {
        node->wildcard = std::make_unique<Node>();
        node->wildcard_name = name;
      } else if (node->wildcard_name != name) {
        return global::Errorf("wildcard name differs from an earlier route in %q", pattern);
      }
      node = node->wildcard.get();
      break;
    }
    if (seg.front() == ':') {
      std::string_view spec = seg.substr(1);
      ParamKind kind = ParamKind::kString;
      if (auto lt = spec.find('<'); lt != std::string_view::npos) {
        if (spec.back() != '>') return global::Errorf("malformed parameter in %q", pattern);
        std::string_view type = spec.substr(lt + 1, spec.size() - lt - 2);
        if (type == "int") {
          kind = ParamKind::kInt;
        } else if (type != "string") {
          return global::Errorf("unknown parameter type %q in %q", type, pattern);
        }
        spec = spec.substr(0, lt);
      }
      if (spec.empty()) return global::Errorf("unnamed parameter in %q", pattern);
      Node* next = nullptr;
      for (auto& p : node->params) {
        if (p.kind == kind) {
          if (p.name != spec) {
            return global::Errorf("parameter %q conflicts with %q in %q", spec, p.name, pattern);
          }
          next = p.node.get();
        }
      }
      if (!next) {
        Node::ParamChild child{std::string(spec), kind, std::make_unique<Node>()};
        next = child.node.get();
        if (kind == ParamKind::kInt) {
          node->params.insert(node->params.begin(), std::move(child));
        } else {
          node->params.push_back(std::move(child));
        }
      }
      node = next;
      continue;
    }
    Node* next = nullptr;
    for (auto& [name, child] : node->statics) {
      if (name == seg) next = child.get();
    }
    if (!next) {
      node->statics.emplace_back(std::string(seg), std::make_unique<Node>());
      next = node->statics.back().second.get();
    }
    node = next;
  }
  int slot = SlotOf(method);
  if (slot == kOther) return global::Errorf("unsupported method %q", method);
  std::string full = "/" + std::string(Trim(pattern));
  if (node->routes[slot]) {
    return global::Errorf("%s %s is already registered as %s %s", method, full, node->routes[slot]->method,
                          node->routes[slot]->path);
  }
  entries_.push_back(RouteEntry{std::string(method), std::move(full), std::move(chain), max_body, quick,
                                too_large_status != 0 ? too_large_status : 413});
  node->routes[slot] = &entries_.back();
  return {};
}

namespace {

struct Search {
  int slot;
  Params* params;
  const void* first_path_match = nullptr;  // node for a 405
};

}  // namespace

// Depth-first: static segments first, then typed and untyped parameters,
// then the wildcard; the first node with a route for the method wins.
static const RouteEntry* Walk(const Router::Node* node, std::string_view rest, Search& s);

Router::Match Router::Find(std::string_view method, std::string_view path, Params& params) const {
  Search s{SlotOf(method), &params};
  Match m;
  if (const RouteEntry* r = Walk(root_.get(), Trim(path), s)) {
    m.route = r;
    return m;
  }
  params.clear();
  if (s.first_path_match) {
    m.status = 405;
    auto* n = static_cast<const Node*>(s.first_path_match);
    for (std::size_t i = 0; i < kListedMethods.size(); ++i) {
      if (n->routes[i]) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += kListedMethods[i];
      }
    }
  }
  return m;
}

static const RouteEntry* Terminal(const Router::Node* node, Search& s) {
  const RouteEntry* r = node->routes[s.slot == kOther ? kAll : s.slot];
  if (!r && s.slot == kHead) r = node->routes[kGet];
  if (!r) r = node->routes[kAll];
  if (!r && !s.first_path_match && node->HasRoutes()) s.first_path_match = node;
  return r;
}

static const RouteEntry* Walk(const Router::Node* node, std::string_view rest, Search& s) {
  if (rest.empty()) {
    if (const RouteEntry* r = Terminal(node, s)) return r;
    if (node->wildcard) {
      s.params->emplace_back(node->wildcard_name, std::string());
      if (const RouteEntry* r = Terminal(node->wildcard.get(), s)) return r;
      s.params->pop_back();
    }
    return nullptr;
  }
  std::string_view after = rest;
  std::string_view seg = NextSegment(after);
  std::string_view plain = seg;
  for (auto& [name, child] : node->statics) {
    if (name == plain) {
      if (const RouteEntry* r = Walk(child.get(), after, s)) return r;
      break;
    }
  }
  if (!seg.empty()) {
    for (auto& p : node->params) {
      if (p.kind == ParamKind::kInt && !IsInt(plain)) continue;
      s.params->emplace_back(p.name, std::string(plain));
      if (const RouteEntry* r = Walk(p.node.get(), after, s)) return r;
      s.params->pop_back();
    }
  }
  if (node->wildcard) {
    s.params->emplace_back(node->wildcard_name, std::string(rest));
    if (const RouteEntry* r = Terminal(node->wildcard.get(), s)) return r;
    s.params->pop_back();
  }
  return nullptr;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    if (e.method == "ALL") {
      for (auto m : kListedMethods) out.push_back({std::string(m), e.path});
    } else {
      out.push_back({e.method, e.path});
    }
  }
  return out;
}

}  // namespace web::internal
