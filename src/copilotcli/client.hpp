#pragma once
// The Copilot CLI client library as the rest of the server sees it: a
// client handle (started and stopped by the Copilot CLI data source, which
// publishes it to the CLI runtime under "__sdkClient"), its model list, and
// sessions: open or resume one by ID with its tools and permission handler,
// subscribe to its events, send a prompt and wait until the session is idle
// again, abort its work.
//
//   auto s = client->CreateSession(ctx, {.SessionID = id, .Model = "gpt-5", .Streaming = true});
//   auto unsubscribe = (*s)->Subscribe([](const CliEvent& e) { ... });
//   global::Error err = (*s)->SendAndWait(ctx, "fix the bug");
//   unsubscribe();
//
// The process client is datasrc/builtin/ai/copilot_cli.hpp; tests use an
// in-process fake built on SessionCore.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace copilotcli {

/// One model the Copilot CLI offers.
struct CliModel {
  std::string ID;
  std::string DisplayName;
  /// The policy state; none when the CLI gives no policy.
  std::optional<std::string> PolicyState;
  std::vector<std::string> ReasoningEfforts;
};

/// The model's call of one of the session's own tools.
struct ToolInvocation {
  std::string SessionID, ToolCallID, ToolName;
  json::Value Arguments;
};
/// What the model gets back: "success" or "failure".
struct ToolResult {
  std::string TextResultForLLM;
  std::string ResultType = "success";
  std::string Error;
};
struct Tool {
  std::string Name, Description;
  /// The JSON schema of the arguments; none: the tool takes no parameters.
  std::optional<json::Value> Parameters;
  /// Runs without a permission request.
  bool SkipPermission = false;
  std::function<ToolResult(const ToolInvocation&)> Handler;
};

/// The CLI asks whether it may do something (run a shell command, write a
/// file, ...); `Request` is its description as the CLI sent it.
struct PermissionRequest {
  std::string SessionID;
  json::Value Request;
};
/// "approved", or a denial such as "denied-interactively-by-user" with the
/// feedback shown to the model.
struct PermissionResult {
  std::string Kind;
  std::string Feedback;
};

struct SystemMessage {
  std::string Mode;  // "append" or "replace"
  std::string Content;
};

/// What a session is created or resumed with.
struct SessionConfig {
  std::string SessionID;
  std::string Model;
  std::string ReasoningEffort;
  bool Streaming = false;
  std::vector<Tool> Tools;
  /// The names of the tools the session may use; empty: all of them.
  std::vector<std::string> AvailableTools;
  std::function<PermissionResult(const PermissionRequest&)> OnPermission;
  std::optional<SystemMessage> System;
};

/// One session event: its type ("assistant.message_delta", ...) and data.
struct Event {
  std::string Type;
  json::Value Data;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual std::string ID() const = 0;
  /// Calls `handler` with every event until the returned function is
  /// called (which waits for a delivery in progress to that handler).
  virtual std::function<void()> Subscribe(std::function<void(const Event&)> handler) = 0;
  /// Sends the prompt (no attachments, no mode) and waits until the session
  /// is idle again. Fails with "session error: <message>" when the session
  /// reports an error, with the context's error when it ends, and, when the
  /// context has no deadline, after 60 s on the client's clock with
  /// "waiting for session.idle: ..." (the work goes on).
  virtual global::Error SendAndWait(const context::Context& ctx, const std::string& prompt) = 0;
  /// Ends the session's current work.
  virtual global::Error Abort(const context::Context& ctx) = 0;
};

/// The Copilot CLI as its data source and its runtime use it. Thread-safe.
class CopilotCliClient {
 public:
  virtual ~CopilotCliClient() = default;
  /// Starts the CLI; `c` carries the start's deadline.
  virtual global::Error Start(const context::Context& c) = 0;
  virtual global::Result<std::vector<CliModel>> ListModels(const context::Context& c) = 0;
  virtual global::Error Stop() = 0;
  /// Resumes the CLI's session of that ID; fails when the CLI no longer has
  /// it.
  virtual global::Result<std::shared_ptr<Session>> ResumeSession(const context::Context& c, const std::string& id,
                                                                 const SessionConfig& config);
  /// Creates a session under config.SessionID.
  virtual global::Result<std::shared_ptr<Session>> CreateSession(const context::Context& c,
                                                                 const SessionConfig& config);
};

/// How long SendAndWait waits without a deadline of the caller.
inline constexpr auto kIdleWait = std::chrono::seconds(60);

/// What every session implementation shares: the subscribers, the idle and
/// error state of the prompt in flight, and SendAndWait on top of the
/// implementation's own send. Implementations feed the CLI's events into
/// Deliver.
class SessionCore : public Session {
 public:
  SessionCore(std::string id, const clk::Clock* clock) : id_(std::move(id)), clock_(clock) {}
  std::string ID() const override { return id_; }
  std::function<void()> Subscribe(std::function<void(const Event&)> handler) override;
  global::Error SendAndWait(const context::Context& ctx, const std::string& prompt) override;

  /// Hands an event to the subscribers; "session.idle" and "session.error"
  /// also end a SendAndWait.
  void Deliver(const Event& e);
  /// The connection to the CLI ended: a waiting SendAndWait fails.
  void Fail(global::Error err);

 protected:
  /// Sends the prompt; returns once the CLI accepted it.
  virtual global::Error Send(const context::Context& ctx, const std::string& prompt) = 0;

 private:
  struct Subscriber {
    std::function<void(const Event&)> fn;
    std::shared_ptr<std::mutex> busy;  // held while it runs
  };
  const std::string id_;
  const clk::Clock* clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::uint64_t, Subscriber> subs_;
  std::uint64_t next_sub_ = 0;
  bool idle_ = false;                 // of the prompt in flight
  std::optional<std::string> error_;  // its session error
  global::Error failed_;
};

}  // namespace copilotcli
