#pragma once
// Remote machines: the one interface through which the agents app touches a
// user's SSH machine, the records that cross it and the errors every
// implementation shares.
//
// Nothing here opens a connection; `Manager` (manager.hpp) hands out
// transports of live connections, `ExecTransport` (exec_transport.hpp) runs
// each call as one shell command line.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"

namespace agents::remote {

/// One directory entry or the result of a stat.
struct FileInfo {
  std::string Name;       // last path element
  std::string Path;       // the path asked for (stat) or the directory joined with the name (listing)
  bool IsDir = false;
  bool IsSymlink = false;  // the entry itself is a symbolic link
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;  // whole seconds; 0 where not reported
  bool operator==(const FileInfo&) const = default;
};

/// One file of a snapshot.
struct FileState {
  bool Exists = false;
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;
  /// Lower-case hex SHA-256 of the content, or the stamp
  /// "s:<size>:<mtime in ns>" for a file that was not hashed.
  std::string Sha256;
  bool operator==(const FileState&) const = default;
};

/// One matching line.
struct GrepMatch {
  std::string Path;
  std::int64_t Line = 0;  // 1-based
  std::string Text;       // without the line end
  bool operator==(const GrepMatch&) const = default;
};

/// Options of `Transport::Grep`.
struct GrepOptions {
  bool IgnoreCase = false;
  int MaxMatches = 0;  // below 1 means 1000
};

/// Path to the state of each regular file below the snapshot's roots.
using FileStates = std::map<std::string, FileState>;

/// The JSON forms, keys as the browser and the helper read them.
json::Value ToJSON(const FileInfo& f);
json::Value ToJSON(const FileState& f);
json::Value ToJSON(const GrepMatch& m);

/// Output, exit code and error of `Transport::Exec`.
struct ExecResult {
  std::string Output;  // standard output followed by standard error
  int ExitCode = -1;   // -1 when the failure left no exit code
  global::Error Err;
};

/// Files and commands of one remote machine. Paths are absolute or relative
/// to the login directory; no workspace boundary applies here. Each
/// implementation bounds each call by its own time-out. Thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  /// Runs one program with exactly these arguments (no word splitting or
  /// expansion); `workdir` empty means the login directory; `timeout_s` of
  /// 0 or less means 30. A non-zero exit code alone is no error.
  virtual ExecResult Exec(const std::string& session_id, const std::string& workdir,
                          const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_s) = 0;
  /// Matches the pattern's last element in its directory, one level; a
  /// missing directory gives an empty list.
  virtual global::Result<std::vector<std::string>> Glob(const std::string& pattern) = 0;
  /// Recursive search of `paths` (empty: "."), at most the options' bound.
  virtual global::Result<std::vector<GrepMatch>> Grep(const std::string& pattern,
                                                      const std::vector<std::string>& paths,
                                                      GrepOptions opts) = 0;
  /// The entries of one directory, without the directory itself.
  virtual global::Result<std::vector<FileInfo>> ListDir(const std::string& dir) = 0;
  /// The whole content of a regular file of at most `kReadCap` bytes.
  virtual global::Result<std::string> ReadFile(const std::string& path) = 0;
  /// The regular files below `roots`; no roots gives an empty map.
  virtual global::Result<FileStates> Snapshot(const std::vector<std::string>& roots, bool include_ignored) = 0;
  /// One path; size and time of a link's target; missing gives `NotExist`.
  virtual global::Result<FileInfo> Stat(const std::string& path) = 0;
  /// Replaces or creates the file through a temporary name and a rename.
  virtual global::Error WriteFile(const std::string& path, const std::string& content, std::uint32_t perm) = 0;
};

/// The largest file `ReadFile` returns: 8 MiB.
inline constexpr std::int64_t kReadCap = 8 * 1024 * 1024;

/// "remote: machine offline": no live SSH client when the call starts.
extern const global::Error ErrOffline;
/// "remote: connection lost": the connection failed during the call.
extern const global::Error ErrConnLost;
/// "file does not exist": wrapped by every not-exist error of a transport.
extern const global::Error ErrNotExist;
/// "remote: HOST KEY MISMATCH": wrapped by the error of a dial whose server
/// presented a key other than the pinned one.
extern const global::Error ErrHostKeyMismatch;

/// Payload of the error returned instead of `ErrOffline` while the last dial
/// failed because the machine has no pinned host key.
struct ErrHostKeyUnknown {
  std::string Fingerprint;  // "SHA256:" + unpadded base64 of the presented key's digest
};

/// The error carrying `ErrHostKeyUnknown`, with the text
/// "remote: host key not trusted (fingerprint <fp>)".
global::Error HostKeyUnknown(std::string fingerprint);

/// The host-key record inside `err` (or anything it wraps), or nullptr.
const ErrHostKeyUnknown* AsHostKeyUnknown(const global::Error& err);

/// "file does not exist: <path>", wrapping `ErrNotExist`.
global::Error NotExist(const std::string& path);

/// "host:port", or "[host]:port" for an IPv6 literal; port 0 means 22.
std::string DialAddress(const std::string& host, int port);

}  // namespace agents::remote
