// The "history-edit" script runtime: the functions every batch-edit script
// gets (paged reads of the user's trades and transfers, updates of their
// editable columns, exact decimal arithmetic and comparison, and the
// forEach loops over every record), and the routes that run such scripts.

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "global/debouncer.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "userscripts/engine.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::Log;
using userscripts::Value;
using Args = std::vector<Value>;
using Decimal = types::Decimal;

// The loops over every record, page by page, that the setup defines.
constexpr std::string_view kPreamble = R"JS(
function __taxesForEach(read, update, callback) {
  var limit = 500, offset = 0, total = 0, updated = 0;
  for (;;) {
    var page = read(limit, offset);
    if (!page || page.length === 0) break;
    for (var i = 0; i < page.length; i++) {
      total++;
      var result = callback(page[i]);
      if (result !== null && typeof result === 'object' && Object.keys(result).length > 0) {
        update(page[i].id, result);
        updated++;
      }
    }
    if (page.length < limit) break;
    offset += limit;
  }
  return {total: total, updated: updated};
}
function forEachTrade(callback) {
  return __taxesForEach(function (l, o) { return getTrades(l, o); },
                        function (id, f) { return updateTrade(id, f); }, callback);
}
function forEachTransfer(callback) {
  return __taxesForEach(function (l, o) { return getTransfers(l, o); },
                        function (id, f) { return updateTransfer(id, f); }, callback);
}
)JS";

// The name a value's type has in error texts.
std::string TypeName(const Value& v) {
  struct Names {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(std::int32_t) const { return "int32"; }
    std::string operator()(std::int64_t) const { return "int64"; }
    std::string operator()(std::uint64_t) const { return "uint64"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const global::Time&) const { return "time.Time"; }
    std::string operator()(const userscripts::List&) const { return "[]interface {}"; }
    std::string operator()(const userscripts::Map&) const { return "map[string]interface {}"; }
    std::string operator()(const json::Value& j) const {
      if (j.is_object()) return "map[string]interface {}";
      if (j.is_array()) return "[]interface {}";
      if (j.is_string()) return "string";
      if (j.is_boolean()) return "bool";
      if (j.is_number()) return "float64";
      return "<nil>";
    }
  };
  return std::visit(Names{}, v.data);
}

// An integer argument: integers unchanged, a floating-point value cut
// toward zero; none for anything else.
std::optional<std::int64_t> Integer(const Value& v) {
  if (v.Is<std::int32_t>()) return v.As<std::int32_t>();
  if (v.Is<std::int64_t>()) return v.As<std::int64_t>();
  if (v.Is<std::uint64_t>()) {
    const std::uint64_t u = v.As<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.Is<double>()) {
    const double d = std::trunc(v.As<double>());
    if (std::isnan(d)) return std::int64_t{0};
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

global::Result<Decimal> DecimalArg(const Value& v) {
  if (v.Is<std::string>()) return Decimal::Parse(v.As<std::string>());
  if (v.Is<double>()) return Decimal::FromFloat64(v.As<double>());
  if (v.Is<std::uint64_t>()) return Decimal::Parse(std::to_string(v.As<std::uint64_t>()));
  if (auto n = Integer(v)) return Decimal::FromInt64(*n);
  return global::Errorf("expected string or number, got %s", TypeName(v));
}

global::Result<std::pair<Decimal, Decimal>> DecimalPair(const Args& args) {
  if (args.size() != 2) return global::Errorf("expected 2 arguments, got %d", args.size());
  auto a = DecimalArg(args[0]);
  if (!a.ok()) return global::Errorf("first argument: %w", a.error());
  auto b = DecimalArg(args[1]);
  if (!b.ok()) return global::Errorf("second argument: %w", b.error());
  return std::pair<Decimal, Decimal>{*a, *b};
}

userscripts::HostFunction Arithmetic(global::Result<Decimal> (*op)(const Decimal&, const Decimal&)) {
  return [op](const Args& args) -> global::Result<Value> {
    auto p = DecimalPair(args);
    if (!p.ok()) return p.error();
    auto r = op(p->first, p->second);
    if (!r.ok()) return r.error();
    return Value(r->String());
  };
}

userscripts::HostFunction Comparison(std::string name, bool (*test)(int cmp)) {
  return [name = std::move(name), test](const Args& args) -> global::Result<Value> {
    auto p = DecimalPair(args);
    if (!p.ok()) return global::Errorf("%s: %w", name, p.error());
    return Value(test(p->first.Cmp(p->second)));
  };
}

// The editable fields of one kind: script key to column.
struct Editable {
  std::string_view key;
  std::string_view column;
};
constexpr Editable kTradeFields[] = {
    {"account", "account"},       {"comment", "comment"},
    {"ticker", "ticker"},         {"asset", "asset"},
    {"quote", "quote"},           {"isMarginTrade", "props_is_margin_trade"},
    {"isDerivative", "props_is_derivative"}, {"isPhysical", "props_is_physical"},
};
constexpr Editable kTransferFields[] = {
    {"account", "account"}, {"comment", "comment"}, {"source", "source"},
    {"destination", "destination"}, {"transferCategory", "transfer_category"},
};

// A script value as a column value: text, flag or number as sent.
global::Result<db::Value> ColumnValue(const Value& v) {
  if (v.IsNone()) return db::Value();
  if (v.Is<bool>()) return db::Value(v.As<bool>());
  if (v.Is<std::string>()) return db::Value(v.As<std::string>());
  if (v.Is<double>()) return db::Value(v.As<double>());
  if (v.Is<std::uint64_t>()) return db::Value(v.As<std::uint64_t>());
  if (auto n = Integer(v)) return db::Value(*n);
  if (v.Is<json::Value>()) {
    const json::Value& j = v.As<json::Value>();
    if (j.is_string()) return db::Value(j.get<std::string>());
    if (j.is_boolean()) return db::Value(j.get<bool>());
    if (j.is_number_integer()) return db::Value(j.get<std::int64_t>());
    if (j.is_number()) return db::Value(j.get<double>());
  }
  return global::Errorf("unsupported value of type %s", TypeName(v));
}

// The script object's entries, whichever form the engine hands it in.
std::optional<std::vector<std::pair<std::string, Value>>> Entries(const Value& v) {
  std::vector<std::pair<std::string, Value>> out;
  if (v.Is<userscripts::Map>()) {
    for (const auto& [k, e] : v.As<userscripts::Map>()) out.emplace_back(k, e);
    return out;
  }
  if (v.Is<json::Value>() && v.As<json::Value>().is_object()) {
    for (const auto& [k, e] : v.As<json::Value>().items()) out.emplace_back(k, userscripts::FromJSONValue(e));
    return out;
  }
  return std::nullopt;
}

struct KindFns {
  const char* read;    // getTrades
  const char* update;  // updateTrade
  const char* count;   // getTradeCount
  const char* table;
  std::span<const Editable> fields;
};

template <class T>
userscripts::HostFunction Reader(const db::DB& store, std::uint64_t uid, const char* name) {
  return [store, uid, name](const Args& args) -> global::Result<Value> {
    std::int64_t limit = 500, offset = 0;
    if (args.size() > 0) limit = Integer(args[0]).value_or(500);
    if (args.size() > 1) offset = Integer(args[1]).value_or(0);
    // The database layer counts in int; wider requests are clamped into it.
    const auto clamp = [](std::int64_t n) {
      return static_cast<int>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max()));
    };
    if (limit <= 0) return Value(userscripts::List{});
    auto rows = store.Find<T>("user_id = ?", {uid}, {.order = "ts DESC, id ASC", .limit = clamp(limit), .offset = clamp(offset)});
    if (!rows.ok()) return global::Errorf("%s: %w", name, rows.error());
    auto j = json::Parse(rec::ToJSON(*rows));
    if (!j.ok()) return global::Errorf("%s: %w", name, j.error());
    return userscripts::FromJSONValue(*j);
  };
}

userscripts::HostFunction Updater(const db::DB& store, std::uint64_t uid, const KindFns& k,
                                  std::shared_ptr<global::Debouncer> changed) {
  return [store, uid, k, changed](const Args& args) -> global::Result<Value> {
    const std::string name = k.update;
    if (args.size() < 2) {
      return global::Errorf("%s: expected (id, fields), got %d argument(s)", name, args.size());
    }
    auto id = Integer(args[0]);
    if (!id) return global::Errorf("%s: id must be a number, got %s", name, TypeName(args[0]));
    auto entries = Entries(args[1]);
    if (!entries) return global::Errorf("%s: fields must be an object, got %s", name, TypeName(args[1]));
    std::string sets;
    db::Args values;
    for (const auto& [key, v] : *entries) {
      for (const Editable& f : k.fields) {
        if (f.key != key) continue;
        auto cv = ColumnValue(v);
        if (!cv.ok()) return global::Errorf("%s: %s: %w", name, key, cv.error());
        sets += std::string(f.column) + " = ?, ";
        values.push_back(std::move(*cv));
      }
    }
    if (values.empty()) return global::Errorf("%s: no valid fields provided", name);
    sets += "updated = ?";
    values.push_back(global::Time::Now());
    values.push_back(*id);
    values.push_back(uid);
    auto n = store.Exec(global::Sprintf("UPDATE %s SET %s WHERE id = ? AND user_id = ?", k.table, sets), values);
    if (!n.ok()) return global::Errorf("%s: %w", name, n.error());
    changed->Trigger();
    return Value(true);
  };
}

template <class T>
userscripts::HostFunction Counter(const db::DB& store, std::uint64_t uid, const char* name) {
  return [store, uid, name](const Args&) -> global::Result<Value> {
    auto n = store.Count<T>("user_id = ?", {uid});
    if (!n.ok()) return global::Errorf("%s: %w", name, n.error());
    // A plain script number (a 64-bit integer would reach scripts as a
    // BigInt, which JSON and arithmetic with numbers refuse).
    return Value(static_cast<double>(*n));
  };
}

struct ExecuteBody {
  std::uint64_t ScriptID = 0;
  json::Value Deps;
  static void Describe(rec::Record<ExecuteBody>& r) {
    r.Field("ScriptID", &ExecuteBody::ScriptID).Json("scriptId").Rules("required");
    r.Field("Deps", &ExecuteBody::Deps).Json("deps");
  }
};

struct PreviewBody {
  std::string Category;
  std::string Body;
  std::string Language;
  json::Value Deps;
  static void Describe(rec::Record<PreviewBody>& r) {
    r.Field("Category", &PreviewBody::Category).Json("category").Rules("required");
    r.Field("Body", &PreviewBody::Body).Json("body").Rules("required");
    r.Field("Language", &PreviewBody::Language).Json("language");
    r.Field("Deps", &PreviewBody::Deps).Json("deps");
  }
};

// The deps object of a body as the runner's variables.
userscripts::Variables Deps(const json::Value& deps) {
  if (!deps.is_object()) return {};
  Value v = userscripts::FromJSONValue(deps);
  return v.Is<userscripts::Map>() ? v.As<userscripts::Map>() : userscripts::Variables{};
}

void ReplyRun(web::Ctx& c, const global::Result<Value>& v) {
  if (!v.ok()) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, v.error(), v.error().Text()), c);
    return;
  }
  auto j = json::Parse(userscripts::ToJSONText(*v));
  global::ReplyOK(c, j.ok() ? *j : json::Value());
}

}  // namespace

global::Error HistoryEditSetup(const db::DB& store, userscripts::ExecutionContext& ctx, std::uint64_t uid) {
  auto notify = [uid](std::string_view event) {
    return [uid, event = std::string(event)] { (void)ws::UserMsg{.UserIDs = {uid}, .Event = event}.Send(); };
  };
  auto trades_changed = std::make_shared<global::Debouncer>(std::chrono::milliseconds(500), notify(kTradesUpdated));
  auto transfers_changed =
      std::make_shared<global::Debouncer>(std::chrono::milliseconds(500), notify(kTransfersUpdated));
  ctx.OnDispose([trades_changed, transfers_changed] {
    trades_changed->Flush();
    transfers_changed->Flush();
  });
  const KindFns trade{"updateTrade", "updateTrade", "getTradeCount", "taxes_trade", kTradeFields};
  const KindFns transfer{"updateTransfer", "updateTransfer", "getTransferCount", "taxes_transfer", kTransferFields};
  const std::pair<const char*, userscripts::HostFunction> fns[] = {
      {"getTrades", Reader<types::Trade>(store, uid, "getTrades")},
      {"getTransfers", Reader<types::Transfer>(store, uid, "getTransfers")},
      {"updateTrade", Updater(store, uid, trade, trades_changed)},
      {"updateTransfer", Updater(store, uid, transfer, transfers_changed)},
      {"add", Arithmetic([](const Decimal& a, const Decimal& b) -> global::Result<Decimal> { return a.Add(b); })},
      {"sub", Arithmetic([](const Decimal& a, const Decimal& b) -> global::Result<Decimal> { return a.Sub(b); })},
      {"mul", Arithmetic([](const Decimal& a, const Decimal& b) { return a.Mul(b); })},
      {"div", Arithmetic([](const Decimal& a, const Decimal& b) -> global::Result<Decimal> {
         if (b.IsZero()) return Decimal();
         return a.Div(b);
       })},
      {"gt", Comparison("gt", [](int c) { return c > 0; })},
      {"lt", Comparison("lt", [](int c) { return c < 0; })},
      {"gte", Comparison("gte", [](int c) { return c >= 0; })},
      {"lte", Comparison("lte", [](int c) { return c <= 0; })},
      {"eq", Comparison("eq", [](int c) { return c == 0; })},
      {"neq", Comparison("neq", [](int c) { return c != 0; })},
      {"getTradeCount", Counter<types::Trade>(store, uid, "getTradeCount")},
      {"getTransferCount", Counter<types::Transfer>(store, uid, "getTransferCount")},
  };
  for (const auto& [name, fn] : fns) {
    if (auto err = ctx.SetFunction(name, fn)) return err;
  }
  if (auto err = ctx.Eval(kPreamble)) return global::Errorf("script preamble: %w", err);
  return {};
}

void TaxesApp::ExecuteScript(web::Ctx& c) {
  ExecuteBody body;
  if (!global::ReadJSON(c, body)) return;
  ReplyRun(c, history_edit_sm_->ExecuteWithContext(c.Context(), body.ScriptID, session::GetUserID(c), Deps(body.Deps),
                                                   kScriptDeadline));
}

void TaxesApp::ExecuteScriptPreview(web::Ctx& c) {
  PreviewBody body;
  if (!global::ReadJSON(c, body)) return;
  ReplyRun(c, history_edit_sm_->ExecuteBodyWithLanguageAndContext(c.Context(), body.Category, body.Body,
                                                                  body.Language, session::GetUserID(c), Deps(body.Deps),
                                                                  kScriptDeadline));
}

void TaxesApp::ListScriptEngines(web::Ctx& c) { global::ReplyOK(c, userscripts::SupportedLanguages()); }

}  // namespace taxes
