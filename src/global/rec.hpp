#pragma once
// The record-description facility: each record is declared once and that one
// declaration drives JSON encoding and decoding, validation, option maps
// (MapToStruct / StructToMap), database columns and JSON schemas.
//
//   struct SignUpRequest {
//     std::string Username;
//     std::string Password;
//     static void Describe(rec::Record<SignUpRequest>& r) {
//       r.Field("Username", &SignUpRequest::Username).Json("username").Rules("required,username");
//       r.Field("Password", &SignUpRequest::Password).Json("password").Rules("required,password");
//     }
//   };
//
// Field names stay the declared names (`Username`): validation failures
// report them. The JSON key defaults to the declared name, the option-map key
// to the declared name, the column to the snake_case of the declared name.
//
// Supported field types: bool, integers, floating point, std::string,
// std::vector<T>, std::map<std::string, T>, std::optional<T>, json::Value
// (any JSON), json::Raw, std::chrono durations (nanoseconds in JSON), enums
// (their integer), nested records, and text-like types that offer
// `String()`, `static Parse(std::string_view)` and `IsZero()` (decimals,
// times): those travel as JSON strings. A `rec::Shared<T>` field is read and
// written as the T it holds.

#include <any>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "global/error.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/time.hpp"

namespace rec {

enum class Kind {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kText,      // text-like value type (decimal, time): JSON string
  kDuration,  // nanoseconds
  kAny,       // json::Value
  kRaw,       // json::Raw
  kList,
  kMap,
  kOptional,
  kRecord,
};

struct RecordInfo;
struct TypeInfo;

/// One validation rule of a field: "min=3" is {name "min", param "3"}.
struct Rule {
  std::string name;
  std::string param;
};

/// One stored database value as a scan hook sees it.
struct SqlCell {
  enum class Type { kNull, kInt64, kDouble, kBytes, kString, kOther };
  Type type = Type::kNull;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;         // bytes and strings
  std::string other_type;     // Go-style name of another stored type ("bool")
};

/// Per-type operations, built once per C++ type. Pointers are to values of
/// that type.
struct TypeInfo {
  Kind kind;
  std::string go_name;  // name for %T-style messages ("int64", "[]string")
  const TypeInfo* elem = nullptr;      // list, map, optional
  const RecordInfo* record = nullptr;  // records
  std::function<const RecordInfo*()> record_fn;  // resolved lazily (recursive records)

  void (*write_json)(std::string& out, const void* v) = nullptr;
  /// Decodes `j` into `v`; `path` names the field for messages.
  global::Error (*read_json)(const json::Value& j, void* v, const std::string& path) = nullptr;
  /// Decodes with weak typing (option maps).
  global::Error (*read_weak)(const json::Value& j, void* v, const std::string& path) = nullptr;
  /// Go's notion of the empty value (omitempty, required).
  bool (*is_zero)(const void* v) = nullptr;

  // Scalar views used by the validator.
  double (*as_number)(const void* v) = nullptr;          // numbers
  const std::string* (*as_string)(const void* v) = nullptr;  // std::string only
  std::size_t (*size)(const void* v) = nullptr;          // list, map
  void (*for_each)(const void* v, const std::function<void(const void*)>& fn) = nullptr;
  const void* (*opt_value)(const void* v) = nullptr;     // optional: value or null
  /// Database scan of text-like types that define ScanNull, ScanInt64,
  /// ScanDouble, ScanBytes, ScanString and ScanUnsupported (decimals); the
  /// database layer uses it instead of parsing the text form.
  global::Error (*scan_sql)(const SqlCell& cell, void* v) = nullptr;

  /// For decoding straight from text (FromJSONDirect): empty a list, append
  /// a default element and give it, make an optional's value present (a
  /// default one) and give it, give a map's value under a key (reset to a
  /// default one). Null where the type has none (lists of bool).
  void (*list_clear)(void* v) = nullptr;
  void* (*list_append)(void* v) = nullptr;
  void* (*opt_emplace)(void* v) = nullptr;
  void* (*map_slot)(void* v, std::string&& key) = nullptr;
  /// A record that decodes itself (DecodeJSON).
  bool decodes_itself = false;

  const RecordInfo* Record() const;
};

/// How a field maps to a database column.
struct ColumnInfo {
  std::string name;           // empty: not stored
  std::string type;           // explicit SQL type, or empty for the default
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  bool unique = false;
  std::string index;          // index name; fields sharing a name form one index
  std::string unique_index;
  std::string default_value;  // SQL literal
  int size = 0;
  bool soft_delete = false;   // the record's deletion time
  bool json = false;          // list/map/record stored as JSON text
  bool embedded = false;      // fields of a nested record become columns of this table
  std::string embed_prefix;   // with `embedded_columns`: put before each column name of the nested record
  bool embedded_columns = false;  // stored as the nested record's columns, JSON keeps the nested object
};

struct FieldInfo {
  std::string name;      // declared name
  std::string json_key;  // JSON key
  bool json_skip = false;
  bool omit_empty = false;
  bool null_if_empty = false;  // an empty list or map is written as null
  std::string map_key;   // option-map key; empty: the declared name
  std::string rules;     // validation rules as written
  std::vector<Rule> parsed_rules;
  std::string description;  // for JSON schemas
  ColumnInfo column;
  const TypeInfo* type = nullptr;
  std::function<void*(void*)> access;
  /// Reads without writing; set where `access` would change the record
  /// (a `Shared` field makes its value its own before handing it out).
  std::function<const void*(const void*)> const_access;

  void* Ptr(void* record) const { return access(record); }
  const void* Ptr(const void* record) const {
    return const_access ? const_access(record) : access(const_cast<void*>(record));
  }
};

struct RecordInfo {
  std::string name;   // type name for messages ("types.User")
  std::string table;  // database table, if stored
  std::vector<FieldInfo> fields;
  const FieldInfo* Find(std::string_view declared_name) const;
};

/// A value that copies share until one of them is written: copying costs a
/// reference count, not the value. Reads see the value (a default T when
/// none was set); `Mut()` first gives this copy a value of its own when
/// another copy holds the same one. As a record field it is described,
/// encoded, decoded and validated as the T it holds. Like any value, one
/// object is not written by one thread while another reads it; different
/// copies may be used by different threads freely.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(const T& v) : p_(std::make_shared<T>(v)) {}       // NOLINT: converts like the value it holds
  Shared(T&& v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT
  Shared& operator=(const T& v) {
    p_ = std::make_shared<T>(v);
    return *this;
  }
  Shared& operator=(T&& v) {
    p_ = std::make_shared<T>(std::move(v));
    return *this;
  }

  const T& Get() const { return p_ ? *p_ : Default(); }
  const T& operator*() const { return Get(); }
  const T* operator->() const { return &Get(); }

  /// The value, made this copy's own first.
  T& Mut() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<T>(*p_);
    } else {
      // The last other copy may have gone on another thread: see its reads
      // finished before this one writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p_;
  }

  friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_ || a.Get() == b.Get(); }
  friend bool operator==(const Shared& a, const T& b) { return a.Get() == b; }

 private:
  static const T& Default() {
    static const T value{};
    return value;
  }
  std::shared_ptr<T> p_;
};

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<Shared<T>> : std::true_type {};

template <class T>
const TypeInfo* TypeOf();

/// Builder for one field; every setter returns *this.
class FieldBuilder {
 public:
  explicit FieldBuilder(FieldInfo& f) : f_(f) {}
  FieldBuilder& Json(std::string key);          // JSON key
  FieldBuilder& OmitEmpty();                    // leave out when empty
  FieldBuilder& NoJson();                       // never written or read as JSON
  FieldBuilder& NullIfEmpty();                  // empty list/map written as null
  FieldBuilder& Map(std::string key);           // option-map key
  FieldBuilder& Rules(std::string rules);       // validation rules
  FieldBuilder& Doc(std::string description);   // JSON-schema description
  FieldBuilder& Column(std::string name);       // column name
  FieldBuilder& NoColumn();                     // not stored
  FieldBuilder& Type(std::string sql_type);     // explicit column type
  FieldBuilder& PrimaryKey();
  FieldBuilder& AutoIncrement();
  FieldBuilder& NotNull();
  FieldBuilder& Unique();
  FieldBuilder& Index(std::string name = "");
  FieldBuilder& UniqueIndex(std::string name = "");
  FieldBuilder& Default(std::string sql_literal);
  FieldBuilder& Size(int size);
  FieldBuilder& SoftDelete();
  FieldBuilder& JsonColumn();                   // store as JSON text
  FieldBuilder& Embedded();                     // flatten a nested record into this one:
                                                // its columns, JSON keys and option-map keys
  FieldBuilder& EmbeddedColumns(std::string prefix);  // store a nested record as columns of this table,
                                                      // named prefix + its column names; JSON and option
                                                      // maps keep the nested object

 private:
  FieldInfo& f_;
};

/// Collects the fields of record T.
template <class T>
class Record {
 public:
  explicit Record(RecordInfo& info) : info_(info) {}

  /// Declares a field; the declared name is what validation reports.
  template <class M>
  FieldBuilder Field(std::string name, M T::*member) {
    FieldInfo f;
    f.name = name;
    f.json_key = name;
    if constexpr (IsShared<M>::value) {
      using V = std::remove_cvref_t<decltype(std::declval<const M&>().Get())>;
      f.type = TypeOf<V>();
      f.access = [member](void* obj) -> void* { return &(static_cast<T*>(obj)->*member).Mut(); };
      f.const_access = [member](const void* obj) -> const void* {
        return &(static_cast<const T*>(obj)->*member).Get();
      };
    } else {
      f.type = TypeOf<M>();
      f.access = [member](void* obj) -> void* { return &(static_cast<T*>(obj)->*member); };
    }
    f.column.name = SnakeCase(name);
    if (f.type->kind == Kind::kList || f.type->kind == Kind::kMap || f.type->kind == Kind::kAny ||
        f.type->kind == Kind::kRecord) {
      f.column.json = true;
    }
    info_.fields.push_back(std::move(f));
    return FieldBuilder(info_.fields.back());
  }

  /// The name used in messages, e.g. "types.User".
  Record& Name(std::string name) {
    info_.name = std::move(name);
    return *this;
  }
  /// The database table of this record.
  Record& Table(std::string table) {
    info_.table = std::move(table);
    return *this;
  }

  static std::string SnakeCase(std::string_view name);

 private:
  RecordInfo& info_;
};

std::string ToSnakeCase(std::string_view name);
template <class T>
std::string Record<T>::SnakeCase(std::string_view name) {
  return ToSnakeCase(name);
}

namespace internal {
std::vector<Rule> ParseRules(std::string_view rules, const std::string& record, const std::string& field);
void FinishRecord(RecordInfo& info);
}  // namespace internal

template <class T>
concept Described = requires(Record<T>& r) { T::Describe(r); };

/// The description of record T, built on first use (thread-safe).
template <Described T>
const RecordInfo& Info() {
  static const RecordInfo* info = [] {
    auto* ri = new RecordInfo();
    Record<T> r(*ri);
    T::Describe(r);
    internal::FinishRecord(*ri);
    return ri;
  }();
  return *info;
}

// ---- encoding and decoding entry points ----

/// Appends the JSON form of `v`.
template <class T>
void AppendJSON(std::string& out, const T& v) {
  TypeOf<T>()->write_json(out, &v);
}

/// The JSON form of `v`.
template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

namespace internal {
/// Makes `doc` the document that decoding on this thread reads numbers from:
/// text-like fields (decimals) take a number's own digits from it instead of
/// its double. Restores the previous one when it ends.
class SourceDocumentScope {
 public:
  explicit SourceDocumentScope(const json::Document& doc);
  ~SourceDocumentScope();
  SourceDocumentScope(const SourceDocumentScope&) = delete;
  SourceDocumentScope& operator=(const SourceDocumentScope&) = delete;

 private:
  const json::Document* previous_;
};
}  // namespace internal

/// Decodes a JSON value into `out`. Unknown keys are ignored; keys match
/// exactly, else without regard to case. A value nested deeper than
/// json::kMaxDepth is refused before anything is decoded.
template <class T>
global::Error FromJSONValue(const json::Value& j, T& out) {
  if (auto err = json::CheckDepth(j); err) return err;
  return TypeOf<T>()->read_json(j, &out, "");
}

/// Decodes a JSON object into record `out` by its fields alone, bypassing
/// the record's own DecodeJSON: the plain form for a record that also
/// accepts others. A record declares
///   static global::Error DecodeJSON(const json::Value& j, T& out, const std::string& path);
/// to decode every JSON value meant for it, wherever it is nested.
template <class T>
global::Error DecodeRecord(const json::Value& j, T& out, const std::string& path = "");

/// Parses and decodes a JSON document into `out`. Decimal fields read bare
/// numbers from their own digits, so none is lost to a double.
template <class T>
global::Error FromJSON(std::string_view text, T& out) {
  auto parsed = json::ParseDocument(text);
  if (!parsed.ok()) return parsed.error();
  // The parser already holds the document within json::kMaxDepth.
  internal::SourceDocumentScope source(*parsed);
  return TypeOf<T>()->read_json(parsed->Root(), &out, "");
}

namespace internal {
/// Decodes `text` into the fresh value `v` of type `t` in one pass over the
/// text, without a tree. False when the tree must decide: any error, a key
/// matched only without regard to case, a key given twice, a record that
/// decodes itself or embeds another, a container where the type wants
/// something else, a number a double does not hold exactly. The tree then
/// gives the same result or the error.
bool DecodeDirect(std::string_view text, const TypeInfo* t, void* v);
}  // namespace internal

/// As FromJSON, for large documents, into a fresh value that then replaces
/// `out` whole (fields the text lacks take their defaults, not `out`'s
/// earlier values; on an error `out` is left as it was). Most documents
/// are read straight into the records; the rest go through FromJSON.
template <class T>
global::Error FromJSONDirect(std::string_view text, T& out) {
  T fresh{};
  if (internal::DecodeDirect(text, TypeOf<T>(), &fresh)) {
    out = std::move(fresh);
    return {};
  }
  T again{};
  if (auto err = FromJSON(text, again)) return err;
  out = std::move(again);
  return {};
}

/// A dynamic JSON value of `v` (maps keep sorted keys); null when `v` holds
/// a JSON value nested deeper than json::kMaxDepth.
template <class T>
json::Value ToValue(const T& v) {
  auto parsed = json::Parse(ToJSON(v));
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// ---- type table ----

namespace internal {

/// Fills both readers of `t` from `read`, a reader without captures that
/// takes the weak flag last.
template <class Read>
void SetReaders(TypeInfo& t, Read) {
  t.read_json = [](const json::Value& j, void* v, const std::string& p) -> global::Error {
    return Read{}(j, v, p, false);
  };
  t.read_weak = [](const json::Value& j, void* v, const std::string& p) -> global::Error {
    return Read{}(j, v, p, true);
  };
}

template <class T>
struct IsVec : std::false_type {};
template <class T, class A>
struct IsVec<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStrMap : std::false_type {};
template <class V, class C, class A>
struct IsStrMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};
template <class T>
struct IsDur : std::false_type {};
template <class R, class P>
struct IsDur<std::chrono::duration<R, P>> : std::true_type {};

/// How a text-like type reads its text form; specialise for types whose
/// parser is not a static `Parse(std::string_view)`.
template <class T>
struct TextParser {
  static auto Parse(std::string_view s) { return T::Parse(s); }
};
template <>
struct TextParser<global::Time> {
  static global::Result<global::Time> Parse(std::string_view s) { return global::ParseRFC3339(s); }
};

/// A type that is a text with a name of its own (`struct AssetType :
/// std::string`): it behaves as a std::string field everywhere and reports
/// its `kTypeName` in messages.
template <class T>
concept NamedString = std::is_base_of_v<std::string, T> && !std::is_same_v<T, std::string> &&
                      sizeof(T) == sizeof(std::string) && requires { T::kTypeName; };

template <class T>
concept TextLike = requires(const T& v, std::string_view s) {
  { v.String() } -> std::convertible_to<std::string>;
  { v.IsZero() } -> std::convertible_to<bool>;
  TextParser<T>::Parse(s);
};

// Non-template helpers (rec.cpp).
void WriteInt(std::string& out, std::int64_t v);
void WriteUint(std::string& out, std::uint64_t v);
global::Error ReadInt(const json::Value& j, std::int64_t& v, std::int64_t min, std::int64_t max, bool weak,
                      const std::string& path, const char* type);
global::Error ReadUint(const json::Value& j, std::uint64_t& v, std::uint64_t max, bool weak, const std::string& path,
                       const char* type);
global::Error ReadFloat(const json::Value& j, double& v, bool weak, const std::string& path, const char* type);
/// Stores a number read by ReadFloat in a float; a finite number that does
/// not round to a finite float is out of range.
global::Error NarrowToFloat(double d, float& v, const std::string& path, const char* type);
global::Error ReadBool(const json::Value& j, bool& v, bool weak, const std::string& path);
global::Error ReadString(const json::Value& j, std::string& v, bool weak, const std::string& path);
global::Error ReadTextInput(const json::Value& j, std::string& text, bool weak, const std::string& path,
                            const std::string& type);
global::Error TypeMismatch(const json::Value& j, const std::string& path, const std::string& type);
void WriteRecord(std::string& out, const RecordInfo& info, const void* v);
global::Error ReadRecord(const json::Value& j, const RecordInfo& info, void* v, bool weak, const std::string& path);
bool RecordIsZero(const RecordInfo& info, const void* v);
std::string JoinPath(const std::string& path, std::string_view key);
const char* JsonKindName(const json::Value& j);

// Reads a number into a field of floating type U, within U's range.
template <class U>
global::Error ReadFloatInto(const json::Value& j, U& v, bool weak, const std::string& p) {
  const std::string type = global::TypeName<U>();
  double tmp = 0;
  if (auto err = ReadFloat(j, tmp, weak, p, type.c_str())) return err;
  if constexpr (std::is_same_v<U, float>) {
    return NarrowToFloat(tmp, v, p, type.c_str());
  } else {
    static_assert(sizeof(U) >= sizeof(double), "a float type narrower than double other than float");
    v = static_cast<U>(tmp);
    return {};
  }
}

template <class T>
TypeInfo MakeType() {
  using U = T;
  TypeInfo t{};
  if constexpr (std::is_same_v<U, bool>) {
    t.kind = Kind::kBool;
    t.go_name = "bool";
    t.write_json = [](std::string& out, const void* v) { out += *static_cast<const bool*>(v) ? "true" : "false"; };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      return ReadBool(j, *static_cast<bool*>(v), weak, p);
    });
    t.is_zero = [](const void* v) { return !*static_cast<const bool*>(v); };
  } else if constexpr (std::is_enum_v<U>) {
    using I = std::underlying_type_t<U>;
    TypeInfo base = MakeType<I>();
    t = base;
    t.write_json = [](std::string& out, const void* v) {
      WriteInt(out, static_cast<std::int64_t>(*static_cast<const U*>(v)));
    };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      I tmp{};
      auto err = (weak ? TypeOf<I>()->read_weak : TypeOf<I>()->read_json)(j, &tmp, p);
      if (!err) *static_cast<U*>(v) = static_cast<U>(tmp);
      return err;
    });
    t.is_zero = [](const void* v) { return static_cast<I>(*static_cast<const U*>(v)) == 0; };
    t.as_number = [](const void* v) { return static_cast<double>(static_cast<I>(*static_cast<const U*>(v))); };
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    t.kind = Kind::kInt;
    t.go_name = global::TypeName<U>();
    t.write_json = [](std::string& out, const void* v) { WriteInt(out, *static_cast<const U*>(v)); };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      std::int64_t tmp = 0;
      auto err = ReadInt(j, tmp, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), weak, p,
                         global::TypeName<U>().c_str());
      if (!err) *static_cast<U*>(v) = static_cast<U>(tmp);
      return err;
    });
    t.is_zero = [](const void* v) { return *static_cast<const U*>(v) == 0; };
    t.as_number = [](const void* v) { return static_cast<double>(*static_cast<const U*>(v)); };
  } else if constexpr (std::is_integral_v<U>) {
    t.kind = Kind::kUint;
    t.go_name = global::TypeName<U>();
    t.write_json = [](std::string& out, const void* v) { WriteUint(out, *static_cast<const U*>(v)); };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      std::uint64_t tmp = 0;
      auto err = ReadUint(j, tmp, std::numeric_limits<U>::max(), weak, p, global::TypeName<U>().c_str());
      if (!err) *static_cast<U*>(v) = static_cast<U>(tmp);
      return err;
    });
    t.is_zero = [](const void* v) { return *static_cast<const U*>(v) == 0; };
    t.as_number = [](const void* v) { return static_cast<double>(*static_cast<const U*>(v)); };
  } else if constexpr (std::is_floating_point_v<U>) {
    t.kind = Kind::kFloat;
    t.go_name = global::TypeName<U>();
    t.write_json = [](std::string& out, const void* v) { json::AppendFloat(out, *static_cast<const U*>(v)); };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      return ReadFloatInto(j, *static_cast<U*>(v), weak, p);
    });
    t.is_zero = [](const void* v) { return *static_cast<const U*>(v) == 0; };
    t.as_number = [](const void* v) { return static_cast<double>(*static_cast<const U*>(v)); };
  } else if constexpr (std::is_same_v<U, std::string>) {
    t.kind = Kind::kString;
    t.go_name = "string";
    t.write_json = [](std::string& out, const void* v) { json::AppendString(out, *static_cast<const U*>(v)); };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      return ReadString(j, *static_cast<U*>(v), weak, p);
    });
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->empty(); };
    t.as_string = [](const void* v) { return static_cast<const U*>(v); };
  } else if constexpr (NamedString<U>) {
    // A vocabulary type over a text (an asset type, say) is stored, encoded
    // and left out when empty exactly as a string is; only its name differs.
    t = *TypeOf<std::string>();
    t.go_name = global::TypeName<U>();
    t.as_string = [](const void* v) -> const std::string* { return static_cast<const U*>(v); };
  } else if constexpr (std::is_same_v<U, json::Value>) {
    t.kind = Kind::kAny;
    t.go_name = "interface {}";
    t.write_json = [](std::string& out, const void* v) { json::AppendValue(out, *static_cast<const U*>(v)); };
    t.read_json = [](const json::Value& j, void* v, const std::string&) {
      *static_cast<U*>(v) = j;
      return global::Error{};
    };
    t.read_weak = t.read_json;
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->is_null(); };
  } else if constexpr (std::is_same_v<U, json::Raw>) {
    t.kind = Kind::kRaw;
    t.go_name = "json.RawMessage";
    t.write_json = [](std::string& out, const void* v) {
      const auto& r = *static_cast<const U*>(v);
      out += r.text.empty() ? "null" : r.text;
    };
    t.read_json = [](const json::Value& j, void* v, const std::string&) {
      static_cast<U*>(v)->text = json::Dump(j);
      return global::Error{};
    };
    t.read_weak = t.read_json;
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->text.empty(); };
  } else if constexpr (IsDur<U>::value) {
    t.kind = Kind::kDuration;
    t.go_name = "time.Duration";
    t.write_json = [](std::string& out, const void* v) {
      WriteInt(out, std::chrono::duration_cast<std::chrono::nanoseconds>(*static_cast<const U*>(v)).count());
    };
    SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      std::int64_t ns = 0;
      auto err = ReadInt(j, ns, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                         weak, p, "time.Duration");
      if (!err) *static_cast<U*>(v) = std::chrono::duration_cast<U>(std::chrono::nanoseconds(ns));
      return err;
    });
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->count() == 0; };
    t.as_number = [](const void* v) {
      return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(*static_cast<const U*>(v)).count());
    };
  } else if constexpr (IsVec<U>::value) {
    using E = typename U::value_type;
    t.kind = Kind::kList;
    t.elem = TypeOf<E>();
    t.go_name = "[]" + t.elem->go_name;
    t.write_json = [](std::string& out, const void* v) {
      const auto& vec = *static_cast<const U*>(v);
      const TypeInfo* et = TypeOf<E>();
      out += '[';
      for (std::size_t i = 0; i < vec.size(); ++i) {
        if (i) out += ',';
        if constexpr (std::is_same_v<E, bool>) {
          bool b = vec[i];
          et->write_json(out, &b);
        } else {
          et->write_json(out, &vec[i]);
        }
      }
      out += ']';
    };
    auto read = [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      auto& vec = *static_cast<U*>(v);
      const TypeInfo* et = TypeOf<E>();
      if (j.is_null()) {
        if (!weak) vec.clear();
        return {};
      }
      if (!j.is_array()) {
        if (weak) {
          // A single value becomes a one-element list; an empty map an empty list.
          if (j.is_object() && j.empty()) {
            vec.clear();
            return {};
          }
          E e{};
          auto err = et->read_weak(j, &e, p + "[0]");
          if (err) return err;
          vec.clear();
          vec.push_back(std::move(e));
          return {};
        }
        return TypeMismatch(j, p, "[]" + et->go_name);
      }
      U fresh;
      fresh.reserve(j.size());
      std::size_t i = 0;
      for (const auto& ej : j) {
        E e{};
        auto err = (weak ? et->read_weak : et->read_json)(ej, &e, p + "[" + std::to_string(i) + "]");
        if (err) return err;
        fresh.push_back(std::move(e));
        ++i;
      }
      vec = std::move(fresh);
      return {};
    };
    SetReaders(t, read);
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->empty(); };
    t.size = [](const void* v) { return static_cast<const U*>(v)->size(); };
    if constexpr (!std::is_same_v<E, bool>) {
      t.for_each = [](const void* v, const std::function<void(const void*)>& fn) {
        for (const auto& e : *static_cast<const U*>(v)) fn(&e);
      };
      t.list_clear = [](void* v) { static_cast<U*>(v)->clear(); };
      t.list_append = [](void* v) -> void* { return &static_cast<U*>(v)->emplace_back(); };
    }
  } else if constexpr (IsStrMap<U>::value) {
    using E = typename U::mapped_type;
    t.kind = Kind::kMap;
    t.elem = TypeOf<E>();
    t.go_name = "map[string]" + t.elem->go_name;
    t.write_json = [](std::string& out, const void* v) {
      const auto& m = *static_cast<const U*>(v);
      const TypeInfo* et = TypeOf<E>();
      out += '{';
      bool first = true;
      for (const auto& [k, e] : m) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, k);
        out += ':';
        et->write_json(out, &e);
      }
      out += '}';
    };
    auto read = [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      auto& m = *static_cast<U*>(v);
      const TypeInfo* et = TypeOf<E>();
      if (j.is_null()) {
        if (!weak) m.clear();
        return {};
      }
      if (weak && j.is_array() && j.empty()) {
        m.clear();
        return {};
      }
      if (!j.is_object()) return TypeMismatch(j, p, "map[string]" + et->go_name);
      for (auto it = j.begin(); it != j.end(); ++it) {
        E e{};
        auto err = (weak ? et->read_weak : et->read_json)(it.value(), &e, JoinPath(p, it.key()));
        if (err) return err;
        m[it.key()] = std::move(e);
      }
      return {};
    };
    SetReaders(t, read);
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->empty(); };
    t.size = [](const void* v) { return static_cast<const U*>(v)->size(); };
    t.for_each = [](const void* v, const std::function<void(const void*)>& fn) {
      for (const auto& [k, e] : *static_cast<const U*>(v)) fn(&e);
    };
    t.map_slot = [](void* v, std::string&& key) -> void* {
      auto& e = (*static_cast<U*>(v))[std::move(key)];
      e = E{};
      return &e;
    };
  } else if constexpr (IsOpt<U>::value) {
    using E = typename U::value_type;
    t.kind = Kind::kOptional;
    t.elem = TypeOf<E>();
    t.go_name = "*" + t.elem->go_name;
    t.write_json = [](std::string& out, const void* v) {
      const auto& o = *static_cast<const U*>(v);
      if (!o) out += "null";
      else TypeOf<E>()->write_json(out, &*o);
    };
    t.read_json = [](const json::Value& j, void* v, const std::string& p) -> global::Error {
      auto& o = *static_cast<U*>(v);
      if (j.is_null()) {
        o.reset();
        return {};
      }
      E e{};
      auto err = TypeOf<E>()->read_json(j, &e, p);
      if (err) return err;
      o = std::move(e);
      return {};
    };
    t.read_weak = [](const json::Value& j, void* v, const std::string& p) -> global::Error {
      auto& o = *static_cast<U*>(v);
      if (j.is_null()) return {};
      E e{};
      auto err = TypeOf<E>()->read_weak(j, &e, p);
      if (err) return err;
      o = std::move(e);
      return {};
    };
    t.is_zero = [](const void* v) { return !static_cast<const U*>(v)->has_value(); };
    t.opt_emplace = [](void* v) -> void* { return &static_cast<U*>(v)->emplace(); };
    t.opt_value = [](const void* v) -> const void* {
      const auto& o = *static_cast<const U*>(v);
      return o ? &*o : nullptr;
    };
  } else if constexpr (Described<U>) {
    t.kind = Kind::kRecord;
    t.record_fn = [] { return &Info<U>(); };
    t.go_name = "struct";
    t.write_json = [](std::string& out, const void* v) { WriteRecord(out, Info<U>(), v); };
    if constexpr (requires(const json::Value& j, U& u, const std::string& p) {
                    { U::DecodeJSON(j, u, p) } -> std::same_as<global::Error>;
                  }) {
      // The record decodes itself (other JSON forms than its object); it
      // reaches the plain object decoding through DecodeRecord.
      SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool) -> global::Error {
        return U::DecodeJSON(j, *static_cast<U*>(v), p);
      });
      t.decodes_itself = true;
    } else {
      SetReaders(t, [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
        return ReadRecord(j, Info<U>(), v, weak, p);
      });
    }
    t.is_zero = [](const void* v) { return RecordIsZero(Info<U>(), v); };
  } else if constexpr (TextLike<U>) {
    t.kind = Kind::kText;
    t.go_name = global::TypeName<U>();
    t.write_json = [](std::string& out, const void* v) {
      json::AppendString(out, static_cast<const U*>(v)->String());
    };
    auto read = [](const json::Value& j, void* v, const std::string& p, bool weak) -> global::Error {
      if (j.is_null()) return {};
      std::string text;
      auto err = ReadTextInput(j, text, weak, p, global::TypeName<U>());
      if (err) return err;
      if (text.empty()) {
        *static_cast<U*>(v) = U{};
        return {};
      }
      auto parsed = TextParser<U>::Parse(text);
      if (!parsed.ok()) return parsed.error();
      *static_cast<U*>(v) = std::move(parsed).value();
      return {};
    };
    SetReaders(t, read);
    t.is_zero = [](const void* v) { return static_cast<const U*>(v)->IsZero(); };
    if constexpr (requires(std::string_view sv, std::int64_t i, double f) {
                    U::ScanNull();
                    U::ScanInt64(i);
                    U::ScanDouble(f);
                    U::ScanBytes(sv);
                    U::ScanString(sv);
                    U::ScanUnsupported(std::string());
                  }) {
      t.scan_sql = [](const SqlCell& c, void* v) -> global::Error {
        auto& out = *static_cast<U*>(v);
        auto take = [&](auto r) -> global::Error {
          if (!r.ok()) return r.error();
          out = std::move(r).value();
          return {};
        };
        switch (c.type) {
          case SqlCell::Type::kNull: out = U::ScanNull(); return {};
          case SqlCell::Type::kInt64: out = U::ScanInt64(c.i); return {};
          case SqlCell::Type::kDouble: return take(U::ScanDouble(c.f));
          case SqlCell::Type::kBytes: return take(U::ScanBytes(c.s));
          case SqlCell::Type::kString: return take(U::ScanString(c.s));
          case SqlCell::Type::kOther: return U::ScanUnsupported(c.other_type);
        }
        return {};
      };
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be a record field: describe it or give it String/Parse/IsZero");
  }
  return t;
}

}  // namespace internal

template <class T>
const TypeInfo* TypeOf() {
  static const TypeInfo* info = new TypeInfo(internal::MakeType<std::remove_cvref_t<T>>());
  return info;
}

}  // namespace rec

namespace rec {

/// The JSON schema of a type, from its description: records become objects
/// whose properties are the JSON keys, "required" lists fields with the
/// "required" rule, "oneof" becomes an enum, min/max on text become
/// minLength/maxLength and on numbers minimum/maximum, Doc texts become
/// descriptions.
json::Value SchemaOf(const TypeInfo* type);

template <class T>
json::Value Schema() {
  return SchemaOf(TypeOf<T>());
}

}  // namespace rec

namespace rec {

template <class T>
global::Error DecodeRecord(const json::Value& j, T& out, const std::string& path) {
  return internal::ReadRecord(j, Info<T>(), &out, false, path);
}

}  // namespace rec
