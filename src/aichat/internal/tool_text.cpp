#include "aichat/internal/tool_text.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "global/json.hpp"

namespace aichat::internal {
namespace {

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Trimmed, with every inner run of white space made one space.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char ch : text) {
    if (IsSpace(ch)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(ch);
  }
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string AsciiLower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string AsciiUpper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The string under `key`, empty when missing or not a string.
std::string StringAt(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The input as a JSON object, or null when it is none.
json::Value ParseObject(std::string_view input) {
  auto parsed = json::Parse(input);
  if (!parsed.ok() || !parsed->is_object()) return json::Value();
  return std::move(parsed).value();
}

// Cut to at most `n` bytes on a character boundary, with the mark.
std::string Cut(std::string text, std::size_t n) {
  if (text.size() <= n) return text;
  std::string out(json::CutUTF8(text, n));
  out.append(kCutMark);
  return out;
}

// "example.com" of "https://example.com/path".
std::string HostPart(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

std::string TruncateLine(std::string_view text, std::size_t n) { return Cut(CollapseSpace(text), n); }

std::string TruncateJSON(std::string_view raw) { return Cut(std::string(raw), 300); }

std::string TruncateStr(std::string_view text, std::size_t n) { return Cut(std::string(text), n); }

std::string SummarizeQueryTitle(std::string_view query) {
  const std::string q = AsciiLower(CollapseSpace(query));
  if (q.empty()) return {};
  auto has = [&](std::string_view part) { return q.find(part) != std::string::npos; };
  std::string_view kind = "query";
  if (has(" group by ") && has(" join ")) {
    kind = "join and group";
  } else if (has(" group by ")) {
    kind = "group";
  } else if (has(" join ")) {
    kind = "join";
  } else if (has(" count(") || has(" sum(") || has(" avg(") || has(" min(") || has(" max(")) {
    kind = "aggregate";
  } else if (has(" where ")) {
    kind = "filter";
  }
  return TruncateLine(std::string(kind) + " data", 96);
}

std::string SummarizeScriptTitle(std::string_view script) {
  while (true) {
    const std::size_t nl = script.find('\n');
    std::string line = Trim(script.substr(0, nl));
    if (!line.empty()) {
      if (line.starts_with("//")) line = Trim(std::string_view(line).substr(2));
      return TruncateLine(line, 96);
    }
    if (nl == std::string_view::npos) return {};
    script.remove_prefix(nl + 1);
  }
}

std::string ExtractToolCallTitle(std::string_view tool, std::string_view input) {
  const json::Value obj = ParseObject(input);
  if (!obj.is_object()) return {};
  if (std::string title = StringAt(obj, "title"); !title.empty()) return TruncateLine(title, 96);
  if (tool == "query_taxes_db") return SummarizeQueryTitle(StringAt(obj, "query"));
  if (tool == "run_script" || tool == "run_tax_script") return SummarizeScriptTitle(StringAt(obj, "script"));
  if (tool == "write_excel") {
    std::string filename = StringAt(obj, "filename");
    return filename.empty() ? std::string() : TruncateLine("Create " + filename, 96);
  }
  if (tool == "http_request") {
    std::string method = AsciiUpper(StringAt(obj, "method"));
    std::string host = HostPart(StringAt(obj, "url"));
    if (method.empty() || host.empty()) return {};
    return TruncateLine(method + " " + host, 96);
  }
  return {};
}

std::string ExtractToolCallDetail(std::string_view tool, std::string_view input) {
  const json::Value obj = ParseObject(input);
  if (!obj.is_object()) return {};
  if (std::string script = StringAt(obj, "script"); !script.empty()) return script;
  if (std::string query = StringAt(obj, "query"); !query.empty()) return query;
  if (tool != "http_request") return {};
  std::string detail = AsciiUpper(StringAt(obj, "method")) + " " + StringAt(obj, "url");
  auto body = obj.find("body");
  if (body == obj.end() || body->is_null()) return detail;
  if (body->is_string()) {
    const auto& text = body->get_ref<const std::string&>();
    if (!text.empty()) detail += "\n\n" + text;
    return detail;
  }
  try {
    detail += "\n\n" + body->dump(2, ' ', false, json::Value::error_handler_t::replace);
  } catch (const std::exception&) {
    // a body that cannot be written adds nothing
  }
  return detail;
}

}  // namespace aichat::internal
