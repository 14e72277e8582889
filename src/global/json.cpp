#include "global/json.hpp"
#include "global/json_valid.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "crypto/hex.hpp"
#include "global/format.hpp"
#include "global/internal/utf8.hpp"

namespace json {

namespace internal = global::internal;

namespace {


}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          crypto::AppendHexByte(out, b);
      }
      ++i;
      continue;
    }
    char32_t r;
    int n = internal::DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  out += global::FormatFloatJSON(v);
}

namespace {

// Writes one scalar; false for arrays and objects, which the caller opens.
bool AppendScalar(std::string& out, const Value& v, const LeafWriters& leaves) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Value::value_t::number_float:
      leaves.real(out, v.get<double>());
      return true;
    case Value::value_t::string:
      leaves.text(out, v.get_ref<const std::string&>());
      return true;
    case Value::value_t::array:
    case Value::value_t::object:
      return false;
  }
  return true;
}

}  // namespace

void AppendValue(std::string& out, const Value& v) { AppendValueWith(out, v, {}); }

void AppendValueWith(std::string& out, const Value& v, const LeafWriters& leaves) {
  // One frame per open array or object on a heap stack instead of the call
  // stack: values that code builds are not bounded by the parser's cap.
  struct Frame {
    const Value* v;
    std::size_t index;                        // arrays
    Value::object_t::const_iterator member;  // objects
  };
  std::vector<Frame> open;
  const Value* next = &v;
  for (;;) {
    if (next != nullptr) {
      if (!AppendScalar(out, *next, leaves)) {
        if (next->is_array()) {
          out += '[';
          open.push_back({next, 0, {}});
        } else {
          out += '{';
          open.push_back({next, 0, next->get_ref<const Value::object_t&>().begin()});
        }
      }
      next = nullptr;
    }
    if (open.empty()) return;
    Frame& top = open.back();
    if (top.v->is_array()) {
      const auto& items = top.v->get_ref<const Value::array_t&>();
      if (top.index == items.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (top.index != 0) out += ',';
      next = &items[top.index++];
    } else {
      const auto& members = top.v->get_ref<const Value::object_t&>();
      if (top.member == members.end()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (top.member != members.begin()) out += ',';
      leaves.text(out, top.member->first);
      out += ':';
      next = &top.member->second;
      ++top.member;
    }
  }
}

std::string Dump(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::size_t Depth(const Value& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [node, above] = todo.back();
    todo.pop_back();
    if (!node->is_array() && !node->is_object()) continue;
    const std::size_t level = above + 1;
    deepest = std::max(deepest, level);
    if (node->is_array()) {
      for (const auto& e : node->get_ref<const Value::array_t&>()) todo.emplace_back(&e, level);
    } else {
      for (const auto& [k, e] : node->get_ref<const Value::object_t&>()) todo.emplace_back(&e, level);
    }
  }
  return deepest;
}

global::Error CheckDepth(const Value& v) {
  if (Depth(v) > kMaxDepth) return global::Errorf("JSON nesting deeper than %d levels", kMaxDepth);
  return {};
}

Value Document::TakeRoot() && {
  texts_.clear();
  root_text_.clear();
  return std::move(root_);
}

std::string_view Document::NumberText(const Value& v) const {
  if (!v.is_number_float()) return {};
  if (&v == &root_) return root_text_;
  auto it = texts_.find(&v);
  return it == texts_.end() ? std::string_view() : std::string_view(it->second);
}

// More than 15 significant digits, or a non-zero value that underflows the
// normal range: the double may differ from what was written.
bool InexactNumber(double d, std::string_view text) {
  int digits = 0;
  bool nonzero = false;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') nonzero = true;
    if (nonzero) ++digits;
  }
  return digits > 15 || (nonzero && std::fabs(d) < std::numeric_limits<double>::min());
}

// Builds the tree from the parser's events with an explicit stack of open
// containers (the parser itself never recurses), refuses the level past
// kMaxDepth, and remembers the text of inexact numbers.
class DocumentBuilder {
 public:
  DocumentBuilder(Document& doc, bool keep_texts) : doc_(doc), keep_texts_(keep_texts) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(std::int64_t n) { return Put(Value(n)); }
  bool number_unsigned(std::uint64_t n) { return Put(Value(n)); }
  bool number_float(double d, const std::string& text) {
    Put(Value(d));
    if (keep_texts_ && InexactNumber(d, text)) Remember(text);
    return true;
  }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return Open(Value::object()); }
  bool key(std::string& k) {
    auto& members = open_.back()->get_ref<Value::object_t&>();
    auto [it, fresh] = members.try_emplace(std::move(k));
    // A repeated key replaces the earlier value (the last one wins); texts
    // kept for that value's numbers would outlive their nodes.
    if (!fresh && keep_texts_) Forget(it->second);
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_array() {
    // The array is complete, so its elements no longer move: pin the texts
    // of its numbers to their nodes.
    const auto* items = &open_.back()->get_ref<const Value::array_t&>();
    while (!pending_.empty() && pending_.back().items == items) {
      doc_.texts_[&(*items)[pending_.back().index]] = std::move(pending_.back().text);
      pending_.pop_back();
    }
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_position_ = position;
    error_id_ = e.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  int error_id() const { return error_id_; }

 private:
  struct Pending {
    const Value::array_t* items;
    std::size_t index;
    std::string text;
  };

  bool Put(Value v) {
    if (open_.empty()) {
      doc_.root_ = std::move(v);
      last_ = &doc_.root_;
    } else if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      last_ = &items.back();
    } else {
      *slot_ = std::move(v);
      last_ = slot_;
    }
    return true;
  }

  bool Open(Value container) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Put(std::move(container));
    open_.push_back(last_);
    return true;
  }

  // Keeps the text for the node just put.
  void Remember(const std::string& text) {
    if (open_.empty()) {
      doc_.root_text_ = text;
    } else if (open_.back()->is_array()) {
      // Later elements may still reallocate the array; pinned at its end.
      const auto& items = open_.back()->get_ref<const Value::array_t&>();
      pending_.push_back({&items, items.size() - 1, text});
    } else {
      doc_.texts_[last_] = text;
    }
  }

  // Drops the texts of a complete value that is about to be replaced.
  void Forget(const Value& v) {
    std::vector<const Value*> todo{&v};
    while (!todo.empty()) {
      const Value* node = todo.back();
      todo.pop_back();
      doc_.texts_.erase(node);
      if (node->is_array()) {
        for (const auto& e : node->get_ref<const Value::array_t&>()) todo.push_back(&e);
      } else if (node->is_object()) {
        for (const auto& [k, e] : node->get_ref<const Value::object_t&>()) todo.push_back(&e);
      }
    }
  }

  Document& doc_;
  bool keep_texts_;
  std::vector<Value*> open_;  // open arrays and objects, outermost first
  Value* slot_ = nullptr;     // the member the next object value goes to
  Value* last_ = nullptr;     // the node put last
  std::vector<Pending> pending_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
};

namespace {


global::Result<Document> ParseInto(std::string_view text, bool keep_texts) {
  // The parser stops at a NUL byte as if the input ended there, which would
  // accept "{}\0anything". No NUL belongs in JSON text, inside a string or
  // out.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return global::Errorf("invalid JSON at offset %d", nul);
  }
  Document doc;
  DocumentBuilder builder(doc, keep_texts);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    return global::Error::New("invalid JSON");
  }
  if (ok) return doc;
  if (builder.too_deep()) {
    return global::Errorf("JSON nesting deeper than %d levels at offset %d", kMaxDepth, OffsetPastMaxDepth(text));
  }
  // 101 is a syntax error; others (a number too large for a double) have no
  // useful position.
  if (builder.error_id() != 101) return global::Error::New("invalid JSON");
  const std::size_t byte = builder.error_position();
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos || byte >= text.size() + 1 || byte == 0) {
    return global::Error::New("unexpected end of JSON input");
  }
  return global::Errorf("invalid JSON at offset %d", byte - 1);
}

}  // namespace

std::size_t OffsetPastMaxDepth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

namespace {

// One pass of Valid over [p, end).
class Validator {
 public:
  Validator(std::string_view text, std::size_t max_depth, const MemberVisitor* members = nullptr)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        max_depth_(max_depth),
        members_(members) {}

  bool Run() {
    std::string open;  // the containers entered: 'o' or 'a'
    for (;;) {
      // A value.
      SkipSpace();
      if (p_ == end_) return false;
      if (open.size() == 1) value_ = p_;
      if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        ++p_;
        open.push_back(object ? 'o' : 'a');
        if (open.size() > max_depth_) return false;
        SkipSpace();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          open.pop_back();
          if (open.size() == 1) Visit();
        } else {
          if (object && !Member(open.size() == 1)) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      } else if (open.size() == 1) {
        Visit();
      }
      // After a value: the next member or element, or closing brackets.
      for (;;) {
        SkipSpace();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = open.back() == 'o';
        if (*p_ == ',') {
          ++p_;
          if (object && !Member(open.size() == 1)) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
        if (open.size() == 1) Visit();
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Take(unsigned char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A member's name and colon; its value follows. `top`: a member of the
  // outermost object, whose name is kept for Visit.
  bool Member(bool top) {
    SkipSpace();
    const unsigned char* name = p_;
    if (!Take('"') || !String()) return false;
    if (top) name_ = {reinterpret_cast<const char*>(name), static_cast<std::size_t>(p_ - name)};
    SkipSpace();
    return Take(':');
  }
  // A member of the outermost object has ended at p_; only an object's
  // members reach here (elements of an outer array are not visited).
  void Visit() {
    if (members_ && !name_.empty()) {
      (*members_)(name_, {reinterpret_cast<const char*>(value_), static_cast<std::size_t>(p_ - value_)});
    }
  }
  bool Scalar() {
    switch (*p_) {
      case '"':
        ++p_;
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }
  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }
  // After the opening quote, through the closing one.
  bool String() {
    for (;;) {
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (!Utf8()) {
        return false;
      }
    }
  }
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }
  bool Escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') return true;
    if (c != 'u') return false;
    const int unit = Hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate: a low one must follow.
    if (!Take('\\') || !Take('u')) return false;
    const int low = Hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  // One UTF-8 sequence of two to four bytes (RFC 3629).
  bool Utf8() {
    const unsigned char c = *p_++;
    unsigned char lo = 0x80, hi = 0xBF;
    int more;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < more; ++i, lo = 0x80, hi = 0xBF) {
      if (p_ == end_ || *p_ < lo || *p_ > hi) return false;
      ++p_;
    }
    return true;
  }
  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
  bool Number() {
    const unsigned char* start = p_;
    Take('-');
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    bool exact = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      exact = false;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      exact = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    // An integer that fits 64 bits is kept as one; anything else is read
    // as a double, which must be finite.
    if (exact && p_ - start <= 19) return true;
    const std::string token(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    if (exact) {
      errno = 0;
      if (token[0] == '-') {
        (void)std::strtoll(token.c_str(), nullptr, 10);
      } else {
        (void)std::strtoull(token.c_str(), nullptr, 10);
      }
      if (errno == 0) return true;
    }
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t max_depth_;
  const MemberVisitor* members_;
  std::string_view name_;
  const unsigned char* value_ = nullptr;
};

}  // namespace

bool Valid(std::string_view text, std::size_t max_depth) { return Validator(text, max_depth).Run(); }

bool ValidObject(std::string_view text, const MemberVisitor& visit, std::size_t max_depth) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') return false;
  return Validator(text, max_depth, &visit).Run();
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  const bool valid = ValidObject(text, [&](std::string_view name, std::string_view value) {
    const std::string_view plain = name.substr(1, name.size() - 2);
    bool same = plain == key;
    if (!same && plain.find('\\') != std::string_view::npos) {
      auto decoded = Parse(name);
      same = decoded.ok() && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    if (same) found = value;
  });
  return valid ? found : std::nullopt;
}

global::Result<Value> Parse(std::string_view text) {
  auto doc = ParseInto(text, false);
  if (!doc.ok()) return doc.error();
  return std::move(doc).value().TakeRoot();
}

global::Result<Document> ParseDocument(std::string_view text) { return ParseInto(text, true); }

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    int n = internal::DecodeRune(s, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

namespace {
void AppendV(std::string& out, const Value& v, std::size_t depth) {
  switch (v.type()) {
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += global::FormatFloatV(v.get<double>());
      return;
    case Value::value_t::array:
    case Value::value_t::object: {
      // Values built by code can nest without bound; past the decoder's own
      // limit the rest is cut short rather than risk the stack.
      if (depth >= kMaxDepth) {
        out += "...";
        return;
      }
      const bool object = v.is_object();
      out += object ? "map[" : "[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // objects keep their keys sorted
        if (!first) out += ' ';
        first = false;
        if (object) {
          out += it.key();
          out += ':';
        }
        AppendV(out, it.value(), depth + 1);
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}
}  // namespace

std::string FormatV(const Value& v) {
  std::string out;
  AppendV(out, v, 0);
  return out;
}

}  // namespace json
