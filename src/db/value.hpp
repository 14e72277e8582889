#pragma once
// Values that travel between the program and a database: statement
// arguments and the cells of result rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "global/time.hpp"

namespace db {

/// The stored form of a time: UTC with all nine fraction digits
/// ("2024-03-01T09:30:00.250000000Z"), so that text order is time order.
/// Arguments and columns of times both use it.
std::string TimeText(const global::Time& t);

/// One SQL value. Lists exist only as statement arguments: a list given for
/// one `?` is expanded into one placeholder per element ("IN (?)").
/// Values are plain data, safe to copy between threads.
class Value {
 public:
  enum class Type { kNull, kInt, kFloat, kText, kBlob, kBool, kList };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : type_(Type::kBool), int_(b ? 1 : 0) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I v) : type_(Type::kInt), int_(static_cast<std::int64_t>(v)) {  // NOLINT
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      // Unsigned 64-bit values above the signed range have no SQL integer.
      if (v > static_cast<std::uint64_t>(INT64_MAX)) out_of_range_ = true;
    }
  }
  Value(double v) : type_(Type::kFloat), float_(v) {}  // NOLINT
  Value(float v) : type_(Type::kFloat), float_(v) {}   // NOLINT
  Value(const char* s) : type_(Type::kText), text_(s) {}  // NOLINT
  Value(std::string s) : type_(Type::kText), text_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : type_(Type::kText), text_(s) {}  // NOLINT
  Value(const global::Time& t) : type_(Type::kText), text_(TimeText(t)) {}  // NOLINT
  /// Other text-like value types (decimals) go in their text form.
  template <class T>
    requires(!std::is_same_v<T, Value> && !std::is_same_v<T, global::Time> && requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    })
  Value(const T& v) : type_(Type::kText), text_(v.String()) {}  // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }
  template <class T>
  Value(const std::vector<T>& list) : type_(Type::kList) {  // NOLINT
    list_.reserve(list.size());
    for (const auto& e : list) list_.emplace_back(e);
  }
  Value(std::vector<Value> list) : type_(Type::kList), list_(std::move(list)) {}  // NOLINT

  /// A binary value (BLOB / bytea).
  static Value Blob(std::string bytes) {
    Value v(std::move(bytes));
    v.type_ = Type::kBlob;
    return v;
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  /// Integer and boolean values; 0 for others.
  std::int64_t Int() const { return int_; }
  double Float() const { return float_; }
  bool Bool() const { return int_ != 0; }
  /// Text and blob bytes.
  const std::string& Text() const { return text_; }
  const std::vector<Value>& List() const { return list_; }
  /// True for an unsigned value that does not fit a signed 64-bit integer.
  bool OutOfRange() const { return out_of_range_; }

  /// A readable form for messages and tests ("NULL", "42", "abc").
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::kNull;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string text_;
  std::vector<Value> list_;
  bool out_of_range_ = false;
};

using Args = std::vector<Value>;

/// The rows of a query, read completely.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  /// The index of a column by name, or -1.
  int ColumnIndex(std::string_view name) const;
  /// The cell of row `r` in the named column; a null value when absent.
  const Value& At(std::size_t r, std::string_view column) const;
};

}  // namespace db
