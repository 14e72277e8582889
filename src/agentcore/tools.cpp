#include "agentcore/tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "global/format.hpp"
#include "global/json.hpp"

namespace agentcore {

void Registry::Register(ToolPtr tool) {
  if (!tool) return;
  std::string name = tool->Name();
  std::unique_lock lk(mu_);
  tools_[std::move(name)] = std::move(tool);
}

std::pair<ToolPtr, bool> Registry::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<ToolPtr> Registry::List() const {
  std::shared_lock lk(mu_);
  std::vector<ToolPtr> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool);
  return out;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

PolicyMode EffectivePolicy(const Tool& tool, const std::string& args_json, const PolicyMode& user_setting) {
  PolicyMode mode = kPolicyAuto;
  if (const auto* d = dynamic_cast<const DefaultPolicyProvider*>(&tool)) mode = d->DefaultPolicy();
  if (const auto* p = dynamic_cast<const PolicyProvider*>(&tool)) {
    if (PolicyMode call = p->PolicyFor(args_json); !call.empty()) mode = std::move(call);
  }
  if (!user_setting.empty()) mode = user_setting;
  return mode;
}

namespace {

// A JSON value as the checks need it: numbers keep their written text and
// object members are sorted by key (a repeated key keeps its last value).
struct Node {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;               // a number as written, or a string's value
  std::vector<Node> items;        // array elements or object values
  std::vector<std::string> keys;  // object keys, parallel to items

  const Node* Member(const std::string& key) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key) return nullptr;
    return &items[static_cast<std::size_t>(it - keys.begin())];
  }
};

// Builds a Node from the parser's events. The parser keeps its own state
// stack; this builder refuses a container that would open level 513, so no
// later walk meets deeper input.
class Builder final : public nlohmann::json_sax<json::Value> {
 public:
  explicit Builder(Node& root) : root_(root) {}

  bool null() override { return Put(Node{}); }
  bool boolean(bool v) override { return Put(Node{.kind = Node::Kind::kBool, .boolean = v}); }
  // The lexer hands negative integers here and others to number_unsigned,
  // so a zero here was written "-0".
  bool number_integer(number_integer_t v) override { return Number(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t& s) override { return Put(Node{.kind = Node::Kind::kString, .text = std::move(s)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    Frame& f = open_.back();
    auto [it, fresh] = f.index.try_emplace(k, f.node->items.size());
    if (fresh) {
      f.node->keys.push_back(std::move(k));
      f.node->items.emplace_back();
    }
    f.slot = it->second;
    return true;
  }
  bool end_object() override {
    Node& n = *open_.back().node;
    // Sorted members: canonical form and lookups without a map.
    std::vector<std::size_t> order(n.keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
    std::vector<std::string> keys;
    std::vector<Node> items;
    keys.reserve(order.size());
    items.reserve(order.size());
    for (std::size_t i : order) {
      keys.push_back(std::move(n.keys[i]));
      items.push_back(std::move(n.items[i]));
    }
    n.keys = std::move(keys);
    n.items = std::move(items);
    return Close();
  }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    error_id_ = ex.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool complete() const { return complete_; }
  std::size_t error_position() const { return error_position_; }
  int error_id() const { return error_id_; }

 private:
  struct Frame {
    Node* node;
    std::size_t slot = 0;
    std::unordered_map<std::string, std::size_t> index;  // objects: key to member
  };

  bool Number(std::string text) { return Put(Node{.kind = Node::Kind::kNumber, .text = std::move(text)}); }

  Node* Place(Node v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = open_.back();
    if (f.node->kind == Node::Kind::kArray) {
      f.node->items.push_back(std::move(v));
      return &f.node->items.back();
    }
    f.node->items[f.slot] = std::move(v);
    return &f.node->items[f.slot];
  }

  bool Put(Node v) {
    Place(std::move(v));
    if (open_.empty()) complete_ = true;
    return true;
  }

  bool Open(Node::Kind kind) {
    if (open_.size() >= json::kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // The parent never grows while this child is open, so the pointer stays good.
    open_.push_back(Frame{.node = Place(Node{.kind = kind})});
    return true;
  }

  bool Close() {
    open_.pop_back();
    if (open_.empty()) complete_ = true;
    return true;
  }

  Node& root_;
  std::vector<Frame> open_;
  bool too_deep_ = false;
  bool complete_ = false;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
};

enum class ParseOutcome { kOk, kInvalid, kTrailing };

// Reads exactly one JSON value. On failure `why` holds the decoder's text.
ParseOutcome ParseValue(std::string_view text, Node& out, std::string& why) {
  Builder b(out);
  bool ok = false;
  try {
    ok = json::Value::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception&) {
    why = "invalid JSON";
    return ParseOutcome::kInvalid;
  }
  if (ok) return ParseOutcome::kOk;
  if (b.too_deep()) {
    why = global::Sprintf("JSON nesting deeper than %d levels at offset %d", json::kMaxDepth, json::OffsetPastMaxDepth(text));
    return ParseOutcome::kInvalid;
  }
  if (b.complete()) return ParseOutcome::kTrailing;
  const std::size_t byte = b.error_position();
  if (b.error_id() == 406) {
    // nlohmann's reader stops at a number beyond the double range (1e400)
    // and cannot go on to the rest of the text.
    why = "number out of range";
  } else if (b.error_id() != 101) {
    why = "invalid JSON";
  } else if (byte == 0 || byte > text.size()) {
    why = "unexpected end of JSON input";
  } else {
    why = global::Sprintf("invalid JSON at offset %d", byte - 1);
  }
  return ParseOutcome::kInvalid;
}

// Canonical text: members already sorted, strings re-escaped, numbers as
// written. Depth is bounded by the parser.
void AppendCanonical(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: out += "null"; break;
    case Node::Kind::kBool: out += n.boolean ? "true" : "false"; break;
    case Node::Kind::kNumber: out += n.text; break;
    case Node::Kind::kString: json::AppendString(out, n.text); break;
    case Node::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendCanonical(out, n.items[i]);
      }
      out += ']';
      break;
    case Node::Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ',';
        json::AppendString(out, n.keys[i]);
        out += ':';
        AppendCanonical(out, n.items[i]);
      }
      out += '}';
      break;
  }
}

std::string Canonical(const Node& n) {
  std::string out;
  AppendCanonical(out, n);
  return out;
}

struct SchemaNode {
  std::string type;
  std::vector<std::string> enums;  // canonical texts
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::unique_ptr<SchemaNode>>> properties;  // sorted by name
  std::unique_ptr<SchemaNode> items;
  std::optional<bool> additional;

  bool Names(const std::string& key) const {
    auto it = std::lower_bound(properties.begin(), properties.end(), key,
                               [](const auto& p, const std::string& k) { return p.first < k; });
    return it != properties.end() && it->first == key;
  }
};

// False when `j` does not have the shape of a schema node anywhere below.
// A null stands for an absent value.
bool ToSchema(const Node& j, SchemaNode& out) {
  if (j.kind == Node::Kind::kNull) return true;
  if (j.kind != Node::Kind::kObject) return false;
  for (std::size_t i = 0; i < j.keys.size(); ++i) {
    const std::string& key = j.keys[i];
    const Node& v = j.items[i];
    if (v.kind == Node::Kind::kNull) continue;
    if (key == "type") {
      if (v.kind != Node::Kind::kString) return false;
      out.type = v.text;
    } else if (key == "enum") {
      if (v.kind != Node::Kind::kArray) return false;
      for (const Node& e : v.items) out.enums.push_back(Canonical(e));
    } else if (key == "required") {
      if (v.kind != Node::Kind::kArray) return false;
      for (const Node& e : v.items) {
        if (e.kind != Node::Kind::kString) return false;
        out.required.push_back(e.text);
      }
    } else if (key == "properties") {
      if (v.kind != Node::Kind::kObject) return false;
      for (std::size_t p = 0; p < v.keys.size(); ++p) {
        auto child = std::make_unique<SchemaNode>();
        if (!ToSchema(v.items[p], *child)) return false;
        out.properties.emplace_back(v.keys[p], std::move(child));
      }
    } else if (key == "items") {
      out.items = std::make_unique<SchemaNode>();
      if (!ToSchema(v, *out.items)) return false;
    } else if (key == "additionalProperties") {
      if (v.kind != Node::Kind::kBool) return false;
      out.additional = v.boolean;
    }
  }
  return true;
}

constexpr int kMaxCheckedDepth = 8;

bool IsWhole(const std::string& text, bool& parsed) {
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  parsed = end == text.c_str() + text.size() && !(errno == ERANGE && std::isinf(d));
  return parsed && std::trunc(d) == d;
}

global::Error Check(const Node& v, const SchemaNode& n, const std::string& path, int depth) {
  if (depth > kMaxCheckedDepth) return {};
  const std::string label = path.empty() ? "arguments" : path;
  using K = Node::Kind;
  const std::string& t = n.type;
  if (t == "null" && v.kind != K::kNull) return global::Errorf("%s: expected null", label);
  if (t == "array" && v.kind != K::kArray) return global::Errorf("%s: expected array", label);
  if (t == "object" && v.kind != K::kObject) return global::Errorf("%s: expected object", label);
  if (t == "string" && v.kind != K::kString) return global::Errorf("%s: expected string", label);
  if (t == "number" && v.kind != K::kNumber) return global::Errorf("%s: expected number", label);
  if (t == "boolean" && v.kind != K::kBool) return global::Errorf("%s: expected boolean", label);
  if (t == "integer") {
    if (v.kind != K::kNumber) return global::Errorf("%s: expected integer", label);
    bool parsed = false;
    if (!IsWhole(v.text, parsed)) return global::Errorf("%s: expected integer, got %s", label, v.text);
  }
  if (!n.enums.empty()) {
    const std::string canon = Canonical(v);
    if (std::find(n.enums.begin(), n.enums.end(), canon) == n.enums.end()) {
      return global::Errorf("%s: value not in enum", label);
    }
  }
  if (v.kind == K::kObject) {
    for (const auto& name : n.required) {
      if (v.Member(name) == nullptr) return global::Errorf("%s: missing required property %q", label, name);
    }
    for (const auto& [name, child] : n.properties) {
      const Node* member = v.Member(name);
      if (member == nullptr) continue;
      if (auto err = Check(*member, *child, path.empty() ? name : path + "." + name, depth + 1)) return err;
    }
    if (n.additional == false) {
      for (const auto& key : v.keys) {
        if (!n.Names(key)) {
          return global::Errorf("%s: unexpected property %q (additionalProperties is false)", label, key);
        }
      }
    }
  }
  if (v.kind == K::kArray && n.items) {
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (auto err = Check(v.items[i], *n.items, global::Sprintf("%s[%d]", path, i), depth + 1)) return err;
    }
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

global::Error ValidateToolArgs(std::string_view schema_json, std::string_view args_json) {
  schema_json = TrimSpace(schema_json);
  if (schema_json.empty()) return {};
  SchemaNode root;
  {
    Node schema_value;
    std::string why;
    if (ParseValue(schema_json, schema_value, why) != ParseOutcome::kOk) return {};
    if (!ToSchema(schema_value, root)) return {};
  }
  std::string_view args = TrimSpace(args_json);
  if (args.empty()) args = "{}";
  Node value;
  std::string why;
  switch (ParseValue(args, value, why)) {
    case ParseOutcome::kOk: break;
    case ParseOutcome::kTrailing: return global::Error::New("arguments: trailing data after the JSON value");
    case ParseOutcome::kInvalid: return global::Errorf("arguments are not valid JSON: %s", why);
  }
  return Check(value, root, "", 0);
}

}  // namespace agentcore
