#include "webcli/helpers/shellwords.hpp"

namespace webcli::helpers {

const global::Error kInvalidSyntax = global::Error::New("invalid syntax");
const global::Error kBackQuote = global::Error::New("invalid command line: back quote doesn't allowed");

namespace {

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// The character a backslash escape inside quotes stands for; 0 when the
// pair is no escape (the backslash then stays).
char QuotedEscape(char next, bool in_double) {
  switch (next) {
    case '\\': return '\\';
    case '$': return '$';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '"': return in_double ? '"' : 0;
    default: return 0;
  }
}

}  // namespace

global::Result<std::vector<std::string>> SplitArgs(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  bool have = false;  // cur is an argument, even when empty ("")
  char quote = 0;     // the open quote character, 0 outside quotes
  // Refused wherever it stands, escaped or quoted, even after a "|".
  if (line.find('`') != std::string_view::npos) return kBackQuote;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quote == 0) {
      if (ch == '\\') {
        if (i + 1 == line.size()) return kInvalidSyntax;
        cur += line[++i];
        have = true;
      } else if (IsBlank(ch)) {
        if (have) args.push_back(std::move(cur));
        cur.clear();
        have = false;
      } else if (ch == '|') {
        break;
      } else if (ch == '\'' || ch == '"') {
        quote = ch;
        have = true;
      } else {
        cur += ch;
        have = true;
      }
      continue;
    }
    if (ch == '\\' && i + 1 < line.size()) {
      if (char esc = QuotedEscape(line[i + 1], quote == '"'); esc != 0) {
        cur += esc;
        ++i;
        continue;
      }
      cur += ch;
      continue;
    }
    if (ch == quote) {
      quote = 0;
      continue;
    }
    cur += ch;
  }
  if (quote != 0) return kInvalidSyntax;
  if (have) args.push_back(std::move(cur));
  return args;
}

}  // namespace webcli::helpers
