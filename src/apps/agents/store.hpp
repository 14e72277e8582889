#pragma once
// The agents app's store over its own database: tasks and chats with their
// append-only event logs, the search index and the rendered-HTML cache, the
// tables of the tool kit, change tracking, deferred messages and machines.
//
//   auto st = agents::OpenStore(agents::kAppID);           // "agents.db" / schema "agents"
//   std::vector<agentcore::Event> batch = {{.SessionID = id, .Type = "user/message", .Data = R"({"text":"hi"})"}};
//   if (auto err = (*st)->Append(c, id, batch)) ...      // batch[0].Seq, .Time now assigned
//   auto log = (*st)->ReadBySession(c, id, 0, 0);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/events.hpp"
#include "apps/agents/machines.hpp"
#include "apps/agents/projects.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace agents {

/// Wrapped by every refusal a caller's input causes (text "invalid").
extern const global::Error ErrInvalidInput;
/// Wrapped by an append to a soft-deleted session (text "session deleted").
extern const global::Error ErrSessionDeleted;

/// Session statuses.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusNeedsAnswer = "needs-answer";
inline constexpr std::string_view kStatusWaiting = "waiting";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
inline constexpr std::string_view kStatusError = "error";

/// Session kinds.
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindChat = "chat";

/// One task or chat (table "agent_sessions"). Times are Unix milliseconds,
/// except the soft-deletion mark.
struct AgentSession {
  std::string ID;
  std::string ProjectID;
  std::string WorkspaceID;
  std::uint64_t UserID = 0;
  std::string Title;
  bool TitleCustom = false;
  std::string Model;
  std::string ThinkingLevel;
  std::uint64_t ConnectionID = 0;
  std::string SkillID;
  std::int64_t DelegationDepth = 0;
  std::string ParentSessionID;
  std::string TriggerOn;
  std::string Draft;
  std::string DraftImages;  // JSON array of strings, '' for none
  std::string Kind = std::string(kKindTask);
  std::string Scope;
  std::string SystemInstruction;
  bool Favorited = false;
  std::string HarnessBinding;
  std::string Status = std::string(kStatusIdle);
  std::int64_t LastSeq = 0;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::optional<global::Time> DeletedAt;
  static void Describe(rec::Record<AgentSession>& r);
};

/// One stored event (table "agent_session_events").
struct AgentSessionEvent {
  std::string SessionID;
  std::int64_t Seq = 0;
  std::string Type;
  std::int64_t Time = 0;
  std::string Data;
  static void Describe(rec::Record<AgentSessionEvent>& r);
};

/// The plugin tools' key-value store (table "agent_kv").
struct AgentKV {
  std::uint64_t UserID = 0;
  std::string Key;
  std::string Value;
  std::int64_t UpdatedAt = 0;
  static void Describe(rec::Record<AgentKV>& r);
};

/// The rendered HTML of one event's Markdown (table "agent_event_htmls").
struct AgentEventHTML {
  std::string SessionID;
  std::int64_t Seq = 0;
  std::string HTML;
  std::string Version;
  std::int64_t CreatedAt = 0;
  static void Describe(rec::Record<AgentEventHTML>& r);
};

/// One recorded change of a file (table "agent_file_changes").
struct AgentFileChange {
  std::int64_t ID = 0;
  std::string SessionID;
  std::int64_t Seq = 0;
  std::string CallID;
  std::string WorkspaceID;
  std::string RootPath;
  std::string Tool;
  std::string Path;
  std::string Op;
  std::string BeforeHash;
  std::string AfterHash;
  std::int64_t BeforeSize = 0;
  std::int64_t AfterSize = 0;
  bool Reverted = false;
  std::int64_t CreatedAt = 0;
  static void Describe(rec::Record<AgentFileChange>& r);
};

/// A content-addressed snapshot of a file (table "agent_change_blobs").
struct AgentChangeBlob {
  std::string Hash;
  std::int64_t Size = 0;
  std::string Data;
  static void Describe(rec::Record<AgentChangeBlob>& r);
};

/// One change of a task's change list.
struct ChangeEntry {
  AgentFileChange Row;
  std::int64_t TurnSeq = 0;  // the "user/message" the change's turn began with; 0 for none
  std::string TurnText;
  bool BeforeMissing = false;
};
json::Value ToJSON(const ChangeEntry& e);

/// One hunk of a unified diff.
struct DiffLine {
  std::string Type;  // "add", "del", "context"
  std::string Text;
  bool operator==(const DiffLine&) const = default;
};
struct DiffHunk {
  std::string Header;
  std::int64_t OldStart = 0, OldLines = 0, NewStart = 0, NewLines = 0;
  std::vector<DiffLine> Lines;
  bool operator==(const DiffHunk&) const = default;
};
/// The diff of one change.
struct ChangeDiffView {
  std::int64_t ChangeID = 0;
  std::string Path, Op;
  bool Available = true;
  std::string Reason;
  bool Binary = false;
  std::string Unified;
  std::vector<DiffHunk> Hunks;
};
json::Value ToJSON(const ChangeDiffView& d);

/// The unified diff of two texts with 3 lines of context, headed
/// "--- <from>" / "+++ <to>"; empty for equal texts. Lines are split by
/// "\n" with a missing final newline supplied.
std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& from,
                        const std::string& to);
/// The hunks of a unified diff text; a count the header leaves out is 1.
std::vector<DiffHunk> ParseUnifiedHunks(std::string_view text);

/// A message parked until another task ends (table "agent_deferred_messages").
struct AgentDeferredMessage {
  std::uint64_t ID = 0;
  std::string SessionID;
  std::uint64_t UserID = 0;
  std::string TriggerSessionID;
  std::string TriggerOn;
  std::string Text;
  std::uint64_t ConnectionID = 0;
  std::string Model;
  std::string Thinking;
  std::string State;  // "waiting", "fired", "dropped" or "cancelled"
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  static void Describe(rec::Record<AgentDeferredMessage>& r);
};

/// The session view the run engine and the routes work on.
struct Session {
  std::string ID;
  std::string ProjectID;
  std::string WorkspaceID;
  std::uint64_t UserID = 0;
  std::string Title;
  std::string Model;
  std::uint64_t ConnectionID = 0;
  std::string ThinkingLevel;
  std::string SkillID;
  std::int64_t DelegationDepth = 0;
  std::string Status;
  std::string ParentSessionID;
  std::string TriggerOn;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::int64_t LastSeq = 0;
  /// Encoded with the field names as keys, in the order above (the routes
  /// answer with it so).
  static void Describe(rec::Record<Session>& r);
};

/// The view of a row: its columns above, nothing else.
Session ViewOf(const AgentSession& s);
/// The JSON value of the view: field names as keys (a dynamic value, so its
/// keys come out sorted; a reply encodes the record itself instead).
json::Value ToJSON(const Session& s);

/// Search modes.
inline constexpr std::string_view kSearchTitle = "title";
inline constexpr std::string_view kSearchContent = "content";
inline constexpr std::string_view kSearchUser = "user";
inline constexpr std::string_view kSearchAssistant = "assistant";

struct SearchQuery {
  std::string Query;
  std::string Mode;
  std::uint64_t UserID = 0;
  std::string ProjectID;
  std::string WorkspaceID;
  int Limit = 0;  // 50 when not positive
};

struct SearchHit {
  std::string SessionID;
  std::string Role;
  std::string Snippet;
  bool operator==(const SearchHit&) const = default;
};

/// The tag of the Markdown rendering generation that produced a cached row.
inline constexpr std::string_view kEventHTMLVersion = "md1-sanitized";

/// "sqlite" or "postgres" stores; see OpenStore.
class Store {
 public:
  /// Over an open handle; call Migrate before use.
  explicit Store(db::DB h);
  const db::DB& DB() const { return db_; }
  /// "sqlite" or "postgres".
  const std::string& Dialect() const { return dialect_; }
  /// Whether content search is available (FTS5 on SQLite).
  bool HasFTS() const { return fts_; }

  /// Creates or updates every table of the store, in order, then the
  /// search index. Errors: "migrate agents schema: %w", "migrate trigger
  /// schema: %w", "migrate schedules schema: %w", "migrate machines schema:
  /// %w", "init search index: %w".
  global::Error Migrate();

  /// Called with each soft-deleted session's ID inside the deleting
  /// transaction, before its commit.
  void SetSessionDeleteHook(std::function<void(const std::string&)> hook);
  /// Deletes the sessions' rows of "agent_todos", then calls the hook for
  /// each; stops at the first failure.
  global::Error DeleteSessions(const context::Context& c, const std::vector<std::string>& ids);

  // ---- the event log ----

  /// Appends a batch to one session in one transaction; on success the
  /// records hold their Seq and Time.
  global::Error Append(const context::Context& c, const std::string& session, std::vector<agentcore::Event>& events);
  /// The append's steps inside the caller's transaction; the caller has
  /// checked the events' session IDs.
  global::Error AppendTx(const db::DB& tx, const std::string& session, std::vector<agentcore::Event>& events);
  /// Events after `after`, by seq; all of them when `limit` is not positive.
  global::Result<std::vector<agentcore::Event>> ReadBySession(const context::Context& c, const std::string& session,
                                                              std::int64_t after, int limit) const;
  /// The newest event of the type, if any.
  global::Result<std::optional<agentcore::Event>> LastEventOfType(const context::Context& c,
                                                                  const std::string& session,
                                                                  std::string_view type) const;
  global::Result<std::map<std::string, std::int64_t>> EventTypeHistogram(const context::Context& c,
                                                                         const std::string& session) const;
  global::Result<std::int64_t> CompactionCount(const context::Context& c, const std::string& session) const;
  /// Every event of every session by (time, session, seq), read in pages
  /// of 1000; `fn`'s error or a stored event that fails validation ends it.
  global::Error Scan(const context::Context& c, const std::function<global::Error(const agentcore::Event&)>& fn) const;

  // ---- sessions ----

  /// Fills an empty ID and status, stamps both times; `s` gets the stored values.
  global::Error CreateSession(const context::Context& c, Session& s);
  global::Result<std::vector<Session>> ListSessions(const context::Context& c, std::uint64_t user, int limit,
                                                    const std::string& project, const std::string& workspace) const;
  global::Result<std::vector<Session>> ProjectSessions(const context::Context& c, std::uint64_t user,
                                                       const std::string& project, int limit) const;
  global::Result<Session> GetSession(const context::Context& c, std::uint64_t user, const std::string& id) const;
  global::Result<AgentSession> GetSessionRow(const context::Context& c, std::uint64_t user,
                                             const std::string& id) const;
  global::Result<std::vector<AgentSession>> ListChatSessions(const context::Context& c, std::uint64_t user,
                                                             const std::string& scope, int limit) const;
  /// Times below 1 become now.
  global::Result<AgentSession> CreateChatSession(const context::Context& c, std::uint64_t user,
                                                 const std::string& scope, const std::string& title,
                                                 const std::string& model, const std::string& instruction,
                                                 std::uint64_t connection, bool favorite, std::int64_t created_at,
                                                 std::int64_t updated_at);
  /// The columns a chat route changes; absent ones are kept.
  struct ChatFields {
    std::optional<bool> Favorited;
    std::optional<std::uint64_t> ConnectionID;
    std::optional<std::string> Model;
    std::optional<std::string> SystemInstruction;
  };
  /// Sets the given columns and updated_at on the user's live row.
  global::Error SetSessionChatFields(const context::Context& c, std::uint64_t user, const std::string& id,
                                     const ChatFields& f);

  // ---- single columns, titles, drafts ----

  /// The owner of the live row.
  global::Result<std::uint64_t> SessionUserID(const context::Context& c, const std::string& id) const;
  /// Set a column and updated_at on the live row, whoever owns it; an
  /// unknown ID changes nothing and succeeds.
  global::Error SessionStatus(const context::Context& c, const std::string& id, std::string_view status);
  global::Error SessionModel(const context::Context& c, const std::string& id, const std::string& model);
  global::Error SessionThinking(const context::Context& c, const std::string& id, const std::string& level);
  global::Error SessionConnection(const context::Context& c, const std::string& id, std::uint64_t connection);
  /// The live row, whoever owns it.
  global::Result<Session> SessionByAnyID(const context::Context& c, const std::string& id) const;
  /// A title the user chose (title_custom set).
  global::Error SessionTitle(const context::Context& c, std::uint64_t user, const std::string& id,
                             const std::string& title);
  /// The session's title; one derived from `text` when it has none yet.
  global::Result<std::string> EnsureTitle(const context::Context& c, std::uint64_t user, const std::string& id,
                                          const std::string& text);
  /// Drafts keep updated_at, so typing does not reorder the lists.
  global::Error SessionDraft(const context::Context& c, std::uint64_t user, const std::string& id,
                             const std::string& draft);
  global::Error SessionDraftWithImages(const context::Context& c, std::uint64_t user, const std::string& id,
                                       const std::string& draft, const std::vector<std::string>& images);
  global::Result<std::pair<std::string, std::vector<std::string>>> GetDraftWithImages(const context::Context& c,
                                                                                      std::uint64_t user,
                                                                                      const std::string& id) const;

  // ---- descendants and deletion ----

  /// The live descendants, level by level, without the session itself.
  global::Result<std::vector<std::string>> SessionDescendantIDs(const context::Context& c, std::uint64_t user,
                                                                const std::string& id) const;
  /// Removes the row (soft-deleted or not) and everything hanging off it in
  /// one transaction; a running or answering session is refused
  /// (ErrInvalidInput), a missing one is record-not-found.
  global::Error DeleteSession(const context::Context& c, std::uint64_t user, const std::string& id,
                              bool descendants);
  /// The transaction of DeleteSession, for callers that hold one.
  global::Error DeleteSessionTx(const db::DB& tx, std::uint64_t user, const std::string& id, bool descendants);
  /// Marks the row (and its live descendants) deleted in one transaction,
  /// drops their search documents, tears down triggers and calls the
  /// delete hook for each before the commit.
  global::Error SoftDeleteSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                  bool descendants);

  // ---- the nightly purges (purges.cpp) ----

  /// Removes for good, each in a transaction of its own on behalf of its
  /// owner and with all its descendants, every session deleted before
  /// `cutoff`. A session that fails is logged and skipped; the number
  /// removed. Only a failed selection is an error.
  global::Result<std::int64_t> PurgeExpiredSoftDeletedSessions(const context::Context& c, const global::Time& cutoff);
  /// The user's live chats that are no favourites and were last updated
  /// before `cutoff_ms` (Unix milliseconds).
  global::Result<std::vector<std::string>> StaleChatSessionIDs(const context::Context& c, std::uint64_t user,
                                                               std::int64_t cutoff_ms) const;
  /// Removes a chat's row, deleted or not and whatever its status, with its
  /// events, cached HTML, to-dos and search documents, in one transaction.
  /// A task is never touched: chats have no changes, children or parked
  /// messages, tasks do. No such chat changes nothing and succeeds.
  global::Error DeleteSessionHard(const context::Context& c, const std::string& id);

  // ---- search and the HTML cache ----

  global::Result<std::vector<SearchHit>> Search(const context::Context& c, const SearchQuery& q) const;
  /// The cached or freshly rendered HTML of an event's Markdown; ok false
  /// on every failure.
  std::pair<std::string, bool> EnsureEventHTML(const context::Context& c, const std::string& session,
                                               std::int64_t seq, const std::string& markdown);
  /// The cached renderings of the current generation for the events after
  /// `after`, by seq, in one read.
  global::Result<std::map<std::int64_t, std::string>> CachedEventHTMLs(const context::Context& c,
                                                                       const std::string& session,
                                                                       std::int64_t after) const;

  // ---- projects and workspaces ----
  // Every operation matches rows by the user as well as by ID; a rule
  // violation wraps ErrInvalidInput, a missing row is record-not-found.

  global::Result<AgentProject> CreateProject(const context::Context& c, std::uint64_t user, const std::string& name,
                                             const std::vector<std::string>& roots,
                                             const std::vector<std::string>& pinned) const;
  /// In one transaction, the row locked for update.
  global::Result<AgentProject> UpdateProject(const context::Context& c, std::uint64_t user, const std::string& id,
                                             const ProjectUpdate& u) const;
  /// With `tasks`, first moves the project's live tasks and their
  /// descendants to the trash; then detaches the remaining tasks and
  /// deletes the workspaces and the project in one transaction.
  global::Error DeleteProject(const context::Context& c, std::uint64_t user, const std::string& id, bool tasks);
  /// By name.
  global::Result<std::vector<AgentProject>> ListProjects(const context::Context& c, std::uint64_t user) const;
  global::Result<AgentProject> GetProject(const context::Context& c, std::uint64_t user, const std::string& id) const;
  global::Result<AgentWorkspace> CreateWorkspace(const context::Context& c, std::uint64_t user,
                                                 const std::string& project, const std::string& name,
                                                 const std::string& path, const std::string& machine) const;
  global::Result<AgentWorkspace> UpdateWorkspace(const context::Context& c, std::uint64_t user, const std::string& id,
                                                 const WorkspaceUpdate& u) const;
  /// Detaches the tasks that point to it, then deletes it.
  global::Error DeleteWorkspace(const context::Context& c, std::uint64_t user, const std::string& id) const;
  /// By name; record-not-found when the project is not the user's.
  global::Result<std::vector<AgentWorkspace>> ListWorkspaces(const context::Context& c, std::uint64_t user,
                                                             const std::string& project) const;
  global::Result<AgentWorkspace> GetWorkspace(const context::Context& c, std::uint64_t user,
                                              const std::string& id) const;
  /// The project's roots, then its workspaces' paths, cleaned, absolute
  /// ones only, each once, longest first.
  global::Result<std::vector<std::string>> ProjectScopeRoots(const context::Context& c, std::uint64_t user,
                                                             const std::string& project) const;
  /// The roots and the workspaces together, in one query; record-not-found
  /// when the project is not the user's.
  global::Result<ProjectScopeRead> ProjectScope(const context::Context& c, std::uint64_t user,
                                                const std::string& project) const;

  /// Whether a "user/message" with images lies after the end of the task's
  /// last compacted span (images inside one no longer reach the model).
  global::Result<bool> SessionHasImageMessages(const context::Context& c, const std::string& session) const;

  // ---- fork, rewind, export, usage (durability.cpp) ----

  /// A copy of the user's task and its log, whole when `upto` is below 1,
  /// else up to and including that seq, made in one transaction; a chat
  /// or a running task is refused (ErrInvalidInput).
  global::Result<Session> ForkSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                      std::int64_t upto);
  /// Cuts the user's task's log after `seq` (a negative one counts as 0)
  /// with its cached renderings and search documents, in one transaction;
  /// nothing changes when `seq` is not below the last seq. A chat or a
  /// running task is refused (ErrInvalidInput).
  global::Result<Session> RewindSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                        std::int64_t seq);
  /// Writes one export line per event in seq order, each through one call
  /// of `write`; stops at the first write error and returns it.
  global::Error ExportJSONL(const context::Context& c, const std::string& id,
                            const std::function<global::Error(std::string_view)>& write) const;
  /// Token sums over the "assistant/message" events that carry "usage".
  struct SessionUsage {
    std::int64_t InputTokens = 0, OutputTokens = 0, TotalTokens = 0, ReasoningTokens = 0, CacheReadTokens = 0,
                 CacheWriteTokens = 0, Steps = 0;
    bool operator==(const SessionUsage&) const = default;
    /// {"inputTokens", "outputTokens", "totalTokens", "reasoningTokens",
    /// "cacheReadTokens", "cacheWriteTokens", "steps"}.
    json::Value ToJSON() const;
  };
  global::Result<SessionUsage> UsageRollup(const context::Context& c, const std::string& id) const;

  // ---- change tracking ----

  /// Inserts one change row; `row.ID` gets its ID.
  global::Error RecordChange(const context::Context& c, AgentFileChange& row) const;
  /// Stores a content once per hash; a second store of the hash does nothing.
  global::Error PutBlob(const context::Context& c, const std::string& hash, const std::string& data) const;
  /// (hash, content) pairs stored as PutBlob does, in one transaction.
  global::Error PutBlobs(const context::Context& c, const std::vector<std::pair<std::string, std::string>>& blobs) const;
  /// The content of a hash; a missing row is found false, not an error.
  global::Result<std::optional<std::string>> GetBlob(const context::Context& c, const std::string& hash) const;
  /// The task's change with this ID, or record-not-found.
  global::Result<AgentFileChange> GetChange(const context::Context& c, const std::string& session,
                                            std::int64_t id) const;
  /// The task's unreverted changes after `seq`, by seq then ID.
  global::Result<std::vector<AgentFileChange>> ChangesAfter(const context::Context& c, const std::string& session,
                                                            std::int64_t seq) const;
  /// Flags the task's changes with these IDs as reverted, in one statement.
  global::Error MarkReverted(const context::Context& c, const std::string& session,
                             const std::vector<std::int64_t>& ids) const;

  /// The task's changes by seq then ID, each with the user message of
  /// its turn and whether its before content is stored. Three queries.
  global::Result<std::vector<ChangeEntry>> ChangesView(const context::Context& c, const std::string& session) const;
  /// The line diff of one of the task's changes; record-not-found when the
  /// change is not the task's.
  global::Result<ChangeDiffView> ChangeDiff(const context::Context& c, const std::string& session,
                                            std::int64_t id) const;
  /// Which of the hashes have a stored content (no query for none).
  global::Result<std::set<std::string>> ExistingBlobHashes(const context::Context& c,
                                                           const std::vector<std::string>& hashes) const;
  /// Deletes every content no change names; the number deleted.
  global::Result<std::int64_t> GCChangeBlobs(const context::Context& c) const;

  // ---- machines ----

  /// Creates the tables the machine operations use.
  global::Error EnsureMachineTables() const;
  /// A new, untrusted machine of the user (port 0 stored as 22); the key is
  /// sealed with the user's encryptor. Validation failures wrap ErrInvalidInput.
  global::Result<AgentMachine> CreateMachine(const context::Context& c, std::uint64_t user, const std::string& name,
                                             const std::string& host, std::int64_t port, const std::string& login,
                                             const std::string& key) const;
  /// Applies `u` in one transaction, the row locked for update; not found
  /// gives the record-not-found error.
  global::Result<AgentMachine> UpdateMachine(const context::Context& c, std::uint64_t user, const std::string& id,
                                             const MachineUpdate& u) const;
  /// Deletes in one transaction; ErrMachineReferenced while a workspace
  /// names the machine.
  global::Error DeleteMachine(const context::Context& c, std::uint64_t user, const std::string& id) const;
  /// The user's machines by name.
  global::Result<std::vector<AgentMachine>> ListMachines(const context::Context& c, std::uint64_t user) const;
  /// The machine with this ID and owner, or the record-not-found error.
  global::Result<AgentMachine> GetMachine(const context::Context& c, std::uint64_t user, const std::string& id) const;
  /// The decrypted private key of the machine.
  global::Result<std::string> MachinePrivateKey(const context::Context& c, std::uint64_t user,
                                                const std::string& id) const;
  /// (user, machine) -> the machine's transport, or none.
  using TransportFunc = std::function<std::shared_ptr<remote::Transport>(std::uint64_t, const std::string&)>;
  void SetTransportFunc(TransportFunc f);
  /// Whether a transport callback is installed.
  bool HasTransportFunc() const;
  /// The machine's transport from that callback; none without one.
  std::shared_ptr<remote::Transport> TransportOf(std::uint64_t user, const std::string& machine) const;
  /// True when the transport callback yields a transport whose Stat(".")
  /// succeeds within RemoteProbeWait's 4-second limit.
  bool MachineOnline(const context::Context& c, std::uint64_t user, const std::string& id) const;

 private:
  global::Error InitSearch();
  global::Error IndexSearchDoc(const db::DB& tx, const std::string& session, std::string_view role,
                               const agentcore::Event& ev) const;
  global::Error MaintainProjection(const db::DB& tx, const std::string& session, std::int64_t last_seq,
                                   std::int64_t now) const;

  db::DB db_;
  std::string dialect_;
  bool fts_ = false;
  mutable std::mutex mu_;
  std::function<void(const std::string&)> on_delete_;
  TransportFunc transport_;
};

/// Opens the app's store ("agents.db" in the app's data directory, or the
/// schema "agents" on PostgreSQL), counts its operations under "agents" and
/// migrates it. The opener's errors pass unchanged.
global::Result<std::unique_ptr<Store>> OpenStore(std::string_view app_id);

/// 32 lower-case hex characters from 16 random bytes; a failing random
/// source ends the process.
std::string NewSessionID();

/// Whitespace collapsed, at most 64 characters, cut at a late word
/// boundary, without trailing punctuation.
std::string DeriveTitle(std::string_view text);

/// The image list of a stored draft ("draft_images"): none for an empty,
/// malformed or mixed list.
std::vector<std::string> DraftImageList(std::string_view stored);

/// The refusal of deleting a session while it runs.
global::Error ErrTaskRunning();

/// The search documents of the sessions, in the dialect's table; nothing
/// without full-text search.
global::Error DeleteSearchDocs(const db::DB& tx, bool fts, const std::string& dialect,
                               const std::vector<std::string>& ids);

}  // namespace agents
