#pragma once
// Cutting the text of the SQL console into statements.
//
// The text is read token by token in the lexical rules of the main
// database's dialect, so a semicolon ends a statement only outside string
// literals, quoted names and comments:
//
// - both: '...' with '' inside, "..." with "" inside, -- line comments,
//   /* block comments */;
// - SQLite: also `...` and [...] names;
// - PostgreSQL: E'...' strings with backslash escapes, nested block
//   comments and dollar-quoted bodies ($$...$$, $tag$...$tag$).
//
// Each statement's text runs from the end of the previous one to its
// semicolon, trimmed of blanks, semicolons, tabs, line breaks, form feeds
// and vertical tabs; texts that are empty or hold only comments are
// skipped. Where the text cannot be read to its end (a literal, name,
// comment or dollar body left open), the whole rest becomes one last
// statement of unknown kind, for the database to judge.

#include <string>
#include <string_view>
#include <vector>

#include "db/dialect.hpp"

namespace webcli::cmddb {

/// What a statement is, judged by its first keyword.
enum class StatementKind {
  kRead,                // SELECT, WITH, VALUES, TABLE, SHOW, DESCRIBE, DESC, EXPLAIN
  kWrite,               // INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, ...
  kTransactionControl,  // BEGIN, START, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE, ABORT
  kCopy,                // COPY (PostgreSQL's data streams)
  kUnknown,             // anything else (PRAGMA, ...), or the unread rest of the text
};

struct Statement {
  std::string SQL;
  /// The statement was read to its end and its first keyword is known.
  bool Known = false;
  /// A reading statement (kind kRead).
  bool IsRead = false;
  StatementKind Kind = StatementKind::kUnknown;
};

/// The statements of `text` in order. Pure function, thread-safe.
std::vector<Statement> StatementTexts(std::string_view text, db::Dialect dialect);

}  // namespace webcli::cmddb
