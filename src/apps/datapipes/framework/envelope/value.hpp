#pragma once
// The one payload of the data pipes: what a signal carries between nodes,
// what a node keeps as its latest input, what a trace shows.
//
//   Value v = Value::List({1, 2.5, "x"});
//   v.String();     // "[1 2.5 x]"   (the default text form, %v)
//   v.TypeName();   // "[]interface {}"   (%T)
//   v.JSON();       // [1,2.5,"x"]
//
// A value is immutable once made and cheap to copy: lists, maps, records and
// envelopes are held by reference, so handing one value to many destinations
// never copies what it refers to. Safe to read from many threads at once.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "global/json.hpp"
#include "num/helpers.hpp"

namespace datapipes {

class Value;
struct Envelope;

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

/// A typed record: its type name ("contract.OHLCVRecord") and its members
/// under their JSON names, in declared order. Shared by reference between
/// the values that hold it; treat it as read-only once it is in a value.
struct Record {
  std::string type;
  std::vector<std::pair<std::string, Value>> members;

  /// The member named `name`, or null.
  const Value* Get(std::string_view name) const;
};

/// The value of the "StartSignal" port type: no content.
struct StartSignal {
  static std::string_view TypeName() { return "StartSignal"; }
};

class Value {
 public:
  enum class Kind { kNone, kFlag, kInt, kFloat, kText, kDecimal, kList, kMap, kRecord, kEnvelope, kStart };

  Value() = default;
  Value(std::nullptr_t) {}                            // NOLINT: none
  Value(bool b) : v_(b) {}                            // NOLINT
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(std::int64_t i) : v_(i) {}                    // NOLINT
  Value(double d) : v_(d) {}                          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  /// An absent decimal is none.
  Value(num::Num d);  // NOLINT
  Value(List l);      // NOLINT
  Value(Map m);       // NOLINT
  /// A null record is none.
  Value(std::shared_ptr<const Record> r);  // NOLINT
  /// A null envelope is none.
  Value(std::shared_ptr<Envelope> e);  // NOLINT
  Value(StartSignal) : v_(StartSignal{}) {}  // NOLINT

  /// A new shared record.
  static Value MakeRecord(std::string type, std::vector<std::pair<std::string, Value>> members);
  /// A JSON document as a value: objects become maps, arrays lists, integral
  /// numbers that fit 64 bits integers, other numbers floats.
  static Value FromJSON(const json::Value& j);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return kind() == Kind::kNone; }

  // Views of one kind; null when the value is of another kind.
  const bool* Flag() const { return std::get_if<bool>(&v_); }
  const std::int64_t* Int() const { return std::get_if<std::int64_t>(&v_); }
  const double* Float() const { return std::get_if<double>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const num::Num* Decimal() const { return std::get_if<num::Num>(&v_); }
  const List* AsList() const;
  const Map* AsMap() const;
  const Record* AsRecord() const;
  /// The shared record itself (the same pointer every holder sees).
  std::shared_ptr<const Record> RecordRef() const;
  /// The envelope, shared; null for other kinds.
  std::shared_ptr<Envelope> AsEnvelope() const;
  bool IsStart() const { return kind() == Kind::kStart; }

  /// The name of the value's type as %T prints it: "<nil>", "bool",
  /// "int64", "float64", "string", "*num.Num", "[]interface {}",
  /// "map[string]interface {}", "*" + the record's type name,
  /// "*envelope.DataEnvelope", "nodes.StartSignal".
  std::string TypeName() const;
  /// The default text form (%v): text unchanged, integers in decimal,
  /// floats shortest (exponent form below 1e-4 and from 1e6: 1e+06),
  /// true/false, none "<nil>", maps "map[k:v ...]" by ascending key, lists
  /// "[a b]", records "{a b}", at the outermost level a record or envelope
  /// as "&{...}", decimals in their scientific text form.
  std::string String() const;
  /// The value in the stable JSON form: records as objects of their members
  /// in order, maps with sorted keys, decimals as quoted text, envelopes as
  /// {"Data": ..., "Metadata": {...}}, a start signal as {}.
  std::string JSON() const;
  void AppendJSON(std::string& out) const;
  /// The JSON form as a document (for records and option maps).
  json::Value ToJSONValue() const;

 private:
  void AppendText(std::string& out, bool outermost) const;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, num::Num, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>, std::shared_ptr<Envelope>, StartSignal>
      v_;
};

}  // namespace datapipes
