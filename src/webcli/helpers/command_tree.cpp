#include "webcli/helpers/command_tree.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "webcli/helpers/shellwords.hpp"

namespace webcli::helpers {

CommandTree::CommandTree(std::string name, std::string usage, std::string version)
    : app_(std::move(usage), std::move(name)) {
  app_.set_version_flag("-v,--version", std::move(version));
  // One command per line: once a command is named, the words after it are
  // its own even when they spell another command ("db sql-exec backup").
  app_.require_subcommand(0, 1);
}

CLI::App& CommandTree::Command(std::string name, std::string description, Action action) {
  CLI::App* cmd = app_.add_subcommand(std::move(name), std::move(description));
  cmd->callback([this, action = std::move(action)] {
    if (auto err = action(); err) failure_ = err;
  });
  return *cmd;
}

std::string CommandTree::Run(std::string_view line) {
  auto args = SplitArgs(line);
  if (!args.ok()) return args.error().Text();
  std::vector<std::string> rest(args->begin() + (args->empty() ? 0 : 1), args->end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes its arguments last first
  std::ostringstream discarded;
  try {
    app_.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    app_.exit(e, out_, discarded);
    return out_.str();
  } catch (const CLI::CallForAllHelp& e) {
    app_.exit(e, out_, discarded);
    return out_.str();
  } catch (const CLI::CallForVersion& e) {
    app_.exit(e, out_, discarded);
    return out_.str();
  } catch (const CLI::Error& e) {
    return e.what();
  }
  if (failure_) return failure_.Text();
  if (app_.get_subcommands().empty()) return app_.help();
  return out_.str();
}

}  // namespace webcli::helpers
