#pragma once
// Inside the sandbox: the state of one run, value conversion between the
// script and the host, and the installers of the helper library.

#include <v8.h>

#include <string>
#include <string_view>

#include "datasrc/aiscript/aiscript.hpp"
#include "global/json.hpp"
#include "scripting/runtime.hpp"

namespace aiscript::internal {

/// What the console and the host functions of one run share.
struct RunState {
  scripting::Run* run = nullptr;
  std::string console;
  const QueryFn* query = nullptr;  // null: no query global
  const HTTPFn* http = nullptr;    // null: no HTTP helpers
};

/// Largest console text of one run; logging past it ends the run.
inline constexpr std::size_t kMaxConsoleBytes = std::size_t{64} << 20;
/// Largest host copy of one script value (strings count by their bytes,
/// every other value as 32 bytes); a larger value is not converted.
inline constexpr std::size_t kMaxHostBytes = std::size_t{64} << 20;

/// Throws an Error whose message is `text` into the running script.
void Throw(v8::Isolate* iso, std::string_view text);

/// The host form of a script value as JSON: undefined and null are null,
/// integral numbers integers (within 64 bits), other numbers floats, Dates
/// RFC 3339 texts, arrays lists, other objects maps of their own enumerable
/// properties. `writable` turns false when the value cannot be written as
/// JSON (NaN, an infinity, a function, a symbol, a cycle, too deep or too
/// large). Returns false when the script threw or was stopped meanwhile (a
/// getter), which the caller passes on.
bool ToHost(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, json::Value& out, bool& writable);
/// The script form of a host value: null, booleans, numbers, strings,
/// arrays and plain objects.
v8::MaybeLocal<v8::Value> ToScript(v8::Local<v8::Context> ctx, const json::Value& v);
/// The type name that failures print for a host value.
std::string TypeName(const json::Value& v);
/// The plain text form of a script value: a string as it is, an integer in
/// decimal digits, true or false, "<nil>" for undefined and null, other
/// numbers in their shortest form, anything else as compact JSON (or the
/// script's own string form). Returns false when the script threw meanwhile.
bool PlainText(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, std::string& out);
/// `v` as JSON indented by two spaces per level.
std::string IndentedJSON(const json::Value& v);

void InjectDecimalHelpers(v8::Local<v8::Context> ctx);
void InjectDateHelpers(v8::Local<v8::Context> ctx);
void InjectCollectionHelpers(v8::Local<v8::Context> ctx);
void InjectHTTPHelpers(v8::Local<v8::Context> ctx, RunState& state);

/// Defines the global function `name` calling `fn` with `data`.
void SetFunction(v8::Local<v8::Context> ctx, std::string_view name, v8::FunctionCallback fn,
                 v8::Local<v8::Value> data = {});

}  // namespace aiscript::internal
