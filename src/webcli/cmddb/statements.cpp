#include "webcli/cmddb/statements.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace webcli::cmddb {
namespace {

constexpr std::string_view kTrimmed = " ;\t\n\r\f\v";

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }
bool IsIdentStart(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' || (ch & 0x80) != 0; }
bool IsIdentChar(char ch) {
  return IsIdentStart(ch) || std::isdigit(static_cast<unsigned char>(ch)) || ch == '$';
}

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kTrimmed);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kTrimmed);
  return s.substr(b, e - b + 1);
}

// Reads one statement at a time. Positions are byte offsets into the text.
class Lexer {
 public:
  Lexer(std::string_view text, db::Dialect dialect) : text_(text), pg_(dialect == db::Dialect::kPostgres) {}

  // The end of the token that starts at `i` when it is a comment; nullopt
  // when no comment starts there. `open` is set for an unclosed block
  // comment.
  std::optional<std::size_t> Comment(std::size_t i, bool& open) const {
    open = false;
    if (At(i) == '-' && At(i + 1) == '-') {
      auto nl = text_.find('\n', i + 2);
      return nl == std::string_view::npos ? text_.size() : nl + 1;
    }
    if (At(i) == '/' && At(i + 1) == '*') {
      int depth = 1;
      std::size_t j = i + 2;
      while (j < text_.size()) {
        if (At(j) == '*' && At(j + 1) == '/') {
          j += 2;
          if (--depth == 0) return j;
        } else if (pg_ && At(j) == '/' && At(j + 1) == '*') {  // PostgreSQL nests them
          j += 2;
          ++depth;
        } else {
          ++j;
        }
      }
      open = true;
      return text_.size();
    }
    return std::nullopt;
  }

  // The end of a quoted token (string literal, quoted name, dollar body)
  // starting at `i`; nullopt when none starts there. `open`: not closed.
  std::optional<std::size_t> Quoted(std::size_t i, bool& open) const {
    open = false;
    const char ch = At(i);
    if (ch == '\'') return Closing(i + 1, '\'', BackslashEscapes(i), open);
    if (ch == '"') return Closing(i + 1, '"', false, open);
    if (!pg_ && ch == '`') return Closing(i + 1, '`', false, open);
    if (!pg_ && ch == '[') {
      auto close = text_.find(']', i + 1);
      if (close == std::string_view::npos) {
        open = true;
        return text_.size();
      }
      return close + 1;
    }
    if (pg_ && ch == '$') return DollarBody(i, open);
    return std::nullopt;
  }

  char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  std::size_t Size() const { return text_.size(); }

 private:
  // PostgreSQL's E'...' strings take backslash escapes; standard strings
  // (and every SQLite string) do not.
  bool BackslashEscapes(std::size_t quote) const {
    if (!pg_ || quote == 0) return false;
    const char prefix = At(quote - 1);
    if (prefix != 'E' && prefix != 'e') return false;
    return quote == 1 || !IsIdentChar(At(quote - 2));
  }

  std::optional<std::size_t> Closing(std::size_t j, char quote, bool backslash, bool& open) const {
    while (j < text_.size()) {
      const char ch = text_[j];
      if (backslash && ch == '\\') {
        j += 2;
      } else if (ch == quote) {
        if (At(j + 1) == quote) {
          j += 2;  // a doubled quote stands for itself
        } else {
          return j + 1;
        }
      } else {
        ++j;
      }
    }
    open = true;
    return text_.size();
  }

  // $$...$$ or $tag$...$tag$; "$1" (a parameter) and a "$" inside a name
  // ("a$b") start no body.
  std::optional<std::size_t> DollarBody(std::size_t i, bool& open) const {
    if (i > 0 && IsIdentChar(At(i - 1))) return std::nullopt;
    std::size_t j = i + 1;
    if (At(j) != '$') {
      if (!IsIdentStart(At(j))) return std::nullopt;
      while (j < text_.size() && At(j) != '$') {
        if (!IsIdentChar(At(j))) return std::nullopt;
        ++j;
      }
      if (j >= text_.size()) return std::nullopt;
    }
    const std::string_view delimiter = text_.substr(i, j + 1 - i);
    auto close = text_.find(delimiter, j + 1);
    if (close == std::string_view::npos) {
      open = true;
      return text_.size();
    }
    return close + delimiter.size();
  }

  std::string_view text_;
  bool pg_;
};

// The first keyword of a statement in upper case, past blanks, comments
// and opening parentheses.
std::string FirstKeyword(std::string_view sql, db::Dialect dialect) {
  Lexer lx(sql, dialect);
  std::size_t i = 0;
  while (i < lx.Size()) {
    bool open = false;
    if (IsSpace(lx.At(i)) || lx.At(i) == '(') {
      ++i;
    } else if (auto end = lx.Comment(i, open)) {
      i = *end;
    } else {
      break;
    }
  }
  std::string word;
  while (i < lx.Size() && std::isalpha(static_cast<unsigned char>(lx.At(i)))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(lx.At(i))));
    ++i;
  }
  return word;
}

constexpr std::array<std::string_view, 8> kReading = {"SELECT", "WITH",     "VALUES", "TABLE",
                                                      "SHOW",   "DESCRIBE", "DESC",   "EXPLAIN"};
constexpr std::array<std::string_view, 8> kTransaction = {"BEGIN", "START",     "COMMIT",  "END",
                                                          "ROLLBACK", "SAVEPOINT", "RELEASE", "ABORT"};
constexpr std::array<std::string_view, 37> kWriting = {
    "INSERT",  "UPDATE",  "DELETE",    "REPLACE",  "MERGE",   "UPSERT",  "CREATE",    "DROP",
    "ALTER",   "TRUNCATE", "RENAME",   "GRANT",    "REVOKE",  "SET",     "RESET",     "USE",
    "LOCK",    "UNLOCK",  "ANALYZE",   "ANALYSE",  "OPTIMIZE", "CALL",   "DO",        "LOAD",
    "REINDEX", "VACUUM",  "ATTACH",    "DETACH",   "COMMENT", "CLUSTER", "REFRESH",   "DISCARD",
    "LISTEN",  "NOTIFY",  "UNLISTEN",  "CHECKPOINT", "SECURITY"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto w : list) {
    if (w == word) return true;
  }
  return false;
}

Statement Classify(std::string_view sql, db::Dialect dialect) {
  Statement st{.SQL = std::string(sql)};
  const std::string word = FirstKeyword(sql, dialect);
  if (OneOf(kReading, word)) {
    st.Kind = StatementKind::kRead;
  } else if (OneOf(kTransaction, word)) {
    st.Kind = StatementKind::kTransactionControl;
  } else if (word == "COPY") {
    st.Kind = StatementKind::kCopy;
  } else if (OneOf(kWriting, word)) {
    st.Kind = StatementKind::kWrite;
  } else {
    return st;
  }
  st.Known = true;
  st.IsRead = st.Kind == StatementKind::kRead;
  return st;
}

}  // namespace

std::vector<Statement> StatementTexts(std::string_view text, db::Dialect dialect) {
  std::vector<Statement> out;
  Lexer lx(text, dialect);
  std::size_t start = 0;
  bool has_token = false;  // the current statement holds more than comments
  auto finish = [&](std::size_t end) {
    if (has_token) {
      auto sql = Trim(text.substr(start, end - start));
      if (!sql.empty()) out.push_back(Classify(sql, dialect));
    }
    start = end + 1;
    has_token = false;
  };
  std::size_t i = 0;
  while (i < lx.Size()) {
    bool open = false;
    const char ch = lx.At(i);
    if (ch == ';') {
      finish(i);
      ++i;
    } else if (auto end = lx.Comment(i, open)) {
      if (open) break;
      i = *end;
    } else if (auto end = lx.Quoted(i, open)) {
      if (open) break;
      has_token = true;
      i = *end;
    } else {
      if (!IsSpace(ch)) has_token = true;
      ++i;
    }
  }
  if (i < lx.Size()) {
    // Left open: the rest goes to the database as it stands.
    auto rest = Trim(text.substr(start));
    if (!rest.empty()) out.push_back(Statement{.SQL = std::string(rest)});
    return out;
  }
  if (start < text.size()) finish(text.size());
  return out;
}

}  // namespace webcli::cmddb
