#pragma once
// Renders every template file of a directory tree in place with one data
// value and a function map, in the server's {{ }} template language
// (templater/strtemplate.hpp). The plugin manager turns a downloaded project
// template into a new plugin's project with it.
//
//   auto t = templater::New(dir, data, {templater::WithFuncMap(funcs),
//                                       templater::WithExcludedDirs({"node_modules"})});
//   if (auto err = t.Process()) ...;   // the caller removes `dir` on failure
//
// The tree comes from outside: every file is opened beneath the root, and
// symbolic links are neither followed nor rendered.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/error.hpp"
#include "templater/strtemplate.hpp"

namespace templater {

class Templater;
/// Changes one setting of a templater being made.
using Option = std::function<void(Templater&)>;

/// Replaces the function map.
Option WithFuncMap(TemplateFuncMap funcs);
/// Renders only files whose path ends with one of `endings` (plain,
/// case-sensitive: ".tmpl" and "tmpl" both take "a.tmpl"). Empty: every file.
Option WithExtensionFilter(std::vector<std::string> endings);
/// Skips these directories (relative to the root, cleaned) with everything
/// below them. The root itself is never skipped.
Option WithExcludedDirs(std::vector<std::string> dirs);

/// Made, run once and dropped; not thread-safe.
class Templater {
 public:
  /// Walks the tree (directories in lexical order), parses every taken file
  /// into one template set named "templates" (each under its base name, so
  /// a file can invoke another with {{template "header.tmpl" .}}; of two
  /// files sharing a base name, an invocation reaches the one rendered
  /// last), then renders each file from its own text and writes the result
  /// over it with its permission bits. Errors: "error collecting template
  /// files: %w", "failed to parse template files: %w" (nothing written),
  /// "failed to process template %s: %w", "failed to write processed
  /// template %s: %w". Stops at the first failure: files before it stay
  /// rendered, the rest unchanged.
  global::Error Process();

 private:
  friend Templater New(std::string dir, nlohmann::json data, const std::vector<Option>& options);
  friend Option WithFuncMap(TemplateFuncMap funcs);
  friend Option WithExtensionFilter(std::vector<std::string> endings);
  friend Option WithExcludedDirs(std::vector<std::string> dirs);
  Templater() = default;

  std::string dir_;
  nlohmann::json context_;
  TemplateFuncMap func_map_;
  std::vector<std::string> file_extensions_;
  std::vector<std::string> excluded_dirs_;
};

/// A templater over `dir` with `data`, an empty function map and no
/// filters, then `options` applied in order.
Templater New(std::string dir, nlohmann::json data, const std::vector<Option>& options = {});

}  // namespace templater
