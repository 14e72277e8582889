// The helper library of the sandbox: exact decimals, UTC dates, grouping,
// sorting and number formatting, and HTTP through the run's HTTPFn. Every
// failure is thrown into the script as an Error whose message begins with
// the helper's name.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datasrc/aiscript/internal/host.hpp"
#include "global/format.hpp"
#include "global/time.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace aiscript::internal {
namespace {

using types::SqlDecimal;
using Info = v8::FunctionCallbackInfo<v8::Value>;

/// Fraction digits that toFixed and formatNumber write at most.
constexpr std::int64_t kMaxPlaces = 10'000;

v8::Local<v8::Context> Ctx(const Info& info) { return info.GetIsolate()->GetCurrentContext(); }

void ReturnText(const Info& info, std::string_view text) {
  v8::Local<v8::String> s;
  if (!scripting::NewString(info.GetIsolate(), text).ToLocal(&s)) {
    return Throw(info.GetIsolate(), "result too long for a script string");
  }
  info.GetReturnValue().Set(s);
}

// The decimal of a script value; nullopt with the script exception pending
// or with `err` set.
std::optional<SqlDecimal> ToDecimal(const Info& info, int i, global::Error& err, bool& pending) {
  json::Value host;
  bool writable = true;
  if (!ToHost(Ctx(info), info[i], host, writable)) {
    pending = true;
    return std::nullopt;
  }
  auto d = SqlDecimal::FromAny(host);
  if (!d.ok()) {
    err = d.error();
    return std::nullopt;
  }
  return *d;
}

// The script's integer conversion: fraction dropped, NaN 0.
std::optional<std::int64_t> ToInteger(const Info& info, int i) {
  double d = 0;
  if (!info[i]->NumberValue(Ctx(info)).To(&d)) return std::nullopt;
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int32_t ClampPlaces(std::int64_t p) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, -1'000'000'000, 1'000'000'000));
}

// `d` rounded half away from zero with exactly `places` fraction digits
// (none when places <= 0).
std::string Fixed(const SqlDecimal& d, std::int32_t places) {
  SqlDecimal r = d.Round(places);
  if (places <= 0) return r.String();
  return r.AsDecimal().Rescale(-places, decimal::Rounding::kHalfUp).PlainString(false);
}

// ---- decimal helpers ----

enum class Op { kAdd, kSub, kMul, kDiv, kPct, kMax, kMin, kGt, kLt, kGte, kLte, kEq, kNeq, kRound, kToFixed };

struct Binary {
  const char* name;
  Op op;
};

constexpr std::array kBinary = {
    Binary{"add", Op::kAdd},   Binary{"sub", Op::kSub},         Binary{"mul", Op::kMul}, Binary{"div", Op::kDiv},
    Binary{"pct", Op::kPct},   Binary{"max", Op::kMax},         Binary{"min", Op::kMin}, Binary{"gt", Op::kGt},
    Binary{"lt", Op::kLt},     Binary{"gte", Op::kGte},         Binary{"lte", Op::kLte}, Binary{"eq", Op::kEq},
    Binary{"neq", Op::kNeq},   Binary{"round", Op::kRound},     Binary{"toFixed", Op::kToFixed},
};

void BinaryHelper(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  const auto& h = kBinary[static_cast<std::size_t>(info.Data().As<v8::Int32>()->Value())];
  if (info.Length() < 2) return Throw(iso, global::Sprintf("%s() requires 2 arguments", h.name));
  global::Error err;
  bool pending = false;
  auto a = ToDecimal(info, 0, err, pending);
  if (pending) return;
  if (!a) return Throw(iso, global::Sprintf("%s() first argument: %s", h.name, err.Text()));
  if (h.op == Op::kRound || h.op == Op::kToFixed) {
    auto places = ToInteger(info, 1);
    if (!places) return;
    if (h.op == Op::kRound) return ReturnText(info, a->Round(ClampPlaces(*places)).String());
    if (*places > kMaxPlaces) {
      return Throw(iso, global::Sprintf("toFixed() places must be at most %d", kMaxPlaces));
    }
    return ReturnText(info, Fixed(*a, ClampPlaces(*places)));
  }
  auto b = ToDecimal(info, 1, err, pending);
  if (pending) return;
  if (!b) return Throw(iso, global::Sprintf("%s() second argument: %s", h.name, err.Text()));
  auto boolean = [&](bool v) { info.GetReturnValue().Set(v8::Boolean::New(iso, v)); };
  auto result = [&](const global::Result<SqlDecimal>& r) {
    if (!r.ok()) return Throw(iso, global::Sprintf("%s(): %s", h.name, r.error().Text()));
    ReturnText(info, r->String());
  };
  const int cmp = a->Cmp(*b);
  switch (h.op) {
    case Op::kAdd: return result(a->Add(*b));
    case Op::kSub: return result(a->Sub(*b));
    case Op::kMul: return result(a->Mul(*b));
    case Op::kDiv:
      if (b->IsZero()) return ReturnText(info, "0");
      return result(a->Div(*b));
    case Op::kPct: {
      if (b->IsZero()) return ReturnText(info, "0");
      auto q = a->Div(*b);
      if (!q.ok()) return result(q);
      return result(q->Mul(SqlDecimal::FromInt64(100)));
    }
    case Op::kMax: return result(cmp > 0 ? *a : *b);
    case Op::kMin: return result(cmp < 0 ? *a : *b);
    case Op::kGt: return boolean(cmp > 0);
    case Op::kLt: return boolean(cmp < 0);
    case Op::kGte: return boolean(cmp >= 0);
    case Op::kLte: return boolean(cmp <= 0);
    case Op::kEq: return boolean(cmp == 0);
    case Op::kNeq: return boolean(cmp != 0);
    default: return;
  }
}

enum class UOp { kAbs, kNeg, kIsZero, kIsNeg, kIsPos };

struct Unary {
  const char* name;
  UOp op;
};

constexpr std::array kUnary = {Unary{"abs", UOp::kAbs}, Unary{"neg", UOp::kNeg}, Unary{"isZero", UOp::kIsZero},
                               Unary{"isNeg", UOp::kIsNeg}, Unary{"isPos", UOp::kIsPos}};

void UnaryHelper(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  const auto& h = kUnary[static_cast<std::size_t>(info.Data().As<v8::Int32>()->Value())];
  if (info.Length() < 1) return Throw(iso, global::Sprintf("%s() requires 1 argument", h.name));
  global::Error err;
  bool pending = false;
  auto a = ToDecimal(info, 0, err, pending);
  if (pending) return;
  if (!a) return Throw(iso, global::Sprintf("%s(): %s", h.name, err.Text()));
  switch (h.op) {
    case UOp::kAbs: return ReturnText(info, a->Abs().String());
    case UOp::kNeg: return ReturnText(info, a->Neg().String());
    case UOp::kIsZero: return info.GetReturnValue().Set(a->IsZero());
    case UOp::kIsNeg: return info.GetReturnValue().Set(a->IsNegative());
    case UOp::kIsPos: return info.GetReturnValue().Set(a->IsPositive());
  }
}

// The type name of a script value for "got %T".
std::string ScriptTypeName(const Info& info, v8::Local<v8::Value> v) {
  if (v->IsFunction()) return "func";
  if (v->IsDate()) return "time.Time";
  json::Value host;
  bool writable = true;
  if (!ToHost(Ctx(info), v, host, writable)) return "<unknown>";
  return TypeName(host);
}

void Sum(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = Ctx(info);
  if (info.Length() < 1) return Throw(iso, "sum() requires an array argument");
  if (!info[0]->IsArray()) {
    return Throw(iso, global::Sprintf("sum() argument must be an array, got %s", ScriptTypeName(info, info[0])));
  }
  v8::Local<v8::Array> arr = info[0].As<v8::Array>();
  SqlDecimal total;
  for (std::uint32_t i = 0; i < arr->Length(); ++i) {
    v8::Local<v8::Value> e;
    if (!arr->Get(ctx, i).ToLocal(&e)) return;
    json::Value host;
    bool writable = true;
    if (!ToHost(ctx, e, host, writable)) return;
    auto d = SqlDecimal::FromAny(host);
    if (!d.ok()) {
      return Throw(iso, global::Sprintf("sum() element %d: %s", static_cast<std::int64_t>(i), d.error().Text()));
    }
    total = total.Add(*d);
  }
  ReturnText(info, total.String());
}

// ---- date helpers ----

struct LayoutName {
  const char* name;
  const char* layout;
};
constexpr std::array kLayouts = {
    LayoutName{"date", "2006-01-02"},          LayoutName{"datetime", "2006-01-02 15:04:05"},
    LayoutName{"year", "2006"},                LayoutName{"month", "01"},
    LayoutName{"yearmonth", "2006-01"},        LayoutName{"time", "15:04:05"},
};

// The accepted date forms, in order. Fractional seconds may follow the
// seconds in every form with a time.
constexpr std::array kDateForms = {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05Z07:00",
                                   "2006-01-02T15:04:05", "2006-01-02"};

global::Result<global::Time> ParseDateString(std::string_view text) {
  for (const char* layout : kDateForms) {
    auto t = global::Parse(layout, text);
    if (t.ok()) return t->UTC();
  }
  return global::Errorf("cannot parse date %q", text);
}

void SetInt(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj, const char* key, std::int64_t v) {
  v8::Isolate* iso = ctx->GetIsolate();
  (void)obj->CreateDataProperty(ctx, v8::String::NewFromUtf8(iso, key).ToLocalChecked(),
                                v8::Number::New(iso, static_cast<double>(v)));
}

void ParseDate(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = Ctx(info);
  if (info.Length() < 1) return Throw(iso, "parseDate() requires a date string argument");
  v8::Local<v8::String> s;
  if (!info[0]->ToString(ctx).ToLocal(&s)) return;
  auto t = ParseDateString(scripting::ToText(iso, s));
  if (!t.ok()) return Throw(iso, t.error().Text());
  auto f = t->Calendar();
  v8::Local<v8::Object> out = v8::Object::New(iso);
  SetInt(ctx, out, "year", t->Year());
  SetInt(ctx, out, "month", t->Month());
  SetInt(ctx, out, "day", t->Day());
  SetInt(ctx, out, "hour", t->Hour());
  SetInt(ctx, out, "minute", t->Minute());
  SetInt(ctx, out, "second", t->Second());
  SetInt(ctx, out, "unix", t->Unix());
  (void)f;
  info.GetReturnValue().Set(out);
}

void FormatDate(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = Ctx(info);
  if (info.Length() < 2) return Throw(iso, "formatDate() requires (isoString, layout) arguments");
  v8::Local<v8::String> s, l;
  if (!info[0]->ToString(ctx).ToLocal(&s) || !info[1]->ToString(ctx).ToLocal(&l)) return;
  auto t = ParseDateString(scripting::ToText(iso, s));
  if (!t.ok()) return Throw(iso, t.error().Text());
  std::string layout = scripting::ToText(iso, l);
  for (const auto& n : kLayouts) {
    if (layout == n.name) {
      layout = n.layout;
      break;
    }
  }
  ReturnText(info, t->Format(layout));
}

// ---- collection helpers ----

bool IsPlainObject(v8::Local<v8::Value> v) {
  return v->IsObject() && !v->IsArray() && !v->IsFunction() && !v->IsDate();
}

// The plain text form of `obj[key]`; false with a script exception pending.
bool KeyText(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj, v8::Local<v8::String> key, std::string& out) {
  v8::Local<v8::Value> v;
  if (!obj->Get(ctx, key).ToLocal(&v)) return false;
  return PlainText(ctx, v, out);
}

void GroupBy(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = Ctx(info);
  if (info.Length() < 2) return Throw(iso, "groupBy() requires (array, key) arguments");
  if (!info[0]->IsArray()) {
    return Throw(iso, global::Sprintf("groupBy() first argument must be an array, got %s",
                                      ScriptTypeName(info, info[0])));
  }
  v8::Local<v8::String> key;
  if (!info[1]->ToString(ctx).ToLocal(&key)) return;
  v8::Local<v8::Array> arr = info[0].As<v8::Array>();
  std::vector<std::pair<std::string, std::vector<v8::Local<v8::Value>>>> groups;
  std::map<std::string, std::size_t> index;
  for (std::uint32_t i = 0; i < arr->Length(); ++i) {
    v8::Local<v8::Value> e;
    if (!arr->Get(ctx, i).ToLocal(&e)) return;
    if (!IsPlainObject(e)) return Throw(iso, "groupBy() array elements must be objects");
    std::string k;
    if (!KeyText(ctx, e.As<v8::Object>(), key, k)) return;
    auto [it, fresh] = index.try_emplace(k, groups.size());
    if (fresh) groups.emplace_back(k, std::vector<v8::Local<v8::Value>>{});
    groups[it->second].second.push_back(e);
  }
  v8::Local<v8::Object> out = v8::Object::New(iso);
  for (auto& [k, items] : groups) {
    v8::Local<v8::String> name;
    if (!scripting::NewString(iso, k).ToLocal(&name)) return Throw(iso, "groupBy() key too long");
    v8::Local<v8::Array> list = v8::Array::New(iso, items.data(), items.size());
    if (out->CreateDataProperty(ctx, name, list).IsNothing()) return;
  }
  info.GetReturnValue().Set(out);
}

struct SortItem {
  v8::Local<v8::Value> value;
  bool object = false;
  std::string text;
  std::optional<SqlDecimal> number;
};

// Whether x sorts before y. Not a strict weak order (a non-object is never
// less, and descending mode negates), so the sort below relies on nothing
// but this function.
bool Less(const SortItem& x, const SortItem& y, bool desc) {
  if (!x.object || !y.object) return false;
  bool less = (x.number && y.number) ? x.number->Cmp(*y.number) < 0 : x.text < y.text;
  return desc ? !less : less;
}

// A stable merge sort: an element of the right run goes first only when it
// is less than the left one.
void MergeSort(std::vector<SortItem>& items, bool desc) {
  std::vector<SortItem> buf(items.size());
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, items.size());
      const std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = Less(items[j], items[i], desc) ? items[j++] : items[i++];
      while (i < mid) buf[k++] = items[i++];
      while (j < hi) buf[k++] = items[j++];
    }
    items.swap(buf);
  }
}

void SortBy(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = Ctx(info);
  if (info.Length() < 2) return Throw(iso, "sortBy() requires (array, key) arguments");
  if (!info[0]->IsArray()) {
    return Throw(iso, global::Sprintf("sortBy() first argument must be an array, got %s",
                                      ScriptTypeName(info, info[0])));
  }
  v8::Local<v8::String> key;
  if (!info[1]->ToString(ctx).ToLocal(&key)) return;
  bool desc = false;
  if (info.Length() >= 3) {
    v8::Local<v8::String> dir;
    if (!info[2]->ToString(ctx).ToLocal(&dir)) return;
    desc = scripting::ToText(iso, dir) == "desc";
  }
  v8::Local<v8::Array> arr = info[0].As<v8::Array>();
  std::vector<SortItem> items(arr->Length());
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    auto& it = items[i];
    if (!arr->Get(ctx, i).ToLocal(&it.value)) return;
    it.object = IsPlainObject(it.value);
    if (!it.object) continue;
    if (!KeyText(ctx, it.value.As<v8::Object>(), key, it.text)) return;
    auto d = SqlDecimal::Parse(it.text);
    if (d.ok()) it.number = *d;
  }
  MergeSort(items, desc);
  std::vector<v8::Local<v8::Value>> values;
  values.reserve(items.size());
  for (const auto& it : items) values.push_back(it.value);
  info.GetReturnValue().Set(v8::Array::New(iso, values.data(), values.size()));
}

void FormatNumber(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  if (info.Length() < 1) return Throw(iso, "formatNumber() requires a number argument");
  global::Error err;
  bool pending = false;
  auto a = ToDecimal(info, 0, err, pending);
  if (pending) return;
  if (!a) return Throw(iso, global::Sprintf("formatNumber(): %s", err.Text()));
  std::int64_t places = 2;
  if (info.Length() >= 2) {
    auto p = ToInteger(info, 1);
    if (!p) return;
    places = *p;
  }
  if (places > kMaxPlaces) return Throw(iso, global::Sprintf("formatNumber() places must be at most %d", kMaxPlaces));
  std::string text = Fixed(*a, ClampPlaces(places));
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto point = text.find('.');
  const std::string digits = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : text.substr(point);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  ReturnText(info, sign + grouped + fraction);
}

// ---- HTTP helpers ----

RunState& StateOf(const Info& info) { return *static_cast<RunState*>(info.Data().As<v8::External>()->Value()); }

void HTTPGet(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  if (info.Length() < 1) return Throw(iso, "httpGet() requires a URL argument");
  v8::Local<v8::String> u;
  if (!info[0]->ToString(Ctx(info)).ToLocal(&u)) return;
  const std::string url = scripting::ToText(iso, u);
  if (url.empty()) return Throw(iso, "httpGet() URL must not be empty");
  auto res = (*StateOf(info).http)("GET", url, {}, "");
  if (!res.ok()) return Throw(iso, global::Sprintf("HTTP request to %s failed: %s", url, res.error().Text()));
  ReturnText(info, res->body);
}

void HTTPRequest(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = Ctx(info);
  if (info.Length() < 1) return Throw(iso, "httpRequest() requires an options object");
  if (!IsPlainObject(info[0])) return Throw(iso, "httpRequest() argument must be an options object");
  v8::Local<v8::Object> opts = info[0].As<v8::Object>();
  auto field = [&](const char* name, v8::Local<v8::Value>& out) {
    return opts->Get(ctx, v8::String::NewFromUtf8(iso, name).ToLocalChecked()).ToLocal(&out);
  };
  v8::Local<v8::Value> url_v, method_v, headers_v, body_v;
  if (!field("url", url_v) || !field("method", method_v) || !field("headers", headers_v) || !field("body", body_v)) {
    return;
  }
  if (!url_v->IsString()) return Throw(iso, "httpRequest() requires a 'url' field");
  const std::string url = scripting::ToText(iso, url_v);
  if (url.empty()) return Throw(iso, "httpRequest() requires a 'url' field");
  std::string method = method_v->IsString() ? scripting::ToText(iso, method_v) : std::string();
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method.empty()) method = "GET";
  std::map<std::string, std::string> headers;
  if (IsPlainObject(headers_v)) {
    v8::Local<v8::Object> h = headers_v.As<v8::Object>();
    v8::Local<v8::Array> names;
    if (!h->GetOwnPropertyNames(ctx, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                v8::KeyConversionMode::kConvertToString)
             .ToLocal(&names)) {
      return;
    }
    for (std::uint32_t i = 0; i < names->Length(); ++i) {
      v8::Local<v8::Value> name;
      if (!names->Get(ctx, i).ToLocal(&name)) return;
      std::string value;
      if (!KeyText(ctx, h, name.As<v8::String>(), value)) return;
      headers[scripting::ToText(iso, name)] = std::move(value);
    }
  }
  const std::string body = body_v->IsString() ? scripting::ToText(iso, body_v) : std::string();
  auto res = (*StateOf(info).http)(method, url, headers, body);
  if (!res.ok()) return Throw(iso, global::Sprintf("HTTP request to %s failed: %s", url, res.error().Text()));
  v8::Local<v8::Object> out = v8::Object::New(iso);
  v8::Local<v8::String> text;
  if (!scripting::NewString(iso, res->body).ToLocal(&text)) return Throw(iso, "response too long for a script string");
  (void)out->CreateDataProperty(ctx, v8::String::NewFromUtf8Literal(iso, "status"), v8::Integer::New(iso, res->status));
  (void)out->CreateDataProperty(ctx, v8::String::NewFromUtf8Literal(iso, "body"), text);
  info.GetReturnValue().Set(out);
}

}  // namespace

void InjectDecimalHelpers(v8::Local<v8::Context> ctx) {
  v8::Isolate* iso = ctx->GetIsolate();
  for (std::size_t i = 0; i < kBinary.size(); ++i) {
    SetFunction(ctx, kBinary[i].name, &BinaryHelper, v8::Int32::New(iso, static_cast<std::int32_t>(i)));
  }
  for (std::size_t i = 0; i < kUnary.size(); ++i) {
    SetFunction(ctx, kUnary[i].name, &UnaryHelper, v8::Int32::New(iso, static_cast<std::int32_t>(i)));
  }
  SetFunction(ctx, "sum", &Sum);
}

void InjectDateHelpers(v8::Local<v8::Context> ctx) {
  SetFunction(ctx, "parseDate", &ParseDate);
  SetFunction(ctx, "formatDate", &FormatDate);
}

void InjectCollectionHelpers(v8::Local<v8::Context> ctx) {
  SetFunction(ctx, "groupBy", &GroupBy);
  SetFunction(ctx, "sortBy", &SortBy);
  SetFunction(ctx, "formatNumber", &FormatNumber);
}

void InjectHTTPHelpers(v8::Local<v8::Context> ctx, RunState& state) {
  v8::Local<v8::External> data = v8::External::New(ctx->GetIsolate(), &state);
  SetFunction(ctx, "httpGet", &HTTPGet, data);
  SetFunction(ctx, "httpRequest", &HTTPRequest, data);
}

}  // namespace aiscript::internal
