#include "conf/validation.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "global/format.hpp"
#include "global/time.hpp"

namespace conf {
namespace {

using global::Error;
using global::Errorf;

// The value as %v prints it: integers as plain digits, floats shortest.
std::string PlainNumber(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return global::FormatFloatV(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return json::Dump(v);
}

double AsDouble(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// Code points; a byte that is not valid UTF-8 counts as one.
std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    bool ok = len > 1 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok || len == 1 ? len : 1;
    ++n;
  }
  return n;
}

Error CheckType(std::string_view type, const json::Value& v) {
  if (type == kTypeInt) {
    bool ok = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                        std::trunc(v.get<double>()) == v.get<double>());
    return ok ? Error{} : Error::New("expected an integer value");
  }
  if (type == kTypeBool) return v.is_boolean() ? Error{} : Error::New("expected a boolean value");
  if (type == kTypeTime) {
    if (!v.is_string()) return Error::New("expected a timestamp");
    return global::ParseRFC3339(v.get<std::string>()).ok() ? Error{} : Error::New("expected an RFC3339 timestamp");
  }
  if (type == kTypeString) return v.is_string() ? Error{} : Error::New("expected a string value");
  if (type == kTypeKeyVal) return v.is_object() ? Error{} : Error::New("expected an object value");
  if (type == kTypeStrings) {
    if (!v.is_array()) return Error::New("expected a list of strings");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return Errorf("entry %d is not a string", i);
    }
    return {};
  }
  return Errorf("unsupported setting type: %s", type);
}

Error Fail(const ValidationRule& r, std::string default_text) {
  return Error::New(r.Message.empty() ? std::move(default_text) : r.Message);
}

// Runs `check` on a text value once, or on each entry of a list.
template <class F>
Error EachText(const ValidationRule& r, const json::Value& v, F check) {
  if (v.is_string()) return check(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!e.is_string()) return Errorf("rule %q requires string entries", r.Rule);
      if (auto err = check(e.get_ref<const std::string&>())) return err;
    }
    return {};
  }
  return Errorf("rule %q requires a string value", r.Rule);
}

// Whether `path` is a directory that exists or that MkdirAll can make: the
// nearest existing ancestor must be a directory this process may write to.
// Judged from the file system as it is now; the caller still handles a
// later failure of the real mkdir.
Error CheckCreatableDir(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error::New("the path must be absolute");
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  bool missing = false;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", at);
      const int need = missing ? (W_OK | X_OK) : (R_OK | X_OK);
      if (::access(at.c_str(), need) != 0) return Errorf("%s is not accessible: %s", at, std::strerror(errno));
      return {};
    }
    if (errno == ENOTDIR) return Errorf("a part of %s is not a directory", at);
    if (errno != ENOENT) return Errorf("%s: %s", at, std::strerror(errno));
    missing = true;
    const auto slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

Error ApplyRule(const ValidationRule& r, const json::Value& v) {
  if (r.Rule == "creatableDir") {
    return EachText(r, v, [&](const std::string& s) -> Error {
      if (auto err = CheckCreatableDir(s)) return Fail(r, "cannot use the directory: " + err.Text());
      return {};
    });
  }
  if (r.Rule == "min" || r.Rule == "max") {
    if (!v.is_number() || !r.Value.is_number()) return Errorf("rule %q requires numeric values", r.Rule);
    double have = AsDouble(v), limit = AsDouble(r.Value);
    if (r.Rule == "min" && have < limit) return Fail(r, "value must be at least " + PlainNumber(r.Value));
    if (r.Rule == "max" && have > limit) return Fail(r, "value must be at most " + PlainNumber(r.Value));
    return {};
  }
  if (r.Rule == "regex") {
    std::string pattern = r.Value.is_string() ? r.Value.get<std::string>() : "";
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) return Errorf("invalid regex in validation rule: %w", Error::New(re.error()));
    return EachText(r, v, [&](const std::string& s) -> Error {
      if (RE2::PartialMatch(s, re)) return {};
      return Fail(r, "value does not match the required pattern");
    });
  }
  if (r.Rule == "required") {
    bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                 ((v.is_array() || v.is_object()) && v.empty());
    return empty ? Fail(r, "value is required") : Error{};
  }
  if (r.Rule == "minLength" || r.Rule == "maxLength") {
    if (!r.Value.is_number()) return Errorf("rule %q requires a numeric limit", r.Rule);
    double limit = AsDouble(r.Value);
    bool is_min = r.Rule == "minLength";
    return EachText(r, v, [&](const std::string& s) -> Error {
      if (s.empty()) return {};
      auto n = static_cast<double>(CountRunes(s));
      if (is_min && n < limit) return Fail(r, global::Sprintf("value must be at least %.0f characters", limit));
      if (!is_min && n > limit) return Fail(r, global::Sprintf("value must be at most %.0f characters", limit));
      return {};
    });
  }
  return Errorf("unknown validation rule: %s", r.Rule);
}

}  // namespace

Error ValidateValue(std::string_view type, const json::Value& value, const std::vector<ValidationRule>& rules) {
  if (auto err = CheckType(type, value)) return err;
  for (const auto& r : rules) {
    if (auto err = ApplyRule(r, value)) return err;
  }
  return {};
}

}  // namespace conf
