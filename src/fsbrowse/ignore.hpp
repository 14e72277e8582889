#pragma once
// The pieces of the file picker that a walker outside the server needs: a
// directory root through which paths are opened beneath it, .gitignore
// rules and the stack of them during one depth-first walk. Free of the
// server's routes, so small programs of their own can link it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/confined.hpp"
#include "fsbrowse/glob.hpp"
#include "global/error.hpp"

namespace fsbrowse {

/// Longest .gitignore line read; reading stops at a longer one.
inline constexpr std::size_t kMaxIgnoreLine = 64 * 1024;
/// Largest .gitignore read (bytes); the rest is ignored.
inline constexpr std::size_t kMaxIgnoreFile = 1 << 20;

/// An open directory through which paths are resolved beneath it.
class Root {
 public:
  /// Opens `path` (trusted: the caller's own setting or directory).
  static global::Result<std::shared_ptr<Root>> Open(const std::string& path);
  /// A root over a directory opened already (a duplicate of `dir_fd`, so
  /// the caller keeps its own descriptor). Fails when it cannot be
  /// duplicated.
  static global::Result<std::shared_ptr<Root>> Adopt(std::string path, int dir_fd);
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.Get(); }
  /// Opens `rel` beneath the root ("." the root itself).
  global::Result<files::UniqueFd> OpenAt(std::string_view rel, int flags) const;

 private:
  Root(std::string path, files::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  files::UniqueFd fd_;
};

/// One .gitignore line, parsed.
struct IgnoreRule {
  Glob pattern;
  bool negate = false;
  bool dir_only = false;
  bool anchored = false;
  bool globstar = false;  // the pattern holds "**"
  std::string text;       // the pattern as written, for messages
};
/// The rules of one .gitignore text, in file order.
std::vector<IgnoreRule> ParseIgnore(std::string_view text);

struct IgnoreLevel {
  std::string dir;  // relative to the walk's root; empty for the root level
  std::vector<IgnoreRule> rules;
};

/// Whether `rel` (root-relative, name `name`) is ignored by `levels`: the
/// last matching rule of the deepest level with a match decides.
bool IgnoredBy(const std::vector<IgnoreLevel>& levels, std::string_view rel, std::string_view name, bool is_dir);

/// The ignore rules in force during one depth-first walk.
///
///   IgnoreStack st(root);
///   for each entry (path p, except the walk's root): st.Ascend(p);
///     directory: if st.Ignored(p, name, true) skip it, else st.Descend(p) and enter
///     file: if st.Ignored(p, name, false) skip it
class IgnoreStack {
 public:
  /// Reads the root's own .gitignore.
  explicit IgnoreStack(std::shared_ptr<const Root> root);
  void Descend(std::string_view rel_dir);
  void Ascend(std::string_view rel);
  bool Ignored(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  std::shared_ptr<const Root> root_;
  std::vector<IgnoreLevel> levels_;
  std::vector<int> depths_;
};

/// Rules of `rel_dir`/.gitignore read through `root` (none when missing).
std::vector<IgnoreRule> ReadIgnoreFile(const Root& root, std::string_view rel_dir);
/// Rules of the .gitignore in the open directory `dir_fd`, opened beneath it.
std::vector<IgnoreRule> ReadIgnoreFileAt(int dir_fd);

}  // namespace fsbrowse
