#pragma once
// Splitting a typed command line into arguments, shell-like but without a
// shell: nothing is ever expanded or run.
//
//   SplitArgs(R"(db sql-exec "SELECT \"a\"" 'x y')")
//     -> {"db", "sql-exec", "SELECT \"a\"", "x y"}
//
// - White space (blank, tab, CR, LF) separates arguments; pieces written
//   next to each other (plain, '...' or "...") join into one argument, and
//   an empty quoted piece makes an (empty) argument.
// - Outside quotes a backslash makes the next character literal.
// - Inside either kind of quotes a backslash followed by \ $ a b f n r t v
//   (and " inside double quotes) gives that character or control
//   character; before anything else the backslash stays and the character
//   is read as usual.
// - "$" is an ordinary character: no variable is expanded.
// - An unquoted "|" ends the first command; what follows is dropped.
// - A backquote anywhere in the line is refused, quoted or escaped too.

#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace webcli::helpers {

/// The failure of a line that cannot be split: "invalid syntax" (a missing
/// closing quote, a backslash ending the line).
extern const global::Error kInvalidSyntax;
/// The failure of a line holding a backquote: "invalid command line: back
/// quote doesn't allowed".
extern const global::Error kBackQuote;

/// The arguments of the first command of `line`. Pure function, thread-safe.
global::Result<std::vector<std::string>> SplitArgs(std::string_view line);

}  // namespace webcli::helpers
