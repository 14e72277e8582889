#include "global/json.hpp"

#include <cmath>

#include "global/format.hpp"
#include "global/internal/utf8.hpp"

namespace json {

namespace internal = global::internal;

namespace {

constexpr char kHex[] = "0123456789abcdef";


}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      ++i;
      continue;
    }
    char32_t r;
    int n = internal::DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  out += global::FormatFloatJSON(v);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        AppendValue(out, it.value());
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
      out += "null";
      return;
  }
}

std::string Dump(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

global::Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return global::Error::New("unexpected end of JSON input");
    }
    if (e.byte >= text.size() + 1 || e.byte == 0) {
      return global::Error::New("unexpected end of JSON input");
    }
    return global::Errorf("invalid JSON at offset %d", e.byte - 1);
  } catch (const std::exception&) {
    return global::Error::New("invalid JSON");
  }
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    int n = internal::DecodeRune(s, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace json
