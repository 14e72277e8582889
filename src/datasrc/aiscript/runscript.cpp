#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "clk/clock.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "datasrc/aiscript/internal/host.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace aiscript {
namespace internal {

void Throw(v8::Isolate* iso, std::string_view text) {
  v8::Local<v8::String> msg;
  if (!scripting::NewString(iso, text).ToLocal(&msg)) msg = v8::String::NewFromUtf8Literal(iso, "error");
  iso->ThrowException(v8::Exception::Error(msg));
}

void SetFunction(v8::Local<v8::Context> ctx, std::string_view name, v8::FunctionCallback fn,
                 v8::Local<v8::Value> data) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Function> f;
  if (!v8::Function::New(ctx, fn, data, 0, v8::ConstructorBehavior::kThrow).ToLocal(&f)) return;
  v8::Local<v8::String> key = scripting::NewString(iso, name).ToLocalChecked();
  f->SetName(key);
  (void)ctx->Global()->Set(ctx, key, f);
}

namespace {

class Converter {
 public:
  explicit Converter(v8::Local<v8::Context> ctx) : ctx_(ctx), iso_(ctx->GetIsolate()) {}

  // False: a script exception is pending.
  bool Convert(v8::Local<v8::Value> v, json::Value& out, std::size_t depth) {
    if (!writable_) return true;
    used_ += 32;
    if (used_ > kMaxHostBytes) return Fail();
    if (v->IsUndefined() || v->IsNull()) {
      out = nullptr;
      return true;
    }
    if (v->IsBoolean()) {
      out = v->IsTrue();
      return true;
    }
    if (v->IsNumber()) {
      out = Number(v.As<v8::Number>()->Value());
      return true;
    }
    if (v->IsString()) {
      std::string s = scripting::ToText(iso_, v);
      used_ += s.size();
      if (used_ > kMaxHostBytes) return Fail();
      out = std::move(s);
      return true;
    }
    if (v->IsBigInt()) {
      bool lossless = false;
      const std::int64_t i = v.As<v8::BigInt>()->Int64Value(&lossless);
      if (!lossless) return Fail();
      out = i;
      return true;
    }
    if (v->IsDate()) {
      const double ms = v.As<v8::Date>()->ValueOf();
      if (!std::isfinite(ms)) return Fail();
      out = global::Time::FromUnixMilli(static_cast<std::int64_t>(ms)).UTC().String();
      return true;
    }
    if (!v->IsObject() || v->IsFunction() || v->IsSymbolObject()) return Fail();
    if (depth >= json::kMaxDepth) return Fail();
    v8::Local<v8::Object> obj = v.As<v8::Object>();
    for (const auto& seen : path_) {
      if (seen->StrictEquals(obj)) return Fail();
    }
    path_.push_back(obj);
    bool ok = v->IsArray() ? ConvertArray(v.As<v8::Array>(), out, depth) : ConvertObject(obj, out, depth);
    path_.pop_back();
    return ok;
  }

  bool writable() const { return writable_; }

  static json::Value Number(double d) {
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
    return d;  // NaN and infinities stay floats; writing them fails
  }

 private:
  bool Fail() {
    writable_ = false;
    return true;
  }

  bool ConvertArray(v8::Local<v8::Array> arr, json::Value& out, std::size_t depth) {
    out = json::Value::array();
    const std::uint32_t n = arr->Length();
    for (std::uint32_t i = 0; i < n && writable_; ++i) {
      v8::Local<v8::Value> e;
      if (!arr->Get(ctx_, i).ToLocal(&e)) return false;
      json::Value item;
      if (!Convert(e, item, depth + 1)) return false;
      if (!std::isfinite(item.is_number_float() ? item.get<double>() : 0.0)) writable_ = false;
      out.push_back(std::move(item));
    }
    return true;
  }

  bool ConvertObject(v8::Local<v8::Object> obj, json::Value& out, std::size_t depth) {
    out = json::Value::object();
    v8::Local<v8::Array> names;
    if (!obj->GetOwnPropertyNames(ctx_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                  v8::KeyConversionMode::kConvertToString)
             .ToLocal(&names)) {
      return false;
    }
    const std::uint32_t n = names->Length();
    for (std::uint32_t i = 0; i < n && writable_; ++i) {
      v8::Local<v8::Value> key, e;
      if (!names->Get(ctx_, i).ToLocal(&key)) return false;
      if (!obj->Get(ctx_, key).ToLocal(&e)) return false;
      std::string k = scripting::ToText(iso_, key);
      used_ += k.size();
      json::Value item;
      if (!Convert(e, item, depth + 1)) return false;
      if (!std::isfinite(item.is_number_float() ? item.get<double>() : 0.0)) writable_ = false;
      out[std::move(k)] = std::move(item);
    }
    return true;
  }

  v8::Local<v8::Context> ctx_;
  v8::Isolate* iso_;
  std::vector<v8::Local<v8::Object>> path_;
  std::size_t used_ = 0;
  bool writable_ = true;
};

void AppendIndented(std::string& out, const json::Value& v, int level) {
  auto newline = [&](int l) {
    out += '\n';
    out.append(static_cast<std::size_t>(l) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      json::AppendString(out, k);
      out += ": ";
      AppendIndented(out, item, level + 1);
    }
    newline(level);
    out += '}';
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      AppendIndented(out, item, level + 1);
    }
    newline(level);
    out += ']';
    return;
  }
  json::AppendValue(out, v);
}

}  // namespace

bool ToHost(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, json::Value& out, bool& writable) {
  Converter conv(ctx);
  const bool ok = conv.Convert(v, out, 0);
  writable = conv.writable() && !(out.is_number_float() && !std::isfinite(out.get<double>()));
  return ok;
}

v8::MaybeLocal<v8::Value> ToScript(v8::Local<v8::Context> ctx, const json::Value& v) {
  v8::Isolate* iso = ctx->GetIsolate();
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return v8::Null(iso);
    case json::Value::value_t::boolean:
      return v8::Boolean::New(iso, v.get<bool>());
    case json::Value::value_t::number_integer:
      return v8::Number::New(iso, static_cast<double>(v.get<std::int64_t>()));
    case json::Value::value_t::number_unsigned:
      return v8::Number::New(iso, static_cast<double>(v.get<std::uint64_t>()));
    case json::Value::value_t::number_float:
      return v8::Number::New(iso, v.get<double>());
    case json::Value::value_t::string: {
      v8::Local<v8::String> s;
      if (!scripting::NewString(iso, v.get_ref<const std::string&>()).ToLocal(&s)) return {};
      return s;
    }
    case json::Value::value_t::array: {
      v8::Local<v8::Array> arr = v8::Array::New(iso, static_cast<int>(v.size()));
      std::uint32_t i = 0;
      for (const auto& item : v) {
        v8::Local<v8::Value> e;
        if (!ToScript(ctx, item).ToLocal(&e)) return {};
        if (arr->CreateDataProperty(ctx, i++, e).IsNothing()) return {};
      }
      return arr;
    }
    case json::Value::value_t::object: {
      v8::Local<v8::Object> obj = v8::Object::New(iso);
      for (const auto& [k, item] : v.items()) {
        v8::Local<v8::String> key;
        v8::Local<v8::Value> e;
        if (!scripting::NewString(iso, k).ToLocal(&key) || !ToScript(ctx, item).ToLocal(&e)) return {};
        if (obj->CreateDataProperty(ctx, key, e).IsNothing()) return {};
      }
      return obj;
    }
    default:
      return v8::Null(iso);
  }
}

std::string TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "<nil>";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "int64";
    case json::Value::value_t::number_float:
      return "float64";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "[]interface {}";
    case json::Value::value_t::object:
      return "map[string]interface {}";
    default:
      return "<unknown>";
  }
}

bool PlainText(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, std::string& out) {
  v8::Isolate* iso = ctx->GetIsolate();
  if (v->IsUndefined() || v->IsNull()) {
    out = "<nil>";
    return true;
  }
  if (v->IsString()) {
    out = scripting::ToText(iso, v);
    return true;
  }
  if (v->IsBoolean()) {
    out = v->IsTrue() ? "true" : "false";
    return true;
  }
  if (v->IsNumber()) {
    const double d = v.As<v8::Number>()->Value();
    out.clear();
    if (std::isnan(d)) {
      out = "NaN";
    } else if (std::isinf(d)) {
      out = d > 0 ? "+Inf" : "-Inf";
    } else {
      json::AppendValue(out, Converter::Number(d));
    }
    return true;
  }
  json::Value host;
  bool writable = true;
  if (!ToHost(ctx, v, host, writable)) return false;
  if (writable) {
    out = json::Dump(host);
    return true;
  }
  v8::Local<v8::String> s;
  if (!v->ToString(ctx).ToLocal(&s)) return false;
  out = scripting::ToText(iso, s);
  return true;
}

std::string IndentedJSON(const json::Value& v) {
  std::string out;
  AppendIndented(out, v, 0);
  return out;
}

}  // namespace internal

namespace {

using internal::RunState;

RunState& StateOf(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return *static_cast<RunState*>(info.Data().As<v8::External>()->Value());
}

void ConsoleLog(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  RunState& st = StateOf(info);
  std::string line;
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) line += ' ';
    v8::Local<v8::Value> v = info[i];
    if (v->IsUndefined() || v->IsNull()) {
      line += "null";
      continue;
    }
    std::string text;
    if (v->IsString()) {
      text = scripting::ToText(iso, v);
    } else {
      json::Value host;
      bool writable = true;
      if (!internal::ToHost(ctx, v, host, writable)) return;
      if (writable) {
        text = json::Dump(host);
      } else if (!internal::PlainText(ctx, v, text)) {
        return;
      }
    }
    line += text;
  }
  line += '\n';
  if (st.console.size() + line.size() > internal::kMaxConsoleBytes) {
    st.run->Interrupt(global::Sprintf("console output exceeds %d MiB",
                                     static_cast<std::int64_t>(internal::kMaxConsoleBytes >> 20)));
    return;
  }
  st.console += line;
}

v8::MaybeLocal<v8::Value> DbValueToScript(v8::Isolate* iso, const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::kNull:
    case db::Value::Type::kList:
      return v8::Null(iso);
    case db::Value::Type::kInt:
      return v8::Number::New(iso, static_cast<double>(v.Int()));
    case db::Value::Type::kFloat:
      return v8::Number::New(iso, v.Float());
    case db::Value::Type::kBool:
      return v8::Boolean::New(iso, v.Bool());
    case db::Value::Type::kText:
    case db::Value::Type::kBlob: {
      v8::Local<v8::String> s;
      if (!scripting::NewString(iso, v.Text()).ToLocal(&s)) return {};
      return s;
    }
  }
  return v8::Null(iso);
}

void Query(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  RunState& st = StateOf(info);
  if (info.Length() < 1) return internal::Throw(iso, "query() requires a SQL string argument");
  v8::Local<v8::String> sql_value;
  if (!info[0]->ToString(ctx).ToLocal(&sql_value)) return;
  const std::string sql = scripting::ToText(iso, sql_value);
  auto rows = (*st.query)(sql);
  if (!rows.ok()) return internal::Throw(iso, global::Sprintf("query error: %s", rows.error().Text()));
  v8::Local<v8::Array> out = v8::Array::New(iso, static_cast<int>(rows->size()));
  std::uint32_t i = 0;
  for (const auto& row : *rows) {
    v8::Local<v8::Object> obj = v8::Object::New(iso);
    for (const auto& [name, value] : row) {
      v8::Local<v8::String> key;
      v8::Local<v8::Value> cell;
      if (!scripting::NewString(iso, name).ToLocal(&key) || !DbValueToScript(iso, value).ToLocal(&cell)) {
        return internal::Throw(iso, "query error: value too long for a script string");
      }
      if (obj->CreateDataProperty(ctx, key, cell).IsNothing()) return;
    }
    if (out->CreateDataProperty(ctx, i++, obj).IsNothing()) return;
  }
  info.GetReturnValue().Set(out);
}

// Runs the script and keeps the position of an uncaught exception, which the
// runtime's text leaves out.
global::Result<v8::Local<v8::Value>> Execute(scripting::Run& run, v8::Local<v8::Context> ctx,
                                              std::string_view source, std::string& where) {
  v8::Isolate* iso = ctx->GetIsolate();
  return run.Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::TryCatch inner(iso);
    v8::MaybeLocal<v8::Value> result;
    v8::Local<v8::String> src;
    if (!scripting::NewString(iso, source).ToLocal(&src)) {
      iso->ThrowException(
          v8::Exception::RangeError(v8::String::NewFromUtf8Literal(iso, "script source is too long")));
    } else {
      v8::ScriptOrigin origin(iso, v8::String::Empty(iso));
      v8::Local<v8::Script> script;
      if (v8::Script::Compile(ctx, src, &origin).ToLocal(&script)) result = script->Run(ctx);
    }
    if (inner.HasCaught() && !inner.HasTerminated()) {
      v8::Local<v8::Message> msg = inner.Message();
      if (!msg.IsEmpty()) {
        where = global::Sprintf("at line %d, column %d", static_cast<std::int64_t>(msg->GetLineNumber(ctx).FromMaybe(0)),
                               static_cast<std::int64_t>(msg->GetStartColumn(ctx).FromMaybe(0) + 1));
      }
      inner.ReThrow();
    }
    return result;
  });
}

}  // namespace

global::Result<std::string> RunScript(const context::Context& c, std::string_view script, const QueryFn& query,
                                      const HTTPFn& http) {
  auto iso = scripting::Isolate::New(
      {.heap_limit_bytes = kHeapLimitBytes, .array_buffer_limit_bytes = kArrayBufferLimitBytes});
  if (!iso.ok()) return global::Errorf("script error: %w", iso.error());
  auto run = std::make_shared<scripting::Run>(*iso);

  // The watchdog: the first of the deadline and the context's end stops
  // the run; both registrations end with this function (the done signal).
  std::weak_ptr<scripting::Run> weak = run;
  clk::Timer deadline = clk::Default().ScheduleAfter(kRunTimeout, [weak] {
    if (auto r = weak.lock()) r->Interrupt(std::string(kTimeoutReason));
  });
  context::Registration cancelled = c.OnCancel([weak] {
    if (auto r = weak.lock()) r->Interrupt(std::string(kCancelReason));
  });
  struct Done {
    clk::Timer& timer;
    ~Done() { timer.Stop(); }
  } done{deadline};

  RunState state{.run = run.get()};
  if (query) state.query = &query;
  if (http) state.http = &http;

  scripting::Lock lock(**iso);
  v8::Isolate* v8iso = lock.V8();
  v8::Local<v8::Context> ctx = scripting::NewScriptContext(v8iso);
  if (ctx.IsEmpty()) return global::Error::New("script error: failed to create a script context");
  v8::Context::Scope in(ctx);

  v8::Local<v8::External> data = v8::External::New(v8iso, &state);
  {
    v8::Local<v8::Object> console = v8::Object::New(v8iso);
    v8::Local<v8::Function> log;
    if (!v8::Function::New(ctx, &ConsoleLog, data, 0, v8::ConstructorBehavior::kThrow).ToLocal(&log) ||
        console->Set(ctx, v8::String::NewFromUtf8Literal(v8iso, "log"), log).IsNothing() ||
        ctx->Global()->Set(ctx, v8::String::NewFromUtf8Literal(v8iso, "console"), console).IsNothing()) {
      return global::Error::New("script error: failed to install console");
    }
  }
  internal::InjectDecimalHelpers(ctx);
  internal::InjectDateHelpers(ctx);
  internal::InjectCollectionHelpers(ctx);
  if (state.http != nullptr) internal::InjectHTTPHelpers(ctx, state);
  if (state.query != nullptr) internal::SetFunction(ctx, "query", &Query, data);

  std::string where;
  auto value = Execute(*run, ctx, script, where);
  if (!value.ok()) {
    if (!where.empty() && !run->Interrupted() && !(*iso)->HeapExhausted()) {
      return global::Error::New(global::Sprintf("script error: %s %s", value.error().Text(), where));
    }
    return global::Errorf("script error: %w", value.error());
  }

  std::string out;
  if (!state.console.empty()) {
    out += "[console]\n";
    out += state.console;
    out += '\n';
  }
  v8::Local<v8::Value> result = *value;
  if (!result->IsUndefined() && !result->IsNull()) {
    // Getters may run while the value is read: under the run's bounds.
    std::string text;
    auto shown = run->Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
      json::Value host;
      bool writable = true;
      if (!internal::ToHost(ctx, result, host, writable)) return {};
      if (writable) {
        text = internal::IndentedJSON(host);
      } else if (!internal::PlainText(ctx, result, text)) {
        return {};
      }
      return v8::Undefined(v8iso);
    });
    if (!shown.ok()) return global::Errorf("script error: %w", shown.error());
    out += "[result]\n";
    out += text;
    out += '\n';
  }
  if (out.empty()) return std::string("(no output)");
  return out;
}

}  // namespace aiscript
