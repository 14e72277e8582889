#include "global/rec.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace rec {

const RecordInfo* TypeInfo::Record() const {
  if (record) return record;
  return record_fn ? record_fn() : nullptr;
}

const FieldInfo* RecordInfo::Find(std::string_view declared_name) const {
  for (const auto& f : fields) {
    if (f.name == declared_name) return &f;
  }
  return nullptr;
}

FieldBuilder& FieldBuilder::Json(std::string key) {
  f_.json_key = std::move(key);
  f_.json_skip = false;
  return *this;
}
FieldBuilder& FieldBuilder::OmitEmpty() { f_.omit_empty = true; return *this; }
FieldBuilder& FieldBuilder::NoJson() { f_.json_skip = true; return *this; }
FieldBuilder& FieldBuilder::NullIfEmpty() { f_.null_if_empty = true; return *this; }
FieldBuilder& FieldBuilder::Map(std::string key) { f_.map_key = std::move(key); return *this; }
FieldBuilder& FieldBuilder::Rules(std::string rules) { f_.rules = std::move(rules); return *this; }
FieldBuilder& FieldBuilder::Doc(std::string description) { f_.description = std::move(description); return *this; }
FieldBuilder& FieldBuilder::Column(std::string name) { f_.column.name = std::move(name); return *this; }
FieldBuilder& FieldBuilder::NoColumn() { f_.column.name.clear(); return *this; }
FieldBuilder& FieldBuilder::Type(std::string sql_type) { f_.column.type = std::move(sql_type); return *this; }
FieldBuilder& FieldBuilder::PrimaryKey() { f_.column.primary_key = true; return *this; }
FieldBuilder& FieldBuilder::AutoIncrement() { f_.column.auto_increment = true; return *this; }
FieldBuilder& FieldBuilder::NotNull() { f_.column.not_null = true; return *this; }
FieldBuilder& FieldBuilder::Unique() { f_.column.unique = true; return *this; }
FieldBuilder& FieldBuilder::Index(std::string name) {
  f_.column.index = name.empty() ? "idx_" + f_.column.name : std::move(name);
  return *this;
}
FieldBuilder& FieldBuilder::UniqueIndex(std::string name) {
  f_.column.unique_index = name.empty() ? "idx_" + f_.column.name : std::move(name);
  return *this;
}
FieldBuilder& FieldBuilder::Default(std::string sql_literal) { f_.column.default_value = std::move(sql_literal); return *this; }
FieldBuilder& FieldBuilder::Size(int size) { f_.column.size = size; return *this; }
FieldBuilder& FieldBuilder::SoftDelete() { f_.column.soft_delete = true; return *this; }
FieldBuilder& FieldBuilder::JsonColumn() { f_.column.json = true; return *this; }
FieldBuilder& FieldBuilder::EmbeddedColumns(std::string prefix) {
  f_.column.embedded_columns = true;
  f_.column.embed_prefix = std::move(prefix);
  f_.column.json = false;
  return *this;
}
FieldBuilder& FieldBuilder::Embedded() {
  f_.column.embedded = true;
  f_.column.json = false;
  return *this;
}

std::string ToSnakeCase(std::string_view name) {
  // Runs of capitals are one word ("UserID" -> "user_id", "HTTPServer" ->
  // "http_server"); digits stay with the word before them.
  std::string out;
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (is_upper(c)) {
      bool prev_lower = i > 0 && is_lower(name[i - 1]);
      bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      bool prev_upper = i > 0 && is_upper(name[i - 1]);
      if (i > 0 && (prev_lower || (prev_upper && next_lower))) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

namespace internal {

std::vector<Rule> ParseRules(std::string_view rules, const std::string&, const std::string&) {
  std::vector<Rule> out;
  std::size_t i = 0;
  while (i <= rules.size() && !rules.empty()) {
    auto comma = rules.find(',', i);
    if (comma == std::string_view::npos) comma = rules.size();
    std::string_view part = rules.substr(i, comma - i);
    if (!part.empty()) {
      Rule r;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        r.name = std::string(part);
      } else {
        r.name = std::string(part.substr(0, eq));
        r.param = std::string(part.substr(eq + 1));
      }
      out.push_back(std::move(r));
    }
    i = comma + 1;
    if (comma == rules.size()) break;
  }
  return out;
}

void FinishRecord(RecordInfo& info) {
  for (auto& f : info.fields) {
    f.parsed_rules = ParseRules(f.rules, info.name, f.name);
  }
}

void WriteInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void WriteUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

const char* JsonKindName(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string JoinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out.append(key);
  return out;
}

global::Error TypeMismatch(const json::Value& j, const std::string& path, const std::string& type) {
  if (path.empty()) {
    return global::Errorf("json: cannot unmarshal %s into value of type %s", JsonKindName(j), type);
  }
  return global::Errorf("json: cannot unmarshal %s into field %s of type %s", JsonKindName(j), path, type);
}

namespace {

global::Error Unconvertible(const json::Value& j, const std::string& path, const std::string& type) {
  return global::Errorf("'%s' expected type '%s', got unconvertible type '%s'", path, type, JsonKindName(j));
}

global::Error ParseFailure(const std::string& path, const std::string& type, std::string_view what) {
  return global::Errorf("cannot parse '%s' as %s: %s", path, type, what);
}

// The whole of `s` as a number (an int64, uint64 or double); a leading "+"
// is allowed.
template <class N>
bool ParseNumber(std::string_view s, N& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// A weakly typed integer from a boolean (0 or 1) or a text ("" is 0).
template <class N>
global::Error ReadWeakInteger(const json::Value& j, N& x, const std::string& path, const char* type) {
  if (j.is_boolean()) {
    x = j.get<bool>() ? 1 : 0;
    return {};
  }
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) {
    x = 0;
    return {};
  }
  return ParseNumber(s, x) ? global::Error{} : ParseFailure(path, type, "invalid syntax");
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

global::Error ReadInt(const json::Value& j, std::int64_t& v, std::int64_t min, std::int64_t max, bool weak,
                      const std::string& path, const char* type) {
  if (j.is_null()) return {};
  std::int64_t x = 0;
  if (j.is_number_integer()) {
    x = j.get<std::int64_t>();
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return global::Errorf("json: number out of range for field %s of type %s", path, type);
    }
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    if (!weak) {
      if (d != std::trunc(d)) return global::Errorf("json: cannot unmarshal number %v into field %s of type %s", d, path, type);
    }
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
      return global::Errorf("json: number out of range for field %s of type %s", path, type);
    }
    x = static_cast<std::int64_t>(d);  // weak typing drops the fraction
  } else if (weak && (j.is_boolean() || j.is_string())) {
    if (auto err = ReadWeakInteger(j, x, path, type)) return err;
  } else {
    return weak ? Unconvertible(j, path, type) : TypeMismatch(j, path, type);
  }
  if (x < min || x > max) return global::Errorf("json: number out of range for field %s of type %s", path, type);
  v = x;
  return {};
}

global::Error ReadUint(const json::Value& j, std::uint64_t& v, std::uint64_t max, bool weak, const std::string& path,
                       const char* type) {
  if (j.is_null()) return {};
  std::uint64_t x = 0;
  if (j.is_number_unsigned()) {
    x = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    if (j.get<std::int64_t>() < 0) {
      return weak ? global::Errorf("cannot parse '%s', %d overflows %s", path, j.get<std::int64_t>(), type)
                  : global::Errorf("json: cannot unmarshal number %d into field %s of type %s", j.get<std::int64_t>(), path, type);
    }
    x = static_cast<std::uint64_t>(j.get<std::int64_t>());
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    if (!weak && d != std::trunc(d)) {
      return global::Errorf("json: cannot unmarshal number %v into field %s of type %s", d, path, type);
    }
    if (!(d >= 0 && d < 1.8446744073709552e19)) {
      return global::Errorf("json: number out of range for field %s of type %s", path, type);
    }
    x = static_cast<std::uint64_t>(d);
  } else if (weak && (j.is_boolean() || j.is_string())) {
    if (auto err = ReadWeakInteger(j, x, path, type)) return err;
  } else {
    return weak ? Unconvertible(j, path, type) : TypeMismatch(j, path, type);
  }
  if (x > max) return global::Errorf("json: number out of range for field %s of type %s", path, type);
  v = x;
  return {};
}

global::Error ReadFloat(const json::Value& j, double& v, bool weak, const std::string& path, const char* type) {
  if (j.is_null()) return {};
  if (j.is_number()) {
    v = j.get<double>();
    return {};
  }
  if (weak && j.is_boolean()) {
    v = j.get<bool>() ? 1 : 0;
    return {};
  }
  if (weak && j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s.empty()) {
      v = 0;
      return {};
    }
    if (!ParseNumber(s, v)) return ParseFailure(path, type, "invalid syntax");
    return {};
  }
  return weak ? Unconvertible(j, path, type) : TypeMismatch(j, path, type);
}

global::Error NarrowToFloat(double d, float& v, const std::string& path, const char* type) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // Up to half a unit in the last place above the largest float a number
  // still rounds down to it (3.4028235e38, its shortest form, lies there);
  // from there on it would become infinity, and the conversion is undefined.
  static const double limit =
      static_cast<double>(kMax) + (static_cast<double>(kMax) - std::nextafter(kMax, 0.0f)) / 2;
  if (std::isfinite(d) && std::fabs(d) >= limit) {
    return global::Errorf("json: number out of range for field %s of type %s", path, type);
  }
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    v = d > 0 ? kMax : -kMax;
  } else {
    v = static_cast<float>(d);
  }
  return {};
}

global::Error ReadBool(const json::Value& j, bool& v, bool weak, const std::string& path) {
  if (j.is_null()) return {};
  if (j.is_boolean()) {
    v = j.get<bool>();
    return {};
  }
  if (!weak) return TypeMismatch(j, path, "bool");
  if (j.is_number()) {
    v = j.get<double>() != 0;
    return {};
  }
  if (j.is_string()) {
    static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    const auto& s = j.get_ref<const std::string&>();
    if (s.empty()) {
      v = false;
      return {};
    }
    for (auto t : kTrue) {
      if (s == t) { v = true; return {}; }
    }
    for (auto f : kFalse) {
      if (s == f) { v = false; return {}; }
    }
    return ParseFailure(path, "bool", "invalid syntax");
  }
  return Unconvertible(j, path, "bool");
}

global::Error ReadString(const json::Value& j, std::string& v, bool weak, const std::string& path) {
  if (j.is_null()) return {};
  if (j.is_string()) {
    v = j.get<std::string>();
    return {};
  }
  if (!weak) return TypeMismatch(j, path, "string");
  if (j.is_boolean()) {
    v = j.get<bool>() ? "1" : "0";
    return {};
  }
  if (j.is_number_unsigned()) {
    v = std::to_string(j.get<std::uint64_t>());
    return {};
  }
  if (j.is_number_integer()) {
    v = std::to_string(j.get<std::int64_t>());
    return {};
  }
  if (j.is_number_float()) {
    // Plain digits, never an exponent.
    double d = j.get<double>();
    v = global::FormatFloat(d, 'f', -1);
    return {};
  }
  return Unconvertible(j, path, "string");
}

namespace {
// The document FromJSON is decoding on this thread, if any.
thread_local const json::Document* source_document = nullptr;
}  // namespace

SourceDocumentScope::SourceDocumentScope(const json::Document& doc) : previous_(source_document) {
  source_document = &doc;
}

SourceDocumentScope::~SourceDocumentScope() { source_document = previous_; }

global::Error ReadTextInput(const json::Value& j, std::string& text, bool weak, const std::string& path,
                            const std::string& type) {
  if (j.is_string()) {
    text = j.get<std::string>();
    return {};
  }
  if (j.is_number()) {
    // Numbers keep their own digits: integers exactly; floats by their text
    // as written when the document kept it (the double lost digits), else by
    // their shortest round-trip form, which then is the written value.
    if (j.is_number_unsigned()) {
      text = std::to_string(j.get<std::uint64_t>());
    } else if (j.is_number_integer()) {
      text = std::to_string(j.get<std::int64_t>());
    } else if (std::string_view written = source_document ? source_document->NumberText(j) : std::string_view();
               !written.empty()) {
      text = std::string(written);
    } else {
      text = global::FormatFloat(j.get<double>(), 'g', -1);
    }
    return {};
  }
  return weak ? Unconvertible(j, path, type) : TypeMismatch(j, path, type);
}

namespace {

// An embedded record's fields stand at the level of the record holding it.
bool Flattened(const FieldInfo& f) { return f.column.embedded && f.type->kind == Kind::kRecord; }

void WriteFields(std::string& out, const RecordInfo& info, const void* v, bool& first) {
  for (const auto& f : info.fields) {
    if (f.json_skip) continue;
    const void* fv = f.Ptr(v);
    if (Flattened(f)) {
      WriteFields(out, *f.type->Record(), fv, first);
      continue;
    }
    if (f.omit_empty) {
      // Value records (nested records, decimals, times) are never left out;
      // everything else is when it holds its zero value.
      if (f.type->kind != Kind::kRecord && f.type->kind != Kind::kText && f.type->is_zero(fv)) continue;
    }
    if (!first) out += ',';
    first = false;
    json::AppendString(out, f.json_key);
    out += ':';
    if (f.null_if_empty && (f.type->kind == Kind::kList || f.type->kind == Kind::kMap) && f.type->is_zero(fv)) {
      out += "null";
    } else {
      f.type->write_json(out, fv);
    }
  }
}

// Reads the fields of `info` from the object `j`; an embedded record reads
// its own fields from the same object.
global::Error ReadFields(const json::Value& j, const RecordInfo& info, void* v, bool weak, const std::string& path) {
  for (const auto& f : info.fields) {
    if (!weak && f.json_skip) continue;
    if (Flattened(f)) {
      if (auto err = ReadFields(j, *f.type->Record(), f.Ptr(v), weak, path)) return err;
      continue;
    }
    std::string_view key;
    if (weak) {
      key = f.map_key.empty() ? std::string_view(f.name) : std::string_view(f.map_key);
    } else {
      key = f.json_key;
    }
    auto it = j.find(std::string(key));
    if (it == j.end()) {
      for (auto k = j.begin(); k != j.end(); ++k) {
        if (EqualFold(k.key(), key)) {
          it = k;
          break;
        }
      }
    }
    if (it == j.end()) continue;
    if (weak && it->is_null()) continue;
    const TypeInfo* t = f.type;
    auto err = (weak ? t->read_weak : t->read_json)(*it, f.Ptr(v), JoinPath(path, key));
    if (err) return err;
  }
  return {};
}

}  // namespace

void WriteRecord(std::string& out, const RecordInfo& info, const void* v) {
  out += '{';
  bool first = true;
  WriteFields(out, info, v, first);
  out += '}';
}

global::Error ReadRecord(const json::Value& j, const RecordInfo& info, void* v, bool weak, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    std::string type = info.name.empty() ? "struct" : info.name;
    return weak ? Unconvertible(j, path, type) : TypeMismatch(j, path, type);
  }
  return ReadFields(j, info, v, weak, path);
}

bool RecordIsZero(const RecordInfo& info, const void* v) {
  for (const auto& f : info.fields) {
    if (!f.type->is_zero(f.Ptr(v))) return false;
  }
  return true;
}

}  // namespace internal
}  // namespace rec

namespace rec {

namespace {

void ApplyRules(json::Value& s, const TypeInfo* t, const std::vector<Rule>& rules) {
  for (const auto& r : rules) {
    if (r.name == "dive") break;  // later rules apply to elements
    double num = 0;
    bool has_num = !r.param.empty() && std::from_chars(r.param.data(), r.param.data() + r.param.size(), num).ec == std::errc();
    bool text = t->kind == Kind::kString;
    bool list = t->kind == Kind::kList || t->kind == Kind::kMap;
    if (r.name == "oneof") {
      json::Value values = json::Value::array();
      std::size_t i = 0;
      while (i < r.param.size()) {
        auto j = r.param.find(' ', i);
        if (j == std::string::npos) j = r.param.size();
        if (j > i) {
          std::string word = r.param.substr(i, j - i);
          if (t->kind == Kind::kInt || t->kind == Kind::kUint) {
            std::int64_t v = 0;
            std::from_chars(word.data(), word.data() + word.size(), v);
            values.push_back(v);
          } else {
            values.push_back(word);
          }
        }
        i = j + 1;
      }
      s["enum"] = values;
    } else if (has_num && (r.name == "min" || r.name == "gte" || r.name == "max" || r.name == "lte")) {
      bool lower = r.name == "min" || r.name == "gte";
      const char* key = text ? (lower ? "minLength" : "maxLength")
                        : list ? (lower ? "minItems" : "maxItems")
                               : (lower ? "minimum" : "maximum");
      // Whole bounds within the integers are written as integers; others
      // (1e20, a fraction) stay numbers, as converting them is undefined.
      if (num == std::trunc(num) && num >= -9.2233720368547758e18 && num < 9.2233720368547758e18) {
        s[key] = static_cast<std::int64_t>(num);
      } else {
        s[key] = num;
      }
    } else if (has_num && (r.name == "gt" || r.name == "lt") && !text && !list) {
      s[r.name == "gt" ? "exclusiveMinimum" : "exclusiveMaximum"] = num;
    } else if (r.name == "email" && text) {
      s["format"] = "email";
    } else if ((r.name == "url" || r.name == "http_url") && text) {
      s["format"] = "uri";
    } else if (r.name == "uuid" && text) {
      s["format"] = "uuid";
    }
  }
}

}  // namespace

json::Value SchemaOf(const TypeInfo* t) {
  json::Value s = json::Value::object();
  switch (t->kind) {
    case Kind::kBool: s["type"] = "boolean"; break;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDuration: s["type"] = "integer"; break;
    case Kind::kFloat: s["type"] = "number"; break;
    case Kind::kString: s["type"] = "string"; break;
    case Kind::kText:
      s["type"] = "string";
      if (t->go_name == "time.Time") s["format"] = "date-time";
      break;
    case Kind::kAny:
    case Kind::kRaw: break;  // any value
    case Kind::kList:
      s["type"] = "array";
      s["items"] = SchemaOf(t->elem);
      break;
    case Kind::kMap:
      s["type"] = "object";
      s["additionalProperties"] = SchemaOf(t->elem);
      break;
    case Kind::kOptional: return SchemaOf(t->elem);
    case Kind::kRecord: {
      s["type"] = "object";
      json::Value props = json::Value::object();
      json::Value required = json::Value::array();
      // An embedded record's fields are properties of the record holding it.
      std::vector<const FieldInfo*> fields;
      std::function<void(const RecordInfo&)> collect = [&](const RecordInfo& info) {
        for (const auto& f : info.fields) {
          if (f.json_skip) continue;
          if (f.column.embedded && f.type->kind == Kind::kRecord) {
            collect(*f.type->Record());
          } else {
            fields.push_back(&f);
          }
        }
      };
      collect(*t->Record());
      for (const FieldInfo* fp : fields) {
        const FieldInfo& f = *fp;
        json::Value fs = SchemaOf(f.type);
        const TypeInfo* ft = f.type->kind == Kind::kOptional ? f.type->elem : f.type;
        ApplyRules(fs, ft, f.parsed_rules);
        // Rules after "dive" describe the elements.
        for (std::size_t i = 0; i < f.parsed_rules.size(); ++i) {
          if (f.parsed_rules[i].name != "dive" || ft->elem == nullptr) continue;
          std::vector<Rule> rest(f.parsed_rules.begin() + static_cast<std::ptrdiff_t>(i) + 1, f.parsed_rules.end());
          const char* key = ft->kind == Kind::kList ? "items" : "additionalProperties";
          if (fs.contains(key)) ApplyRules(fs[key], ft->elem, rest);
          break;
        }
        if (!f.description.empty()) fs["description"] = f.description;
        props[f.json_key] = std::move(fs);
        for (const auto& r : f.parsed_rules) {
          if (r.name == "required") required.push_back(f.json_key);
        }
      }
      s["properties"] = std::move(props);
      if (!required.empty()) s["required"] = std::move(required);
      break;
    }
  }
  return s;
}

}  // namespace rec

namespace rec::internal {
namespace {

// The parser's events decoded straight into the records, with the same
// parser (so the same text is accepted) and the same readers for every
// value that is not a record, list, map or optional. Anything this cannot
// read exactly as ReadFields would from the tree stops the parse; the
// caller then decodes through the tree.
class DirectDecoder {
 public:
  DirectDecoder(const TypeInfo* t, void* v) : root_t_(t), root_v_(v) {}

  bool null() { return Scalar(json::Value(nullptr)); }
  bool boolean(bool b) { return Scalar(json::Value(b)); }
  bool number_integer(std::int64_t n) { return Scalar(json::Value(n)); }
  bool number_unsigned(std::uint64_t n) { return Scalar(json::Value(n)); }
  bool number_float(double d, const std::string& text) {
    // The tree keeps the digits of such a number for decimal fields.
    if (json::InexactNumber(d, text)) return false;
    return Scalar(json::Value(d));
  }
  bool string(std::string& s);
  bool binary(json::Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(true); }
  bool key(std::string& k);
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool Done() const { return done_; }

 private:
  enum class FrameKind { kRecord, kList, kMap, kSkip };
  struct Frame {
    FrameKind kind;
    const TypeInfo* t = nullptr;
    void* v = nullptr;
    const RecordInfo* record = nullptr;
    std::uint64_t seen = 0;            // fields whose key came (records)
    const FieldInfo* field = nullptr;  // the member's field, null for one not read
    std::string key;                   // the member's key (maps)
  };

  // Where the next value goes: false for a value that is not read (an
  // unknown member, or inside one).
  bool Target(const TypeInfo*& t, void*& v) {
    if (stack_.empty()) {
      if (root_taken_) return false;
      root_taken_ = true;
      t = root_t_;
      v = root_v_;
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::kRecord:
        if (top.field == nullptr) return false;
        t = top.field->type;
        v = top.field->Ptr(top.v);
        top.field = nullptr;
        return true;
      case FrameKind::kList:
        t = top.t->elem;
        v = top.t->list_append(top.v);
        return true;
      case FrameKind::kMap:
        t = top.t->elem;
        v = top.t->map_slot(top.v, std::move(top.key));
        return true;
      case FrameKind::kSkip:
        return false;
    }
    return false;
  }

  // An optional given a value holds one: the value goes into it.
  static bool Unwrap(const TypeInfo*& t, void*& v) {
    while (t->kind == Kind::kOptional) {
      if (t->opt_emplace == nullptr) return false;
      v = t->opt_emplace(v);
      t = t->elem;
    }
    return true;
  }

  void Ended() {
    if (stack_.empty()) done_ = true;
  }

  bool Scalar(json::Value value) {
    const TypeInfo* t = nullptr;
    void* v = nullptr;
    if (!Target(t, v)) {
      Ended();
      return !stack_.empty();
    }
    if (!value.is_null() && !Unwrap(t, v)) return false;
    if (t->read_json(value, v, "")) return false;
    Ended();
    return true;
  }

  bool Open(bool object) {
    if (depth_ >= json::kMaxDepth) return false;  // the tree refuses it
    ++depth_;
    if (!stack_.empty() && stack_.back().kind == FrameKind::kSkip) {
      ++skip_depth_;
      return true;
    }
    const TypeInfo* t = nullptr;
    void* v = nullptr;
    if (!Target(t, v)) {
      stack_.push_back({.kind = FrameKind::kSkip});
      skip_depth_ = 1;
      return true;
    }
    if (!Unwrap(t, v)) return false;
    if (object && t->kind == Kind::kRecord && !t->decodes_itself) {
      const RecordInfo* info = t->Record();
      if (info == nullptr || info->fields.size() > 64) return false;
      for (const auto& f : info->fields) {
        if (Flattened(f)) return false;
      }
      stack_.push_back({.kind = FrameKind::kRecord, .t = t, .v = v, .record = info});
      return true;
    }
    if (object && t->kind == Kind::kMap && t->map_slot != nullptr) {
      stack_.push_back({.kind = FrameKind::kMap, .t = t, .v = v});
      return true;
    }
    if (!object && t->kind == Kind::kList && t->list_append != nullptr) {
      t->list_clear(v);
      stack_.push_back({.kind = FrameKind::kList, .t = t, .v = v});
      return true;
    }
    return false;
  }

  bool Close() {
    --depth_;
    if (stack_.empty()) return false;
    if (stack_.back().kind == FrameKind::kSkip && --skip_depth_ > 0) return true;
    stack_.pop_back();
    Ended();
    return true;
  }

  const TypeInfo* root_t_;
  void* root_v_;
  bool root_taken_ = false;
  bool done_ = false;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  std::vector<Frame> stack_;
};

bool DirectDecoder::string(std::string& s) {
  const TypeInfo* t = nullptr;
  void* v = nullptr;
  if (!Target(t, v)) {
    Ended();
    return !stack_.empty();
  }
  if (!Unwrap(t, v)) return false;
  if (t->kind == Kind::kString && t->as_string != nullptr) {
    // What ReadString does with a string, without the copy.
    *static_cast<std::string*>(v) = std::move(s);
  } else if (t->read_json(json::Value(std::move(s)), v, "")) {
    return false;
  }
  Ended();
  return true;
}

bool DirectDecoder::key(std::string& k) {
  Frame& top = stack_.back();
  switch (top.kind) {
    case FrameKind::kSkip:
      return true;
    case FrameKind::kMap:
      top.key = std::move(k);
      return true;
    case FrameKind::kList:
      return false;
    case FrameKind::kRecord:
      break;
  }
  top.field = nullptr;
  const auto& fields = top.record->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    if (f.json_skip) continue;
    if (f.json_key == k) {
      // A repeated key (the tree keeps the last value only), or two fields
      // reading one member.
      if (top.field != nullptr || (top.seen & (std::uint64_t{1} << i))) return false;
      top.seen |= std::uint64_t{1} << i;
      top.field = &f;
    } else if (EqualFold(f.json_key, k)) {
      // Matches by letter case alone depend on the other keys present.
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeDirect(std::string_view text, const TypeInfo* t, void* v) {
  DirectDecoder decoder(t, v);
  try {
    return json::Value::sax_parse(text.begin(), text.end(), &decoder) && decoder.Done();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace rec::internal
