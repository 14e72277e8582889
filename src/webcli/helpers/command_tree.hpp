#pragma once
// One command tree of the web terminal, built afresh for every line:
//
//   helpers::CommandTree tree("db", "Database management.", "v1.0.0");
//   tree.Command("sql", "Open SQL query dialog.", [&] {
//     tree.Out() << dialog.String();
//     return global::Error{};
//   });
//   std::string output = tree.Run(line);
//
// `Run` splits the line (SplitArgs), drops the first word (the tree's own
// name) and parses the rest with CLI11; the action of the command given
// runs and prints into the tree's buffer. The output is what was printed,
// or, when splitting, parsing or the action fails, that failure's text
// alone. Help, version and the parser's errors are CLI11's own; a line
// naming no command prints the tree's help. Nothing is shared between
// trees, so requests run independently.

#include <CLI/CLI.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace webcli::helpers {

class CommandTree {
 public:
  using Action = std::function<global::Error()>;

  CommandTree(std::string name, std::string usage, std::string version);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  /// Adds a command; `action` runs when the line names it. Flags are added
  /// to the returned command. The reference stays valid for the tree.
  CLI::App& Command(std::string name, std::string description, Action action);

  /// Where actions print.
  std::ostringstream& Out() { return out_; }

  /// Runs the tree on `line` once; see above.
  std::string Run(std::string_view line);

 private:
  CLI::App app_;
  std::ostringstream out_;
  global::Error failure_;
};

}  // namespace webcli::helpers
