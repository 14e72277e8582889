#include "db/internal/conn.hpp"

namespace db::internal {

const global::Error kEnoughRows = global::Error::New("sql: enough rows");

Value Cell::ToValue() const {
  switch (type) {
    case Value::Type::kNull: return Value();
    case Value::Type::kInt: return Value(i);
    case Value::Type::kFloat: return Value(f);
    case Value::Type::kText: return Value(std::string(s));
    case Value::Type::kBlob: return Value::Blob(std::string(s));
    case Value::Type::kBool: return Value(i != 0);
    case Value::Type::kList: return Value(std::vector<Value>{});
  }
  return Value();
}

Cell Cell::Of(const Value& v) {
  Cell c;
  c.type = v.type();
  c.i = v.Int();
  c.f = v.Float();
  if (v.type() == Value::Type::kText || v.type() == Value::Type::kBlob) c.s = v.Text();
  return c;
}

void RowsSink::Begin(std::span<const char* const> names) {
  rows.columns.assign(names.begin(), names.end());
  rows.rows.clear();
}

global::Error RowsSink::Row(std::span<const Cell> row) {
  auto& out = rows.rows.emplace_back();
  out.reserve(row.size());
  for (const Cell& c : row) out.push_back(c.ToValue());
  return {};
}

}  // namespace db::internal
