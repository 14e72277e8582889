#include "global/format.hpp"

#include "crypto/hex.hpp"
#include "global/internal/utf8.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace global {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

namespace {


bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Shortest round-trip digits of |v| and the decimal exponent of the first digit.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sv(buf, res.ptr - buf);
  auto e = sv.find('e');
  digits.clear();
  for (char c : sv.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exp10 = 0;
  std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp10);
}

std::string ExpForm(const std::string& digits, int exp10, bool two_digit_exp) {
  std::string out;
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = std::abs(exp10);
  if (two_digit_exp && a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string PlainForm(const std::string& digits, int exp10) {
  std::string out;
  if (exp10 < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp10) + 1 >= digits.size()) {
    out = digits;
    out.append(exp10 + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp10 + 1) + "." + digits.substr(exp10 + 1);
  }
  return out;
}

std::string SpecialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// A backslash, `kind` and the low `bytes` bytes of `v` in lower-case hex:
// "\x7f", "\u00e9", "\U0001f600".
void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int bytes) {
  out += '\\';
  out += kind;
  for (int k = bytes - 1; k >= 0; --k) crypto::AppendHexByte(out, static_cast<unsigned char>(v >> (8 * k)));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    int n = internal::DecodeRune(s, i, r);
    if (n == 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 1);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) AppendHexEscape(out, 'x', r, 1);
          else if (r < 0x10000) AppendHexEscape(out, 'u', r, 2);
          else AppendHexEscape(out, 'U', r, 4);
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude of the smallest int64 does not fit; unsigned arithmetic copes.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(ns) + 1) : static_cast<std::uint64_t>(ns);
  std::string out;
  auto frac = [](std::uint64_t v, int prec, std::string& digits) -> std::uint64_t {
    // Writes the fraction (trailing zeros removed) and returns the integer part.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits = "." + f;
    return v;
  };
  if (u < 1'000'000'000ULL) {
    std::string fr;
    const char* unit;
    std::uint64_t whole;
    if (u < 1000ULL) { whole = u; unit = "ns"; }
    else if (u < 1'000'000ULL) { whole = frac(u, 3, fr); unit = "µs"; }
    else { whole = frac(u, 6, fr); unit = "ms"; }
    out = std::to_string(whole) + fr + unit;
  } else {
    std::string fr;
    std::uint64_t secs = frac(u, 9, fr);
    out = std::to_string(secs % 60) + fr + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloatV(double v) {
  if (std::isnan(v) || std::isinf(v)) return SpecialFloat(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, digits, exp10);
  std::string body = (exp10 < -4 || exp10 >= 6) ? ExpForm(digits, exp10, true) : PlainForm(digits, exp10);
  return v < 0 ? "-" + body : body;
}

std::string FormatFloatJSON(double v) {
  if (v == 0) return "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, digits, exp10);
  double a = std::fabs(v);
  std::string body = (a < 1e-6 || a >= 1e21) ? ExpForm(digits, exp10, false) : PlainForm(digits, exp10);
  return v < 0 ? "-" + body : body;
}

std::string FormatFloat(double v, char verb, int precision) {
  if (std::isnan(v) || std::isinf(v)) return SpecialFloat(v);
  if (precision < 0) {
    if (verb == 'g' || verb == 'G') return FormatFloatV(v);
    std::string digits;
    int exp10 = 0;
    if (v == 0) { digits = "0"; exp10 = 0; }
    else ShortestDigits(v, digits, exp10);
    std::string body = verb == 'e' ? ExpForm(digits, exp10, true) : PlainForm(digits, exp10);
    return std::signbit(v) && v != 0 ? "-" + body : body;
  }
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%.%d%c", precision, verb);
  // Sized from what the conversion needs: %.1000f of 1e308 takes over 1,300
  // characters.
  const int n = std::snprintf(nullptr, 0, fmt, v);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, v);
  return out;
}

namespace internal {

void Pad(std::string& out, std::string_view body, const FmtSpec& s) {
  int len = 0;
  for (unsigned char c : body) len += (c & 0xC0) != 0x80;
  int pad = s.width > len ? s.width - len : 0;
  if (pad == 0) { out.append(body); return; }
  if (s.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (s.zero && !body.empty() && (std::isdigit(static_cast<unsigned char>(body.back())) || body.back() == '.')) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(pad, '0');
    out.append(body.substr(sign));
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

void BadVerb(std::string& out, const FmtSpec& s, std::string_view type, std::string_view value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out.append(type);
  out += '=';
  out.append(value);
  out += ')';
}

void FormatInt(std::string& out, std::int64_t v, const FmtSpec& s) {
  char buf[80];
  switch (s.verb) {
    case 'v':
    case 'd': {
      std::string body = std::to_string(v);
      if (s.plus && v >= 0) body = "+" + body;
      Pad(out, body, s);
      return;
    }
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      std::uint64_t u = v < 0 ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
      int base = s.verb == 'o' ? 8 : s.verb == 'b' ? 2 : 16;
      auto r = std::to_chars(buf, buf + sizeof buf, u, base);
      std::string body(buf, r.ptr);
      if (s.verb == 'X') for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (s.sharp && base == 16) body = (s.verb == 'X' ? "0X" : "0x") + body;
      if (v < 0) body = "-" + body;
      Pad(out, body, s);
      return;
    }
    case 'c': {
      char32_t r = static_cast<char32_t>(v);
      std::string body;
      if (r < 0x80) body += static_cast<char>(r);
      else if (r < 0x800) { body += static_cast<char>(0xC0 | (r >> 6)); body += static_cast<char>(0x80 | (r & 0x3F)); }
      else if (r < 0x10000) { body += static_cast<char>(0xE0 | (r >> 12)); body += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); body += static_cast<char>(0x80 | (r & 0x3F)); }
      else { body += static_cast<char>(0xF0 | (r >> 18)); body += static_cast<char>(0x80 | ((r >> 12) & 0x3F)); body += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); body += static_cast<char>(0x80 | (r & 0x3F)); }
      Pad(out, body, s);
      return;
    }
    case 'f': case 'e': case 'g': case 's': case 'q': case 't':
    default:
      BadVerb(out, s, "int", std::to_string(v));
  }
}

void FormatUint(std::string& out, std::uint64_t v, const FmtSpec& s) {
  if (s.verb == 'v' || s.verb == 'd') {
    std::string body = std::to_string(v);
    if (s.plus) body = "+" + body;
    Pad(out, body, s);
    return;
  }
  if (s.verb == 'x' || s.verb == 'X' || s.verb == 'o' || s.verb == 'b') {
    char buf[80];
    int base = s.verb == 'o' ? 8 : s.verb == 'b' ? 2 : 16;
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    std::string body(buf, r.ptr);
    if (s.verb == 'X') for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s.sharp && base == 16) body = (s.verb == 'X' ? "0X" : "0x") + body;
    Pad(out, body, s);
    return;
  }
  if (s.verb == 'c') {
    FormatInt(out, static_cast<std::int64_t>(v), s);
    return;
  }
  BadVerb(out, s, "uint", std::to_string(v));
}

void FormatFloatSpec(std::string& out, double v, const FmtSpec& s) {
  std::string body;
  switch (s.verb) {
    case 'v': body = s.precision < 0 ? FormatFloatV(v) : FormatFloat(v, 'g', s.precision); break;
    case 'f': case 'F': body = FormatFloat(v, 'f', s.precision < 0 ? 6 : s.precision); break;
    case 'e': case 'E': body = FormatFloat(v, s.verb, s.precision < 0 ? 6 : s.precision); break;
    case 'g': case 'G': body = FormatFloat(v, s.verb, s.precision); break;
    default: BadVerb(out, s, "float64", FormatFloatV(v)); return;
  }
  if (s.plus && !body.empty() && body[0] != '-' && body[0] != '+') body = "+" + body;
  Pad(out, body, s);
}

void FormatString(std::string& out, std::string_view v, const FmtSpec& s) {
  switch (s.verb) {
    case 'v':
    case 's':
    case 'w': {
      std::string_view body = v;
      std::string cut;
      if (s.precision >= 0) {
        // precision counts characters, not bytes
        std::size_t i = 0;
        int n = 0;
        while (i < v.size() && n < s.precision) {
          ++i;
          while (i < v.size() && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) ++i;
          ++n;
        }
        body = v.substr(0, i);
      }
      Pad(out, body, s);
      return;
    }
    case 'q':
      Pad(out, Quote(v), s);
      return;
    case 'x':
    case 'X': {
      const std::string body = crypto::HexEncode(v, s.verb == 'x' ? crypto::kHexLower : crypto::kHexUpper);
      Pad(out, body, s);
      return;
    }
    default:
      BadVerb(out, s, "string", v);
  }
}

void FormatBool(std::string& out, bool v, const FmtSpec& s) {
  if (s.verb == 'v' || s.verb == 't') {
    Pad(out, v ? "true" : "false", s);
    return;
  }
  BadVerb(out, s, "bool", v ? "true" : "false");
}

std::string FormatArgs(std::string_view f, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      auto next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec s;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') s.minus = true;
      else if (fl == '+') s.plus = true;
      else if (fl == '#') s.sharp = true;
      else if (fl == ' ') s.space = true;
      else if (fl == '0') s.zero = true;
      else break;
    }
    auto read_num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        dst = -1;
        return;
      }
      int n = -1;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        n = (n < 0 ? 0 : n * 10) + (f[i] - '0');
        ++i;
      }
      dst = n;
    };
    read_num(s.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      read_num(s.precision);
      if (s.precision < 0) s.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (s.verb == 'T') {
      Pad(out, a.Type(), s);
      continue;
    }
    if (s.verb == 'w') {
      if (const Error* e = a.AsError()) {
        if (wrapped != nullptr && *e) wrapped->push_back(*e);
        s.verb = 'v';
      } else {
        if (wrapped == nullptr) {
          out += "%!w(";
          out += a.Type();
          out += '=';
          FmtSpec v;
          a.Write(out, v);
          out += ')';
          continue;
        }
        s.verb = 'v';
      }
    }
    a.Write(out, s);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].Type();
      out += '=';
      FmtSpec v;
      args[k].Write(out, v);
    }
    out += ')';
  }
  return out;
}

}  // namespace internal
}  // namespace global
