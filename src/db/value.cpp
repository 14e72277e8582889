#include "db/value.hpp"

#include "global/format.hpp"

namespace db {

std::string TimeText(const global::Time& t) { return t.UTC().Format("2006-01-02T15:04:05.000000000Z07:00"); }

std::string Value::String() const {
  switch (type_) {
    case Type::kNull: return "NULL";
    case Type::kBool: return int_ != 0 ? "true" : "false";
    case Type::kInt: return std::to_string(int_);
    case Type::kFloat: return global::Sprintf("%v", float_);
    case Type::kText:
    case Type::kBlob: return text_;
    case Type::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i) out += ' ';
        out += list_[i].String();
      }
      return out + "]";
    }
  }
  return "";
}

bool operator==(const Value& a, const Value& b) {
  return a.type_ == b.type_ && a.int_ == b.int_ && a.float_ == b.float_ && a.text_ == b.text_ && a.list_ == b.list_;
}

int Rows::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

const Value& Rows::At(std::size_t r, std::string_view column) const {
  static const Value kNull;
  int c = ColumnIndex(column);
  if (c < 0 || r >= rows.size()) return kNull;
  return rows[r][c];
}

}  // namespace db
