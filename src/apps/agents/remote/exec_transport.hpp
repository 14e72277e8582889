#pragma once
// The plain-shell transport: each operation is one POSIX shell command
// line sent as the command of a new SSH session of a connection record,
// and its output and exit code are parsed back. The command lines rely on
// GNU coreutils and find on the remote side (stat -c, base64 -w0, find
// -printf, timeout, sha256sum); ripgrep is used when present.

#include <memory>
#include <string>
#include <string_view>

#include "apps/agents/remote/remote.hpp"

namespace agents::remote {

class Conn;

/// Thread-safe; holds only its connection record.
class ExecTransport final : public Transport {
 public:
  explicit ExecTransport(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  ExecResult Exec(const std::string& session_id, const std::string& workdir, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int timeout_s) override;
  global::Result<std::vector<std::string>> Glob(const std::string& pattern) override;
  global::Result<std::vector<GrepMatch>> Grep(const std::string& pattern, const std::vector<std::string>& paths,
                                              GrepOptions opts) override;
  global::Result<std::vector<FileInfo>> ListDir(const std::string& dir) override;
  global::Result<std::string> ReadFile(const std::string& path) override;
  global::Result<FileStates> Snapshot(const std::vector<std::string>& roots, bool include_ignored) override;
  global::Result<FileInfo> Stat(const std::string& path) override;
  global::Error WriteFile(const std::string& path, const std::string& content, std::uint32_t perm) override;

 private:
  std::shared_ptr<Conn> conn_;
};

/// A value as one shell word: in apostrophes, each apostrophe as '\''.
std::string ShellQuote(std::string_view v);
/// The output without surrounding white space, then only what follows its
/// last line feed.
std::string Tail(std::string_view output);
/// Directory listing records "kind\0size\0name\0..." below `dir`.
std::vector<FileInfo> ParseListRecords(std::string_view out, const std::string& dir);
/// File ("f") and hash ("h") records of the snapshot script.
FileStates ParseSnapshotRecords(std::string_view out);
/// "path:line:text" lines, at most `max` of them.
std::vector<GrepMatch> ParseGrepOutput(std::string_view out, int max);
/// Seconds with a fraction as find prints them: (whole seconds, nanoseconds).
std::pair<std::int64_t, std::int64_t> ParseFindTime(std::string_view text);
/// Lexical clean of a slash-separated path.
std::string CleanPath(std::string_view p);

}  // namespace agents::remote
