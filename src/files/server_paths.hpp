#pragma once
// The server's own files: the credential directory, the databases with
// their companions (-wal, -shm, -journal, .lock), the TLS key, the data
// directory and the account's ~/.ssh. No feature that lets a user name,
// list, read, write, mount or run something on a path (browse scopes,
// context files, uploads, shell sandboxes, agent file tools, the file
// picker) may reach them, whatever its mode; every such feature asks here.
//
//   files::AddServerDatabase("/srv/terminal.db");      // start-up
//   if (files::IsServerPath(p)) refuse();              // a named path
//   if (files::IsServerFile(fd)) refuse();             // what was opened
//
// Start-up fills the list before anything serves; the data directory set
// with SetAppDataBaseDir is always part of it. Safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace files {

/// Adds a file or directory (made absolute and cleaned; its resolved form
/// too when it differs).
void AddServerPath(std::string_view path);
/// Adds a database file with its -wal, -shm and -journal files and its
/// instance lock (".lock").
void AddServerDatabase(std::string_view path);
/// Hands a directory below an entry out to users (the folders an app
/// keeps its users' work in): paths under it are not the server's. The
/// directory itself stays the server's (it holds every user's folder)
/// unless `whole` hands it out too (one folder that users share).
void AddUserArea(std::string_view dir, bool whole = false);
/// Forgets what was added (start-up of a new server in the same process).
void ClearServerPaths();

/// Every entry: what was added, the data directory and ~/.ssh of the
/// account the server runs as; absolute and cleaned, without duplicates.
std::vector<std::string> ServerPaths();

/// Whether `path`, made absolute and cleaned, equals or lies under an
/// entry and not under a user area; its resolved form (links followed
/// where it exists) is checked too, so a link to an entry counts as the
/// entry.
bool IsServerPath(std::string_view path);
/// Whether the directory `dir` (both forms, as for IsServerPath) is an
/// entry, lies under one or holds one somewhere below it: a directory
/// that may not be handed out whole. A whole user area (and what lies in
/// it) holds one only when an entry lies inside it.
bool HoldsServerPath(std::string_view dir);
/// The list at one moment, for judging many paths of one walk or listing:
/// lexical checks only, against both forms of every entry, for paths that
/// are already absolute, clean and free of links (a walk's own paths).
class ServerPathSet {
 public:
  ServerPathSet();
  /// As IsServerPath for such a path.
  bool Covers(std::string_view path) const;
  /// Whether nothing is listed (no check needed).
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::string> entries_;
  std::vector<std::pair<std::string, bool>> areas_;  // path, handed out whole
};

/// Whether the open descriptor is an entry or lies under one: its path as
/// the kernel names it, and for a file its identity (device and inode, so
/// that a hard link elsewhere counts too).
bool IsServerFile(int fd);

}  // namespace files
