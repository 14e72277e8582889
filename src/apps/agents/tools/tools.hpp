#pragma once
// The built-in tools of every agent turn (read, write, edit, glob, grep,
// todo, spill) and their assembly. Every tool answers failures as a result
// with IsError set; Execute never returns an error.
//
//   auto [list, janitor] = tools::New({.db = &store_db, .on_todos = push});
//   for (auto& t : list) registry.Register(t);
//   store.OnSessionDelete([j = janitor](const std::string& id) { j->ReleaseSession(id); });

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/tools/scope.hpp"
#include "apps/agents/tools/tracker.hpp"
#include "db/db.hpp"
#include "global/rec.hpp"

namespace agents::remote {
class Transport;
}

namespace agents::tools {

/// Optional hint of a tool: the group whose policy applies ("builtin" when
/// a tool has none).
class SourceProvider {
 public:
  virtual ~SourceProvider() = default;
  virtual std::string ToolSource() const = 0;
};

/// Read window, batch and edit limits.
inline constexpr std::size_t kReadWindow = 262144;
inline constexpr std::size_t kMaxBatch = 8;
inline constexpr std::size_t kEditCap = 8 * 1024 * 1024;
/// Glob and grep caps.
inline constexpr std::size_t kGlobCap = 200;
inline constexpr std::size_t kGrepContentCap = 100;
inline constexpr std::size_t kGrepFileCap = 200;
inline constexpr std::int64_t kGrepMaxFile = 1048576;
inline constexpr std::size_t kGrepResultCap = 4194304;
/// Spill limits.
inline constexpr std::size_t kSpillThreshold = 16384;
inline constexpr std::int64_t kSpillsPerSession = 64;
inline constexpr std::size_t kSpillMaxBytes = 4194304;
inline constexpr std::int64_t kSpillPageLines = 400;
inline constexpr std::size_t kSpillPageBytes = 65536;
/// To-do content column size.
inline constexpr std::size_t kTodoContentMax = 1024;

/// One spilled tool output (table "agent_tool_spills").
struct ToolSpill {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string Content;
  std::int64_t CreatedAt = 0;
  static void Describe(rec::Record<ToolSpill>& r);
};

/// One to-do item of a session (table "agent_todos").
struct AgentTodo {
  std::string SessionID;
  std::int64_t Seq = 0;
  std::string Content;
  std::string Status = "pending";
  static std::string TableName() { return "agent_todos"; }
  static void Describe(rec::Record<AgentTodo>& r);
};

/// Long tool outputs of each session, newest 64 kept. Thread-safe; a store
/// without a database holds nothing.
class SpillStore {
 public:
  explicit SpillStore(db::DB h) : db_(std::move(h)) {}
  /// Stores `content` (cut to kSpillMaxBytes) and prunes the session to its
  /// newest kSpillsPerSession; the new ID, or 0 when nothing was stored.
  std::int64_t Put(const std::string& session, std::string_view content) const;
  /// The spill `id` of the session, and whether it exists.
  std::pair<std::string, bool> Get(const std::string& session, std::int64_t id) const;
  /// Deletes every spill of the session.
  void Release(const std::string& session) const;

 private:
  db::DB db_;
};

/// "[spilled — <summary>; read slices with spill {"id":<id>,"offset":<line>}]".
std::string SpillNote(std::string_view summary, std::int64_t id);

/// The session's to-do items in sequence order.
global::Result<std::vector<AgentTodo>> SessionTodos(const db::DB& h, const std::string& session);
/// `s` cut to kTodoContentMax bytes, ending on a character boundary.
std::string ClampTodoContent(std::string s);

/// Per-session state of the tools: the read-before-write tracker and the
/// spill store (absent without a database).
class Janitor {
 public:
  Janitor(std::shared_ptr<ReadStateTracker> rs, std::shared_ptr<const SpillStore> spill)
      : rs_(std::move(rs)), spill_(std::move(spill)) {}
  const std::shared_ptr<const SpillStore>& Spill() const { return spill_; }
  const std::shared_ptr<ReadStateTracker>& Tracker() const { return rs_; }
  /// Forgets the session's read states, then deletes its spills.
  void ReleaseSession(const std::string& session) const;
  /// The file tools of a workspace on a machine (read, write, edit, glob,
  /// grep) over its transport, sharing this tracker, grep this spill store.
  std::vector<agentcore::ToolPtr> RemoteFSTools(const std::string& machine,
                                                std::shared_ptr<remote::Transport> tr) const;

 private:
  std::shared_ptr<ReadStateTracker> rs_;
  std::shared_ptr<const SpillStore> spill_;
};

struct NewOptions {
  /// Shared tracker; a fresh one when absent.
  std::shared_ptr<ReadStateTracker> tracker;
  /// The agents app's own database; without it no todo, no spill and no
  /// tables.
  const db::DB* db = nullptr;
  /// Called with the session ID after each stored change of a to-do list.
  std::function<void(const std::string&)> on_todos;
};

/// The tools in order (read, write, edit, glob, grep, then todo and spill
/// with a database) and the janitor. Ensures the spill and to-do tables.
std::pair<std::vector<agentcore::ToolPtr>, std::shared_ptr<Janitor>> New(const NewOptions& opts);

/// The tools one by one (tests and the remote wrappers).
agentcore::ToolPtr NewReadTool(std::shared_ptr<ReadStateTracker> rs);
agentcore::ToolPtr NewWriteTool(std::shared_ptr<ReadStateTracker> rs);
agentcore::ToolPtr NewEditTool(std::shared_ptr<ReadStateTracker> rs);
agentcore::ToolPtr NewGlobTool();
agentcore::ToolPtr NewGrepTool(std::shared_ptr<const SpillStore> spill);
agentcore::ToolPtr NewTodoTool(db::DB h, std::function<void(const std::string&)> on_change);
agentcore::ToolPtr NewSpillTool(std::shared_ptr<const SpillStore> spill);

/// The edit tool's pure hunk routines.
struct HunkResult {
  std::string buffer;
  std::int64_t count = 0;
  std::string note;
};
global::Result<HunkResult> ApplyEditHunk(std::string_view buf, std::string_view old_text, std::string_view new_text,
                                         bool replace_all);
global::Result<HunkResult> ApplyEditHunkNormalized(std::string_view buf, std::string_view old_text,
                                                   std::string_view new_text, bool replace_all);
std::string_view NormEditLine(std::string_view line);
std::string ShiftLeadingWS(std::string_view line, std::int64_t delta);
std::string NearestEditHint(const std::vector<std::string_view>& lines, std::string_view old_text);

/// Whether a NUL byte occurs in the first 800 bytes.
bool IsBinary(std::string_view b);

}  // namespace agents::tools
