#include "querybuilder/querybuilder.hpp"

#include <algorithm>
#include <cctype>

#include "db/like.hpp"
#include "global/format.hpp"

namespace querybuilder {

void Filter::Describe(rec::Record<Filter>& r) {
  r.Name("querybuilder.Filter");
  r.Field("Field", &Filter::Field).Json("field");
  r.Field("Operator", &Filter::Operator).Json("operator");
  r.Field("Value", &Filter::Value).Json("value");
}

void FilterGroup::Describe(rec::Record<FilterGroup>& r) {
  r.Name("querybuilder.FilterGroup");
  r.Field("Filters", &FilterGroup::Filters).Json("filters");
  r.Field("Groups", &FilterGroup::Groups).Json("groups").OmitEmpty();
  r.Field("Logic", &FilterGroup::Logic).Json("logic");
}

void QueryRequest::Describe(rec::Record<QueryRequest>& r) {
  r.Name("querybuilder.QueryRequest");
  r.Field("FilterGroup", &QueryRequest::FilterGroup).Json("filterGroup");
  r.Field("Page", &QueryRequest::Page).Json("page").OmitEmpty();
  r.Field("PageSize", &QueryRequest::PageSize).Json("pageSize").OmitEmpty();
  r.Field("OrderBy", &QueryRequest::OrderBy).Json("orderBy").OmitEmpty();
  r.Field("OrderDir", &QueryRequest::OrderDir).Json("orderDir").OmitEmpty();
}

namespace {

enum class ArgKind { kValue, kLike, kNone, kJsonContains };

struct Operator {
  const char* sql;
  ArgKind arg;
};

// The operators a declaration may allow; fixed for the life of the program.
const std::map<std::string, Operator>& Operators() {
  static const std::map<std::string, Operator> ops = {
      {"=", {"= ?", ArgKind::kValue}},
      {"!=", {"!= ?", ArgKind::kValue}},
      {">", {"> ?", ArgKind::kValue}},
      {"<", {"< ?", ArgKind::kValue}},
      {">=", {">= ?", ArgKind::kValue}},
      {"<=", {"<= ?", ArgKind::kValue}},
      {"LIKE", {"LIKE ?", ArgKind::kLike}},
      {"NOT_LIKE", {"NOT LIKE ?", ArgKind::kLike}},
      {"IN", {"IN (?)", ArgKind::kValue}},
      {"NOT_IN", {"NOT IN (?)", ArgKind::kValue}},
      {"IS_NULL", {"IS NULL", ArgKind::kNone}},
      {"IS_NOT_NULL", {"IS NOT NULL", ArgKind::kNone}},
      {"JSON_CONTAINS", {"", ArgKind::kJsonContains}},
  };
  return ops;
}

// A request value as a bound argument; a JSON array becomes a list that the
// database layer expands into one placeholder per element.
db::Value ToArg(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return db::Value();
    case json::Value::value_t::boolean: return db::Value(v.get<bool>());
    case json::Value::value_t::number_integer: return db::Value(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return db::Value(v.get<std::uint64_t>());
    case json::Value::value_t::number_float: return db::Value(v.get<double>());
    case json::Value::value_t::string: return db::Value(v.get<std::string>());
    case json::Value::value_t::array: {
      std::vector<db::Value> list;
      for (const auto& e : v) list.push_back(ToArg(e));
      return db::Value(std::move(list));
    }
    default: return db::Value(json::Dump(v));
  }
}

// Frees the sub-groups of `top` from a work list instead of letting each
// level's destructor free the next, which would recurse once per level.
void ReleaseGroups(FilterGroup& top) {
  std::vector<FilterGroup> pending = std::move(top.Groups);
  top.Groups.clear();
  while (!pending.empty()) {
    FilterGroup g = std::move(pending.back());
    pending.pop_back();
    for (auto& sub : g.Groups) pending.push_back(std::move(sub));
    // `g` now holds only moved-from groups without sub-groups.
  }
}

}  // namespace

PageWindow ResolvePage(std::int64_t page, std::int64_t size, int default_size) {
  PageWindow w;
  w.page = static_cast<int>(std::clamp<std::int64_t>(page, 1, kMaxPage));
  w.size = size < 1 ? std::max(default_size, 1) : static_cast<int>(std::min(size, kMaxPageSize));
  w.offset = (static_cast<std::int64_t>(w.page) - 1) * w.size;
  return w;
}

int PageCount(std::int64_t count, int size) {
  if (count <= 0 || size < 1) return 0;
  std::int64_t pages = count / size + (count % size != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(pages, std::numeric_limits<int>::max()));
}

std::string GlobToLike(std::string_view glob, bool contains) {
  if (glob.empty() || glob == "*") return "%";
  // One pass: an escaped wildcard is written as its plain character at
  // once, so no byte of the glob can be mistaken for one.
  bool wildcard = false;
  std::string out;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\' && i + 1 < glob.size() && (glob[i + 1] == '*' || glob[i + 1] == '?')) {
      out += glob[++i];
      continue;
    }
    if (c == '*' || c == '?') {
      out += c == '*' ? '%' : '_';
      wildcard = true;
      continue;
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += db::EscapeLike(std::string_view(&lower, 1));
  }
  if (!wildcard && contains) out = "%" + out + "%";
  return out;
}

QueryBuilder NewQueryBuilder() { return QueryBuilder(); }

QueryBuilder& QueryBuilder::AddField(const std::string& name, std::initializer_list<std::string> ops) {
  return AddFieldWithMapping(name, name, ops);
}

QueryBuilder& QueryBuilder::AddFieldWithMapping(const std::string& name, const std::string& column,
                                                std::initializer_list<std::string> ops) {
  allowed_fields_[name] = FieldConfig{.DatabaseField = column, .AllowedOps = std::set<std::string>(ops)};
  return *this;
}

QueryBuilder& QueryBuilder::AddOrderField(const std::string& name) { return AddOrderFieldWithMapping(name, name); }

QueryBuilder& QueryBuilder::AddOrderFieldWithMapping(const std::string& name, const std::string& column) {
  allowed_orders_[name] = column;
  return *this;
}

Query QueryBuilder::NewQuery() const { return Query(*this); }

Query::Query(const QueryBuilder& b) : builder_(&b) { request_.FilterGroup.Logic = "AND"; }

Query::~Query() { ReleaseGroups(request_.FilterGroup); }

Query& Query::operator=(const Query& other) {
  if (this == &other) return *this;
  ReleaseGroups(request_.FilterGroup);
  builder_ = other.builder_;
  request_ = other.request_;
  like_contains_ = other.like_contains_;
  dialect_ = other.dialect_;
  return *this;
}

Query& Query::operator=(Query&& other) noexcept {
  if (this == &other) return *this;
  ReleaseGroups(request_.FilterGroup);
  builder_ = other.builder_;
  request_ = std::move(other.request_);
  like_contains_ = other.like_contains_;
  dialect_ = std::move(other.dialect_);
  return *this;
}

void Query::SetRequest(QueryRequest r) {
  ReleaseGroups(request_.FilterGroup);
  request_ = std::move(r);
}

void Query::AddFilter(std::string field, std::string op, json::Value value) {
  request_.FilterGroup.Filters.push_back(Filter{std::move(field), std::move(op), std::move(value)});
}

void Query::NoPagination() {
  request_.Page.reset();
  request_.PageSize.reset();
}

int Query::GetPage() const { return request_.Page && *request_.Page >= 1 ? *request_.Page : 1; }

int Query::GetPageSize() const { return request_.PageSize && *request_.PageSize >= 1 ? *request_.PageSize : 50; }

global::Error Query::ValidateGroup(const FilterGroup& g, int depth) const {
  if (depth > kMaxGroupDepth) return global::Errorf("filter groups are nested deeper than %d levels", kMaxGroupDepth);
  for (const auto& f : g.Filters) {
    auto it = builder_->allowed_fields_.find(f.Field);
    if (it == builder_->allowed_fields_.end()) return global::Errorf("field '%s' is not allowed for filtering", f.Field);
    if (it->second.AllowedOps.count(f.Operator) == 0) {
      return global::Errorf("operator '%s' is not allowed for field '%s'", f.Operator, f.Field);
    }
    if (Operators().count(f.Operator) == 0) return global::Errorf("unknown operator '%s'", f.Operator);
  }
  for (const auto& sub : g.Groups) {
    if (auto err = ValidateGroup(sub, depth + 1)) return err;
  }
  return {};
}

global::Error Query::Validate() const {
  if (auto err = ValidateGroup(request_.FilterGroup, 0)) return err;
  if (!request_.OrderBy.empty() && builder_->allowed_orders_.count(request_.OrderBy) == 0) {
    return global::Errorf("order field '%s' is not allowed", request_.OrderBy);
  }
  return {};
}

global::Error Query::BuildGroup(const FilterGroup& g, int depth, std::string& sql, db::Args& args) const {
  // Validation refused deeper requests already; the check keeps this walk
  // bounded on its own.
  if (depth > kMaxGroupDepth) return global::Errorf("filter groups are nested deeper than %d levels", kMaxGroupDepth);
  std::vector<std::string> clauses;
  bool pg = dialect_ == "postgres";
  for (const auto& f : g.Filters) {
    const std::string& column = builder_->allowed_fields_.at(f.Field).DatabaseField;
    const Operator& op = Operators().at(f.Operator);
    switch (op.arg) {
      case ArgKind::kNone: clauses.push_back(column + " " + op.sql); break;
      case ArgKind::kValue:
        clauses.push_back(column + " " + op.sql);
        args.push_back(ToArg(f.Value));
        break;
      case ArgKind::kLike: {
        // PostgreSQL's LIKE minds case; ILIKE matches as SQLite's LIKE does.
        std::string text = op.sql;
        if (pg) text.replace(text.find("LIKE"), 4, "ILIKE");
        clauses.push_back(column + " " + text.append(db::kLikeEscape));
        args.push_back(f.Value.is_string() ? db::Value(GlobToLike(f.Value.get<std::string>(), like_contains_))
                                           : ToArg(f.Value));
        break;
      }
      case ArgKind::kJsonContains:
        if (pg) {
          clauses.push_back(global::Sprintf("(%s::jsonb) @> ?::jsonb", column));
          args.push_back(db::Value(json::Dump(json::Value::array({f.Value}))));
        } else {
          clauses.push_back(global::Sprintf("EXISTS (SELECT 1 FROM json_each(%s) WHERE value = ?)", column));
          args.push_back(ToArg(f.Value));
        }
        break;
    }
  }
  for (const auto& sub : g.Groups) {
    std::string sub_sql;
    if (auto err = BuildGroup(sub, depth + 1, sub_sql, args)) return err;
    if (!sub_sql.empty()) clauses.push_back("(" + sub_sql + ")");
  }
  const char* join = g.Logic == "OR" ? " OR " : " AND ";
  sql.clear();
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i) sql += join;
    sql += clauses[i];
  }
  return {};
}

global::Result<WhereClause> Query::BuildWhereClause() const {
  if (auto err = Validate()) return err;
  WhereClause out;
  if (auto err = BuildGroup(request_.FilterGroup, 0, out.sql, out.args)) return err;
  return out;
}

global::Result<std::string> Query::BuildOrderClause() const {
  if (request_.OrderBy.empty()) return std::string();
  auto it = builder_->allowed_orders_.find(request_.OrderBy);
  if (it == builder_->allowed_orders_.end()) {
    return global::Errorf("order field '%s' is not allowed", request_.OrderBy);
  }
  std::string dir = request_.OrderDir;
  for (auto& c : dir) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  dir = dir == "DESC" ? "DESC" : "ASC";
  // PostgreSQL has no NOCASE collation; there the column's own order holds.
  if (dialect_ == "postgres") return global::Sprintf("%s %s", it->second, dir);
  return global::Sprintf("%s COLLATE NOCASE %s", it->second, dir);
}

}  // namespace querybuilder
