#pragma once
// The directories one agent session may touch through the helper: a base
// against which relative paths are read and roots that every path must lie
// in, after cleaning and again after resolving its links. /proc, /sys, /dev
// and the helper's own install directory are refused even inside a root.
//
// The checks are lexical; the file work itself then opens the checked path
// beneath the root that holds it (files::OpenBeneath), so a link swapped in
// after the check cannot lead outside.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/confined.hpp"
#include "global/error.hpp"

namespace agents::remote::helper {

/// "path outside the session's registered roots"
extern const global::Error kErrOutsideRoots;
/// "path is on a scope-denied tree"
extern const global::Error kErrDenied;
/// "not a regular file"
extern const global::Error kErrNotRegular;

/// `p` made absolute against `base` (when relative) and cleaned: "." and
/// ".." elements and repeated slashes removed, ".." at the top dropped.
std::string CleanAbs(std::string_view base, std::string_view p);
/// Whether `path` equals `root` or lies below it, both cleaned and absolute.
bool Inside(std::string_view root, std::string_view path);
/// An errno as the short lower-case text that crosses the wire ("no such
/// file or directory").
std::string SysText(int code);

class Scope {
 public:
  /// A path that passed the checks.
  struct Checked {
    std::string clean;     // cleaned into the base, links kept
    std::string resolved;  // every link resolved
  };
  /// Where a new file may be created: `parent` is the resolved directory
  /// that will hold it (it may not exist yet), `name` its last element.
  struct Create {
    std::string clean;
    std::string parent;
    std::string name;
  };

  /// `home` is the helper's home directory ("" when unknown); its
  /// ".brimel-agent" joins the denied trees. Fails with "scope: no base and
  /// no roots", "scope root R: reason" or "scope base B: reason".
  static global::Result<std::shared_ptr<const Scope>> New(std::string_view base, const std::vector<std::string>& roots,
                                                         std::string_view home);

  const std::string& Base() const { return base_; }
  const std::vector<std::string>& Roots() const { return roots_; }

  global::Result<Checked> Check(std::string_view path) const;
  global::Result<Checked> CheckDir(std::string_view path) const;
  global::Result<Checked> CheckRegular(std::string_view path) const;
  global::Result<Create> CheckCreate(std::string_view path) const;

  /// Opens the resolved path `resolved` beneath the root that holds it.
  global::Result<files::UniqueFd> Open(std::string_view resolved, int flags, mode_t mode = 0) const;
  /// The descriptor of the root that holds `resolved` and the path below it
  /// ("" for the root itself); -1 when no root holds it.
  int RootFor(std::string_view resolved, std::string& rel) const;

 private:
  Scope() = default;
  global::Error CheckLexical(const std::string& p) const;
  global::Result<std::string> CleanInBase(std::string_view p) const;

  std::string base_;
  std::vector<std::string> roots_;
  std::vector<std::shared_ptr<files::UniqueFd>> root_fds_;  // parallel to roots_
  std::vector<std::string> deny_;
};

}  // namespace agents::remote::helper
