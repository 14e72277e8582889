#pragma once
// The per-session container backend: each agent session's commands run in
// a container of its own on an engine that speaks the Docker Engine API
// 1.43 (Docker or Podman), over the engine's Unix socket or "tcp://".
//
//   exec::ContainerManager mgr("/run/podman/podman.sock", "debian:stable-slim", "1000:1000", "none");
//   if (auto err = mgr.Available(ctx)) ...;          // wraps ErrBackendUnavailable
//   auto r = mgr.Run(ctx, {.SessionID = s, .Cwd = ws, .Argv = {"bash", "-c", "ls"},
//                          .Mode = exec::kWorkspaceWrite, .Binds = {ws}});
//   mgr.ReleaseSession(ctx, s);                       // the container goes
//
// The container mounts the session's roots at their host paths, sleeps
// between commands and is replaced when the binds (as a set), the network
// flag or the mode change; each command is one engine exec whose output
// arrives as the engine's multiplexed stream.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/agents/exec/exec.hpp"
#include "httpclient/client.hpp"

namespace agents::exec {

/// The label that marks every container this backend creates; its value is
/// the session ID.
inline constexpr const char* kSessionLabel = "brimel.agents.session";
/// Every container's name starts with this.
inline constexpr const char* kContainerPrefix = "brimel-agents-";
/// The engine API version every path is prefixed with.
inline constexpr const char* kEngineVersionPath = "/v1.43";
/// Error bodies of the engine are read up to this many bytes.
inline constexpr std::size_t kEngineErrorBodyCap = 4096;

/// The status of an engine answer outside 200-299, carried by the error
/// that reports it (its text is the inner error's).
struct EngineStatus {
  int status = 0;
};
/// An error with `err`'s text that wraps `err` and carries the status.
global::Error StatusError(int status, global::Error err);
/// The status of the first engine answer in `err`'s chain, 0 when none.
int EngineStatusOf(const global::Error& err);
/// True when the engine answered 404 or 409: the container is gone or not
/// running.
bool IsStaleContainer(const global::Error& err);

/// The text of an engine's error body (at most kEngineErrorBodyCap bytes
/// are looked at): the non-empty "message" of a JSON object, else the bytes
/// trimmed.
std::string EngineErrorBody(std::string_view body);

/// Joins the payloads of the engine's multiplexed stream (8-byte headers:
/// stream byte, 3 unused, big-endian length) while they arrive, up to a cap.
class Demuxer {
 public:
  explicit Demuxer(std::size_t cap = kOutputCap) : cap_(cap) {}
  /// Takes the next bytes of the stream. Fails with "exec output exceeds %d
  /// bytes" when a frame would pass the cap; answers kErrDemuxFull once the
  /// output has reached the cap exactly (nothing more is read then).
  global::Error Feed(std::string_view bytes);
  /// The stream ended: an end inside a header is a clean end, one inside a
  /// payload fails with "unexpected EOF".
  global::Error Finish() const;
  const std::string& Output() const { return out_; }

 private:
  std::size_t cap_;
  std::string out_;
  unsigned char header_[8] = {};
  std::size_t header_len_ = 0;
  std::uint64_t left_ = 0;  // payload bytes of the current frame still due
  bool full_ = false;
};
/// Returned by Demuxer::Feed when the output reached its cap exactly.
extern const global::Error kErrDemuxFull;
/// The read stream ended inside a frame's payload: "unexpected EOF".
extern const global::Error kErrUnexpectedEOF;

/// The engine client: requests under "/v1.43" on the socket's base URL.
class EngineClient {
 public:
  /// `socket`: "tcp://host:port" (base "http://host:port", a plain client)
  /// or a Unix socket path (base "http://docker", always dialled to it).
  explicit EngineClient(const std::string& socket);

  const std::string& BaseURL() const { return base_url_; }
  /// The socket path, or the host and port of a TCP address.
  const std::string& Addr() const { return addr_; }

  /// One request, bounded by `c` (and by kEngineRequestLimit at most).
  /// `body` is sent as JSON when given; on 200-299 the answer is decoded
  /// into `answer` when given (an empty body is accepted). Another status
  /// gives a StatusError "%s %s: %s" (method, path, error body).
  global::Error Do(const context::Context& c, const std::string& method, const std::string& path,
                   const nlohmann::json* body, nlohmann::json* answer) const;

  /// What came of a streamed request.
  struct StreamAnswer {
    /// 0 when no answer came.
    int status = 0;
    /// For a status outside 200-299: its first kEngineErrorBodyCap bytes.
    std::string error_body;
    /// The transport's failure, or the sink's error that stopped it.
    global::Error err;
  };
  /// POST of `body` as it is; a 200-299 answer's bytes go to `sink` as they
  /// arrive, at most `max_bytes` of them. Bounded by `c` alone.
  StreamAnswer Stream(const context::Context& c, const std::string& path, std::string body,
                      const httpclient::BodySink& sink, std::uint64_t max_bytes) const;

 private:
  httpclient::HTTPClient hc_;
  std::string base_url_;
  std::string addr_;
};

/// The longest any single engine request other than an exec's stream may
/// take, whatever the caller's context allows.
inline constexpr std::chrono::seconds kEngineRequestLimit{60};

/// "brimel-agents-", the first 12 characters of the session ID, "-", `suffix`.
std::string ContainerName(std::string_view session, std::string_view suffix);

/// The per-session container backend. Thread-safe.
class ContainerManager final : public Provider {
 public:
  /// Builds the client and removes every labelled container an earlier run
  /// left behind (within 10 seconds). An empty network mode is "none".
  ContainerManager(const std::string& socket, std::string image, std::string user, std::string network_mode);

  global::Error Available(const context::Context& c) override { return Ping(c); }
  std::string Name() const override { return "container"; }
  /// Forgets the session's container and removes it from the engine.
  global::Error ReleaseSession(const context::Context& c, const std::string& session) override;
  global::Result<Result> Run(const context::Context& c, const Request& req, std::string* partial = nullptr) override;

  /// GET "/_ping"; failures wrap ErrBackendUnavailable.
  global::Error Ping(const context::Context& c);
  const std::string& NetworkMode() const { return network_mode_; }
  const std::string& Image() const { return image_; }
  /// The container the session holds now, or "".
  std::string SessionContainer(const std::string& session) const;

 private:
  struct Session {
    std::string container_id;
    std::vector<std::string> binds;
    bool network = false;
    std::string mode;
  };

  global::Result<Session> SessionContainerFor(const context::Context& c, const Request& req);
  /// `ran` is set once the command's stream has begun: a command that ran
  /// is not sent a second time.
  global::Result<Result> RunExec(const context::Context& c, const Session& s, const Request& req,
                                 std::string* partial, bool* ran);
  global::Error TimedOut(const context::Context& c, const Session& s, const Request& req, const std::string& exec_id);
  /// Kills a command that outlived its call; answers true when the command
  /// was seen to end (or had ended) afterwards.
  bool KillExecBestEffort(const std::string& container_id, const std::string& exec_id);
  global::Error RemoveContainer(const context::Context& c, const std::string& id);
  void DropSession(const context::Context& c, const std::string& session);
  void SweepOrphanSessions();

  EngineClient cli_;
  std::string image_;
  std::string user_;
  std::string network_mode_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace agents::exec
