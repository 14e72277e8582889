#pragma once
// Files packed into the program at build time: the web client's tree
// (frontend-dist/) travels inside the binary, so a server needs no files
// beside it.
//
//   auto web = embed::FS::Program().Sub("frontend-dist");
//   if (auto f = web->Open("index.html")) render(f->data);
//
// The bytes live in the program's read-only data for the whole run; views
// handed out stay valid until the process ends.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace embed {

/// One packed file: its path below the source root and its bytes.
struct File {
  std::string_view path;
  std::string_view data;
};

/// Every packed file, sorted by path (made by cmake/Embed.cmake).
std::span<const File> Files();

/// A read-only tree of packed files with a strong validator per file.
/// Copies share the tree; thread-safe.
class FS {
 public:
  /// The whole packed tree.
  static FS Program();
  /// A tree over the given files (tests), paths as given.
  static FS Of(std::span<const File> files);

  /// The tree below `dir` ("frontend-dist"), paths relative to it; an error
  /// when no file lies below it.
  global::Result<FS> Sub(std::string_view dir) const;

  class Entry {
   public:
    explicit Entry(std::string_view bytes);
    std::string_view data;
    /// Quoted, from the content's SHA-256; made on the first call and kept
    /// for every copy of the entry, so that a file's bytes are read (and
    /// paged in) only once it is asked for, not all of them at start.
    const std::string& ETag() const;

   private:
    struct Validator;
    std::shared_ptr<Validator> validator_;
  };
  /// The file at `path` ("assets/app.js", no leading '/'), or nothing.
  const Entry* Open(std::string_view path) const;
  std::size_t Size() const;

 private:
  using Map = std::map<std::string, Entry, std::less<>>;
  explicit FS(std::shared_ptr<const Map> files) : files_(std::move(files)) {}
  std::shared_ptr<const Map> files_;
};

}  // namespace embed
