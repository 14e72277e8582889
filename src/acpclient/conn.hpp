#pragma once
// Client side of the Agent Client Protocol: a coding agent runs as a child
// process and speaks JSON-RPC 2.0 over its standard input and output, one
// message per line.
//
//   auto conn = acpclient::Command(ctx, "/usr/bin/agent", {"--acp"}, env,
//                                  {acpclient::WithOnUpdate(on_update)});
//   auto init = (*conn)->Initialize(ctx, true, true);
//   auto setup = (*conn)->NewSession(ctx, cwd, servers, std::nullopt);
//   auto res = (*conn)->Prompt(ctx, setup->SessionID, blocks);
//   (*conn)->Close();
//
// Calls block their caller until the agent answers, the context ends (the
// agent is then told with "$/cancel_request") or the connection dies. Session
// updates reach the update callback on the reader thread, in wire order, so
// every update sent before an answer has been handled when the call returns.
// The agent's three requests (read and write a text file, ask permission)
// run on threads of their own; a handler may let go of the connection's last
// reference, which ends it on that thread. Errors compare by identity:
// `err.Is(ErrConnectionClosed)`, `err.Is(ErrAuthRequired)` (an agent answer
// with code -32000), `err.As<RPCError>()`, `err.As<ClosedError>()`.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acpclient/records.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace childproc {
class Process;
}  // namespace childproc

namespace acpclient {

/// "acp: connection closed"; every ClosedError counts as this one.
extern const global::Error ErrConnectionClosed;
/// "acp: authentication required"; an agent answer with code -32000 counts
/// as this one.
extern const global::Error ErrAuthRequired;
/// "acp: unsupported protocol version".
extern const global::Error ErrUnsupportedProtocol;

/// An error answer of the agent.
struct RPCError {
  std::int64_t Code = 0;
  std::string Message;
  /// Raw JSON, empty when absent.
  std::string Data;
};
/// "acp: rpc error %d (%s): %s" (or without data); wraps ErrAuthRequired
/// for code -32000.
global::Error MakeRPCError(RPCError e);

/// Why a connection died, with the tail of the agent's standard error.
struct ClosedError {
  global::Error Reason;
  std::string StderrTail;
};
/// "acp: connection closed[: reason][ — agent stderr tail: tail]"; wraps
/// ErrConnectionClosed.
global::Error MakeClosedError(ClosedError e);

/// The kept tail of a stream: at most `cap` bytes, cut to whole lines once
/// older bytes were dropped.
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t cap) : cap_(cap) {}
  void Write(std::string_view b);
  std::string Tail() const;

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  std::string data_;
  bool wrapped_ = false;
};

/// A duplex byte stream to the agent. Read returns 0 at the end of data and
/// -1 on an error (with `err` set); Close wakes a blocked Read.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual ssize_t Read(char* buf, std::size_t n, global::Error& err) = 0;
  /// Writes all of `b` or fails.
  virtual global::Error Write(std::string_view b) = 0;
  virtual global::Error Close() = 0;
};

/// A stream over two descriptors (read end, write end) that it owns.
std::unique_ptr<Stream> FdStream(int read_fd, int write_fd);

using PermissionHandler =
    std::function<global::Result<PermissionOutcome>(const context::Context&, const PermissionRequest&)>;
using ReadTextFileHandler = std::function<global::Result<std::string>(
    const context::Context&, const std::string& session_id, const std::string& path, std::int64_t line,
    std::int64_t limit)>;
using WriteTextFileHandler = std::function<global::Error(const context::Context&, const std::string& session_id,
                                                         const std::string& path, const std::string& content)>;
using UpdateHandler = std::function<void(const SessionUpdate&)>;

class Conn;
using Option = std::function<void(Conn&)>;
Option WithOnUpdate(UpdateHandler fn);
/// Keeps every update object whole (SessionUpdate::Parsed), so RawJSON
/// gives all its members; without it, message and thought chunks arrive
/// decoded in SessionUpdate::Chunk and only their record is kept.
Option WithUpdateText();
Option WithPermissionHandler(PermissionHandler fn);
/// Receives every notification other than the protocol's own
/// ("session/update", "$/cancel_request"): its method and raw params JSON
/// (empty when absent), on the reader thread.
Option WithOnNotification(std::function<void(const std::string& method, const std::string& params)> fn);
/// Runs once when the connection terminates (closed by either side or
/// failed), with the reason; on the thread that ended it.
Option WithOnClosed(std::function<void(const global::Error& reason)> fn);
/// The notification sent when a call's context ends before its answer
/// ("$/cancel_request" unless told otherwise); its params are
/// {"requestId": id}.
Option WithCancelNotification(std::string method);
/// The longest line read (kMaxLine unless told otherwise).
Option WithMaxLine(std::size_t n);
/// For Command: the child's working directory.
Option WithDir(std::string dir);
/// For Command: on Close, SIGTERM to the child's group when closed input
/// did not end it within 500 ms, and SIGKILL only after `grace` more.
Option WithTermGrace(std::chrono::milliseconds grace);
Option WithReadTextFileHandler(ReadTextFileHandler fn);
Option WithWriteTextFileHandler(WriteTextFileHandler fn);

/// The agent's stderr tail kept per connection.
inline constexpr std::size_t kStderrCap = 8192;
/// The longest line read from the agent.
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
/// The fixed client identity sent by Initialize.
inline constexpr const char* kClientName = "brimel-terminal";
inline constexpr const char* kClientVersion = "0.1.0";
inline constexpr std::int64_t kProtocolVersion = 1;

class Conn {
 public:
  PermissionHandler OnPermission;
  ReadTextFileHandler OnReadTextFile;
  WriteTextFileHandler OnWriteTextFile;

  /// A connection over any duplex stream; starts the reader, sends nothing.
  static std::shared_ptr<Conn> New(std::unique_ptr<Stream> stream, const std::vector<Option>& opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// True once the connection has terminated.
  bool Done() const;
  /// Blocks until the connection terminates or `ctx` ends; returns Done().
  bool WaitDone(const context::Context& ctx) const;
  /// Name and version stored by a successful Initialize.
  std::pair<std::string, std::string> AgentInfo() const;
  /// The agent's process (only for Command), for its pid and group.
  pid_t Pid() const;
  /// Fails waiting calls, closes the stream and stops the child: closed
  /// input first, SIGKILL to its process group after 500 ms, and the group
  /// once more after it exited. Later calls return no error.
  global::Error Close();

  // --- The protocol's methods ---
  global::Result<InitializeResult> Initialize(const context::Context& ctx, bool read_text_file,
                                              bool write_text_file);
  global::Error Authenticate(const context::Context& ctx, const std::string& method_id);
  global::Result<SessionSetup> NewSession(const context::Context& ctx, const std::string& cwd,
                                          const std::vector<McpServer>& servers, const std::optional<Json>& meta);
  global::Result<std::string> SessionNew(const context::Context& ctx, const std::string& cwd,
                                         const std::vector<McpServer>& servers);
  global::Result<SessionSetup> LoadSession(const context::Context& ctx, const std::string& session_id,
                                           const std::string& cwd, const std::vector<McpServer>& servers,
                                           const std::optional<Json>& meta);
  global::Error SessionLoad(const context::Context& ctx, const std::string& session_id, const std::string& cwd,
                            const std::vector<McpServer>& servers);
  global::Result<SessionSetup> ResumeSession(const context::Context& ctx, const std::string& session_id,
                                             const std::string& cwd, const std::vector<McpServer>& servers,
                                             const std::optional<Json>& meta);
  global::Result<std::vector<SessionConfigOption>> SetSessionConfigOption(const context::Context& ctx,
                                                                          const std::string& session_id,
                                                                          const std::string& config_id,
                                                                          const std::string& value);
  global::Error SetSessionModel(const context::Context& ctx, const std::string& session_id,
                                const std::string& model_id);
  global::Error SetSessionMode(const context::Context& ctx, const std::string& session_id,
                               const std::string& mode_id);
  global::Error SessionClose(const context::Context& ctx, const std::string& session_id);
  global::Result<PromptResult> Prompt(const context::Context& ctx, const std::string& session_id,
                                      const std::vector<ContentBlock>& blocks);
  global::Result<std::string> SessionPrompt(const context::Context& ctx, const std::string& session_id,
                                            const std::vector<ContentBlock>& blocks);
  /// The notification "session/cancel"; a failure to send is ignored.
  void SessionCancel(const std::string& session_id);

  /// Sends a request and waits for its answer; `result` receives the raw
  /// result JSON when given.
  global::Error Call(const context::Context& ctx, const std::string& method, const Json& params,
                     std::string* result);
  /// Sends a notification.
  global::Error Notify(const std::string& method, const Json& params);

 private:
  friend Option WithOnUpdate(UpdateHandler fn);
  friend Option WithUpdateText();
  friend Option WithOnNotification(std::function<void(const std::string&, const std::string&)> fn);
  friend Option WithOnClosed(std::function<void(const global::Error&)> fn);
  friend Option WithCancelNotification(std::string method);
  friend Option WithMaxLine(std::size_t n);
  friend Option WithDir(std::string dir);
  friend Option WithTermGrace(std::chrono::milliseconds grace);
  friend global::Result<std::shared_ptr<Conn>> Command(const context::Context* ctx, const std::string& name,
                                                       const std::vector<std::string>& args,
                                                       const std::optional<std::vector<std::string>>& env,
                                                       const std::vector<Option>& opts);
  struct CallSlot;
  struct Wire;

  Conn();
  /// Holds `self` while it hands a message on, so an owner that lets go of
  /// the connection in a callback ends it on this thread, between messages.
  void ReadLoop(const std::weak_ptr<Conn>& self);
  void PumpStderr(int fd);
  void Dispatch(Wire& m);
  void DispatchResponse(const Wire& m);
  void DispatchNotification(Wire& m);
  void DispatchRequest(const Wire& m);
  /// The thread of one agent request: serves it, answers it and leaves,
  /// touching nothing of the connection when it ended the connection.
  void RunHandler(const std::string& raw_id, const std::string& method, const std::string& params,
                  const context::Context& ctx, const context::CancelFn& cancel);
  void Serve(const std::string& method, const std::string& params, const context::Context& ctx,
             std::optional<Json>& result, global::Error& err);
  void Reply(const std::string& raw_id, const std::optional<Json>& result, const global::Error& err);
  global::Error WriteMessage(const Json& msg);
  void Terminate(global::Error closed);
  void StopProcess();
  global::Result<SessionSetup> SessionCall(const context::Context& ctx, const char* method,
                                           const std::string& session_id, const std::string& cwd,
                                           const std::vector<McpServer>& servers, const std::optional<Json>& meta);

  std::unique_ptr<Stream> stream_;
  UpdateHandler on_update_;
  bool keep_update_text_ = false;
  std::function<void(const std::string&, const std::string&)> on_notification_;
  std::function<void(const global::Error&)> on_closed_;
  std::string cancel_method_ = "$/cancel_request";
  std::size_t max_line_ = kMaxLine;
  std::string dir_;
  std::chrono::milliseconds term_grace_{0};
  std::mutex write_mu_;

  std::unique_ptr<childproc::Process> cmd_;
  RingBuffer stderr_ring_{kStderrCap};
  int stderr_write_ = -1;
  std::thread stderr_pump_;
  std::mutex stderr_mu_;
  std::condition_variable stderr_cv_;
  bool stderr_done_ = true;

  mutable std::mutex mu_;
  mutable std::condition_variable_any done_cv_;
  std::map<std::int64_t, std::shared_ptr<CallSlot>> pending_;
  std::map<std::string, context::CancelFn> inbound_;
  std::atomic<std::int64_t> next_id_{0};
  bool terminated_ = false;
  global::Error dead_err_;
  Implementation agent_info_;
  std::atomic<bool> done_{false};
  int handlers_running_ = 0;
  // The agent's requests in progress (at most kMaxInboundHandlers), each on
  // a thread of its own, by the request's id: a thread takes itself out as
  // it ends and goes to the reaper. The destructor waits for them.
  std::map<std::string, std::jthread> handlers_;

  std::once_flag close_once_;
  global::Error close_err_;
  // The destructor joins it, or hands it to the process's reaper when the
  // connection ends on the reader itself.
  std::jthread reader_;
  std::unique_ptr<context::Registration> watcher_;
  // Started by the watcher: the close waits for the child, so it runs off the
  // cancelling thread; the destructor joins it, or reaps it as the reader.
  std::jthread closer_;
};

/// Starts the agent (a name without '/' is looked up in the server's PATH)
/// with exactly `env` (the server's environment when absent), its standard
/// error into the kept tail, in a process group of its own and with no other
/// descriptor of the server. When `ctx` is given, its end closes the
/// connection.
global::Result<std::shared_ptr<Conn>> Command(const context::Context* ctx, const std::string& name,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::vector<std::string>>& env,
                                              const std::vector<Option>& opts = {});

}  // namespace acpclient
