#pragma once
// Pieces the local file tools share with their remote counterparts: the
// read tool's arguments and window, the edit tool's arguments.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "apps/agents/tools/scope.hpp"

namespace agents::tools::internal {

/// Reads one path of a read call: (text, succeeded).
using ReadOneFn =
    std::function<std::pair<std::string, bool>(const std::string& path, std::int64_t offset, std::int64_t limit,
                                               bool numbered)>;
/// The read tool's answer: its arguments decoded and checked, one path or a
/// batch of them, each through `one`.
ToolResult ExecuteRead(const ToolRequest& req, const ReadOneFn& one);

/// The answer for a window of a file starting at line `start`: `window` is
/// the content from that line on, at least kReadWindow + 1 bytes of it
/// where the file has them. Cuts it at kReadWindow bytes (after its last
/// whole line) and at `limit` lines, numbers it when asked and adds the
/// note that points at the next window.
std::string RenderReadWindow(std::string window, std::int64_t start, std::int64_t limit, bool numbered);

/// One replacement of an edit call.
struct EditHunk {
  std::string old_text, new_text;
  bool replace_all = false;
};
/// Decodes an edit call's path and hunks and checks them; on failure `fail`
/// is the answer and the result false.
bool DecodeEdit(const ToolRequest& req, std::string& path, std::vector<EditHunk>& hunks, ToolResult& fail);
/// Applies the hunks in order: the new buffer, the replacements made and
/// the notes; the first failing hunk's "edit <path>: hunk N: ..." answer.
struct EditOutcome {
  std::string buffer;
  std::int64_t total = 0;
  std::vector<std::string> notes;
};
global::Result<EditOutcome> ApplyHunks(std::string buf, const std::vector<EditHunk>& hunks, const std::string& path);
/// "edited <path> (N replacement(s)...)" with the notes.
std::string EditAnswer(const std::string& path, const EditOutcome& out, std::size_t hunks);

/// The glob tool's arguments.
struct GlobArgs {
  std::string pattern, path;
  bool include_ignored = false;
  std::int64_t skip = 0;
};
bool DecodeGlob(const ToolRequest& req, GlobArgs& a, ToolResult& fail);
/// The page of a glob's matches after `skip` (at least one shown) with its
/// note.
std::string GlobPage(const std::vector<std::string>& matches, std::int64_t skip);

/// The grep tool's arguments, the mode defaulted to "content" and checked
/// with the skip.
struct GrepArgs {
  std::string pattern, path, mode;
  bool ignore_case = false, include_ignored = false;
  std::int64_t skip = 0;
};
bool DecodeGrep(const ToolRequest& req, GrepArgs& a, ToolResult& fail);
/// The expression options of a grep: quiet, case as asked, "." not
/// matching a newline.
RE2::Options GrepOptions(bool ignore_case);

}  // namespace agents::tools::internal
