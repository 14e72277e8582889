#pragma once
// The system's message formatting: a printf with the verbs the system's texts
// use (%v %s %d %q %w %T %x %X %f %e %g %t %c %%), so that every message is
// written exactly as the texts give it. Also the value forms other code shares:
// Go-style durations, shortest floats, quoting and type names.
//
//   Sprintf("rotating %s: %w", name, err)
//   Errorf("failed to parse map into struct: %w", err)  // wraps err

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "global/error.hpp"

namespace global {

/// One parsed verb: flags, width, precision and the verb letter.
struct FmtSpec {
  char verb = 'v';
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

/// %q of a text: double-quoted with Go's escapes; invalid UTF-8 bytes as \x.. .
std::string Quote(std::string_view s);
/// A duration as "1h2m3.5s", "1m30s", "250ms", "850µs", "12ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
/// %v of a float: shortest round-trip digits, in exponent form when the decimal
/// exponent is below -4 or at least 6 (1234567.0 gives "1.234567e+06",
/// 100000.0 gives "100000").
std::string FormatFloatV(double v);
/// A float as JSON writes it: plain unless below 1e-6 or from 1e21 in magnitude.
std::string FormatFloatJSON(double v);
/// printf-style float with a fixed verb ('f', 'e', 'g') and precision (-1: shortest).
std::string FormatFloat(double v, char verb, int precision);

namespace internal {
void FormatInt(std::string& out, std::int64_t v, const FmtSpec& s);
void FormatUint(std::string& out, std::uint64_t v, const FmtSpec& s);
void FormatFloatSpec(std::string& out, double v, const FmtSpec& s);
void FormatString(std::string& out, std::string_view v, const FmtSpec& s);
void FormatBool(std::string& out, bool v, const FmtSpec& s);
void Pad(std::string& out, std::string_view body, const FmtSpec& s);
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type, std::string_view value);

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace internal

/// Go-style type names for %T and for messages that name a type.
template <class T>
std::string TypeName();

/// Writes one value under a verb. Specialise `FmtValue` for new types, or give
/// the type a `String()` member.
template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& s);

/// A type-erased argument of Sprintf.
class FmtArg {
 public:
  template <class T>
  FmtArg(const T& v)  // NOLINT: implicit on purpose
      : ptr_(&v), fn_(&Call<T>), type_(&TypeNameOf<T>), err_(ErrorOf<T>(v)) {}
  FmtArg(const char* s) : FmtArg(std::string_view(s ? s : "")) { own_ = std::string_view(s ? s : ""); ptr_ = &own_; }

  void Write(std::string& out, const FmtSpec& s) const { fn_(out, ptr_, s); }
  std::string Type() const { return type_(); }
  const Error* AsError() const { return err_; }

 private:
  template <class T>
  static void Call(std::string& out, const void* p, const FmtSpec& s) {
    FormatValue(out, *static_cast<const T*>(p), s);
  }
  template <class T>
  static std::string TypeNameOf() { return TypeName<T>(); }
  template <class T>
  static const Error* ErrorOf(const T& v) {
    if constexpr (std::is_same_v<T, Error>) return &v;
    else return nullptr;
  }

  const void* ptr_;
  void (*fn_)(std::string&, const void*, const FmtSpec&);
  std::string (*type_)();
  const Error* err_;
  std::string_view own_;
};

namespace internal {
/// Formats; appends each Error given to %w to `wrapped`, in order.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped);
}  // namespace internal

/// The readable C++ name behind a mangled one (std::type_info::name()); the
/// name itself when it does not demangle.
std::string Demangle(const char* name);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return internal::FormatArgs(format, {}, nullptr);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return internal::FormatArgs(format, list, nullptr);
  }
}

/// A new error with the formatted text; an Error given to %w becomes its
/// cause. With several %w the error wraps each of them (see WithCauses), so
/// a sentinel and the failure behind it both stay recognisable:
///   Errorf("%w: %w", kErrCompilationCache, mkdir_error)
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<Error> causes;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = internal::FormatArgs(format, {}, &causes);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    text = internal::FormatArgs(format, list, &causes);
  }
  return Error::WithCauses(std::move(text), std::move(causes));
}

// ---- implementation of the per-type forms ----

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
    return "string";
  else if constexpr (std::is_same_v<U, Error>) return "*errors.errorString";
  else if constexpr (std::is_same_v<U, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, std::int64_t> || std::is_same_v<U, long long>) return "int64";
  else if constexpr (std::is_same_v<U, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<U, std::uint64_t> || std::is_same_v<U, unsigned long long>) return "uint64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, std::nullptr_t>) return "<nil>";
  else if constexpr (internal::IsDuration<U>::value) return "time.Duration";
  else if constexpr (internal::IsVector<U>::value) return "[]" + TypeName<typename U::value_type>();
  else if constexpr (internal::IsMap<U>::value)
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  else if constexpr (internal::IsOptional<U>::value) return "*" + TypeName<typename U::value_type>();
  else if constexpr (requires { U::kTypeName; }) return std::string(U::kTypeName);
  else return "struct";
}

template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& s) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    if (!v) { internal::Pad(out, "<nil>", s); return; }
    internal::FormatString(out, v.Text(), s);
  } else if constexpr (std::is_same_v<U, bool>) {
    internal::FormatBool(out, v, s);
  } else if constexpr (std::is_same_v<U, char>) {
    if (s.verb == 'c' || s.verb == 's' || s.verb == 'v') internal::FormatString(out, std::string_view(&v, 1), s);
    else internal::FormatInt(out, v, s);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    internal::FormatInt(out, static_cast<std::int64_t>(v), s);
  } else if constexpr (std::is_integral_v<U>) {
    internal::FormatUint(out, static_cast<std::uint64_t>(v), s);
  } else if constexpr (std::is_enum_v<U>) {
    internal::FormatInt(out, static_cast<std::int64_t>(v), s);
  } else if constexpr (std::is_floating_point_v<U>) {
    internal::FormatFloatSpec(out, static_cast<double>(v), s);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    internal::Pad(out, "<nil>", s);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    internal::FormatString(out, std::string_view(v), s);
  } else if constexpr (internal::IsDuration<U>::value) {
    if (s.verb == 'd') internal::FormatInt(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count(), s);
    else internal::FormatString(out, FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), s);
  } else if constexpr (internal::HasString<U>::value) {
    internal::FormatString(out, v.String(), s);
  } else if constexpr (internal::IsOptional<U>::value) {
    if (!v) internal::Pad(out, "<nil>", s);
    else FormatValue(out, *v, s);
  } else if constexpr (internal::IsVector<U>::value) {
    FmtSpec inner = s;
    inner.width = -1;
    std::string body = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) body += ' ';
      first = false;
      FormatValue(body, e, inner);
    }
    body += ']';
    FmtSpec outer = s;
    outer.verb = 's';
    internal::Pad(out, body, outer);
  } else if constexpr (internal::IsMap<U>::value) {
    FmtSpec inner = s;
    inner.width = -1;
    std::string body = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) body += ' ';
      first = false;
      FormatValue(body, k, inner);
      body += ':';
      FormatValue(body, e, inner);
    }
    body += ']';
    FmtSpec outer = s;
    outer.verb = 's';
    internal::Pad(out, body, outer);
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type: give it a String() member");
  }
}

}  // namespace global
