#pragma once
// What each agent session last saw of each file, so that a session only
// ever overwrites or edits a file whose current content it has read or
// written itself. Held in memory only.

#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agentcore/agentcore.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents::tools {

/// Bytes of a file that its hash covers.
inline constexpr std::size_t kHashCap = 5 * 1024 * 1024;

struct ReadState {
  std::int64_t Size = 0;
  std::int64_t ModNano = 0;
  /// Hex SHA-256 of the first kHashCap bytes; empty when reading failed.
  std::string Hash;
};

/// Thread-safe; the lock covers only the map, never file work.
class ReadStateTracker {
 public:
  /// Remembers the file's current state for the session; fails when the
  /// file cannot be stat'ed.
  global::Error Record(const std::string& session, std::string_view root_path, std::string_view rel,
                       const agentcore::DirHandle& root);
  /// No error when the session may overwrite the file, else the refusal
  /// naming `rel`.
  global::Error Check(const std::string& session, std::string_view root_path, std::string_view rel,
                      const agentcore::DirHandle& root);
  /// Forgets every entry of the session.
  void ReleaseSession(const std::string& session);
  void RecordRemote(const std::string& session, const std::string& key, std::int64_t size, std::int64_t mod_nano,
                    std::string hash);
  /// The remote form of Check given the file's whole current content;
  /// refusals name `rel`.
  global::Error CheckRemote(const std::string& session, const std::string& key, std::string_view rel,
                            std::int64_t size, std::int64_t mod_nano, std::string_view content);
  void ReleaseRemote(const std::string& session, const std::string& key);
  /// The session's entry under `key`, and whether there is one (tests).
  std::pair<ReadState, bool> Lookup(const std::string& session, const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, ReadState>> per_id_;
};

/// "cancelled: <reason>" once `signal` has ended, else nothing.
global::Error CheckSignal(const context::Context& signal);
/// The first `n` lines of `b` without the n-th newline, and whether more
/// than that newline was left behind.
std::pair<std::string_view, bool> LimitLines(std::string_view b, std::int64_t n);
/// Number of lines: newlines, plus one for a last line without one.
std::int64_t LineCount(std::string_view b);
/// Hex SHA-256 of the first kHashCap bytes read from `fd`.
global::Result<std::string> HashContent(int fd);

}  // namespace agents::tools
