#pragma once
// The change recorder: every file a task's "write" and "edit" calls touch
// is captured before and after the call, every file its shell turns change
// is found by one scan at the end of the turn, and uploads and seed files
// are recorded when they land. Rows go to "agent_file_changes", contents
// to the content-addressed "agent_change_blobs".
//
//   agents::ChangeRecorder rec(store);
//   auto pre = rec.PreCapture(c, task, scope, args);      // before a write/edit
//   ... run the tool ...
//   if (pre) rec.PostCapture(uncancelled, task, scope, args, "write", call, seq, *pre, content);
//
//   rec.ResetTurn(task.ID);                                // every turn start
//   rec.SyncTurnStart(c, task, scope); rec.NoteShell(task.ID, seq, call);   // before each shell call
//   rec.ScanTurnEnd(c, task, scope);                       // turn end, however it ended
//
// Recording never fails what it observes: every failure is one warning.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/agents/store.hpp"
#include "apps/agents/tools/scope.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace agents {

/// Files above this many bytes are not read; their state carries a size tag.
inline constexpr std::int64_t kChangeCaptureMax = 5 * 1024 * 1024;

/// What the recorder knows of one file. The zero value is "absent".
struct ChangeFileState {
  bool Exists = false;
  std::string Hash;  // SHA-256 hex, or "s:<size>:<mtime ns>" above the cap
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;  // Unix nanoseconds
  bool operator==(const ChangeFileState&) const = default;
};

/// The target of one file-tool call as PreCapture found it.
struct ChangeTarget {
  std::string RootPath;
  std::string Rel;
  ChangeFileState State;
};

/// SHA-256 of the bytes as 64 lower-case hex digits.
std::string ChangeHash(std::string_view data);
/// "s:<size>:<mtime ns>", the state of a file too large to capture.
std::string ChangeSizeTag(std::int64_t size, std::int64_t mtime_ns);
/// Whether a hash is a size tag (no content was captured).
bool IsSizeTag(std::string_view hash);

/// One undo of a single change.
struct RevertResult {
  std::string Status;  // "reverted", "noop", "conflict", "missingBefore"
  std::string CurrentHash;
  std::string ExpectedHash;
};
json::Value ToJSON(const RevertResult& r);

struct RestoreConflict {
  std::string Path, CurrentHash, ExpectedHash;
};
struct RestoreSkip {
  std::string Path, Reason;
};
/// The outcome of a roll-back; each list is always present.
struct RestoreResult {
  std::vector<std::string> Restored;
  std::vector<std::string> Noop;
  std::vector<RestoreConflict> Conflicts;
  std::vector<RestoreSkip> Skipped;
};
json::Value ToJSON(const RestoreResult& r);

/// Shared by every task of the process; its memory is keyed by task ID and
/// lost with the process.
class ChangeRecorder {
 public:
  explicit ChangeRecorder(Store& store) : store_(store) {}
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  // ---- file tools ----

  /// The state of a "write"/"edit" target before the call; none when the
  /// path does not resolve or cannot be captured.
  std::optional<ChangeTarget> PreCapture(const context::Context& c, const Session& task, const tools::Scope& scope,
                                         const std::string& input);
  /// Records the call's change. `content` is the non-empty "content" of a
  /// write, empty otherwise. Give it a context the turn's end does not cancel.
  void PostCapture(const context::Context& c, const Session& task, const tools::Scope& scope,
                   const std::string& input, const std::string& tool, const std::string& call_id, std::int64_t seq,
                   const ChangeTarget& pre, const std::string& content);

  // ---- shell turns ----

  /// At each turn start.
  void ResetTurn(const std::string& task);
  /// Before each "shell" call: the first of a turn brings the known states
  /// up to date (recording only what an unscanned earlier call left).
  void SyncTurnStart(const context::Context& c, const Session& task, const tools::Scope& scope);
  /// Right after SyncTurnStart, with the shell call's event seq and ID.
  void NoteShell(const std::string& task, std::int64_t seq, const std::string& call_id);
  /// At a turn's end: records what the turn's shell calls changed, under
  /// the last call's seq and ID.
  void ScanTurnEnd(const context::Context& c, const Session& task, const tools::Scope& scope);

  // ---- outside a tool call ----

  /// A file that landed in the workspace ("upload", "seed"); `path` is
  /// relative to the workspace. Always "created", seq 0, no call ID.
  void RecordCreate(const context::Context& c, const Session& task, const std::string& tool, const std::string& path,
                    const std::string& data);
  /// Drops the task's memory (the task was deleted).
  void ForgetSession(const std::string& task);

  // ---- undo ----

  /// Puts one file back to its state before the change, unless it changed
  /// since (then "conflict", written only with `force`).
  global::Result<RevertResult> RevertChange(const context::Context& c, const Session& task, std::int64_t change_id,
                                            bool force);
  /// Rolls every file changed after `seq` back to its state then.
  global::Result<RestoreResult> RestoreToSeq(const context::Context& c, const Session& task, std::int64_t seq,
                                             bool force);

  // ---- pieces the undo and the tests use ----

  /// The file's state; content up to the cap is stored as a blob.
  global::Result<ChangeFileState> CaptureState(const context::Context& c, FsAccess& fs, const std::string& rel);
  void SetKnown(const std::string& task, const std::string& key, const ChangeFileState& st);
  std::optional<ChangeFileState> Known(const std::string& task, const std::string& key) const;
  /// Whether the task has any memory at all.
  bool Tracks(const std::string& task) const;

 private:
  struct Anchor {
    std::int64_t seq = 0;
    std::string call_id;
  };
  struct Resolved {
    DirHandle root;
    std::string root_path, rel;
  };
  std::optional<Resolved> Target(const tools::Scope& scope, const std::string& input) const;
  void Record(const context::Context& c, const Session& task, std::int64_t seq, const std::string& call_id,
              const std::string& root_path, const std::string& tool, const std::string& rel,
              const ChangeFileState& before, const ChangeFileState& after);
  void RecordShell(const context::Context& c, const Session& task, const Anchor& a, const std::string& root_path,
                   const std::string& rel, const ChangeFileState& before, const ChangeFileState& after);
  void SyncWorkspace(const context::Context& c, const Session& task, const tools::Scope& scope, const Anchor& a,
                     bool record);
  void Baseline(const context::Context& c, const Session& task, const tools::Scope& scope);
  /// The entry's file access and walk; none (logged) when either fails.
  std::optional<std::pair<std::unique_ptr<FsAccess>, std::vector<WalkEntry>>> WalkEntryOf(
      const context::Context& c, const Session& task, const RootRef& e, const char* walk_failed);
  void ScanDeletions(const context::Context& c, const Session& task, const Anchor& a, const std::string& root_path,
                     const std::map<std::string, bool>& seen, bool record);

  Store& store_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, ChangeFileState>> known_;
  std::map<std::string, bool> dirty_;
  std::map<std::string, Anchor> last_;
  std::map<std::string, bool> based_;
  std::map<std::string, bool> turn_synced_;
};

}  // namespace agents
