#pragma once
// The agent-helper's wire format, shared by the server side and the helper
// program: frames of a 4-byte big-endian length and one JSON document, the
// hello, the request and response envelopes and every op's parameter and
// result record. Byte strings travel as padded standard Base64.
//
//   helper::FdWriter out(1);
//   helper::WriteFrame(out, rec::ToJSON(hello));
//   helper::FdReader in(0);
//   auto body = helper::ReadFrame(in, helper::kMaxFrame);
//
// Records are written with their keys in declared order; keys marked
// OmitEmpty are left out when empty. Readers ignore unknown keys.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace agents::remote::helper {

/// The only protocol version the server side accepts in a hello.
inline constexpr int kProtocolVersion = 1;
/// The helper version the server deploys and expects.
inline constexpr std::string_view kHelperVersion = "0.2.0";
/// Largest frame body either side reads or writes.
inline constexpr std::size_t kMaxFrame = 8u << 20;
/// The session key of an empty `sessionID`.
inline constexpr std::string_view kDefaultSession = "transport-ops";

/// The end of a stream before the first byte of a frame: "EOF".
extern const global::Error kEOF;
/// The end of a stream inside a frame: "unexpected EOF".
extern const global::Error kUnexpectedEOF;

/// A source of bytes: Read returns how many it placed in `buf` (at least
/// one), 0 at the end of the stream, or an error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual global::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

/// A sink of bytes: Write writes all of `data` or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual global::Error Write(std::string_view data) = 0;
};

/// A descriptor as a stream (not owned); interrupted calls are retried.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  global::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  global::Error Write(std::string_view data) override;

 private:
  int fd_;
};

/// A byte string carried as Base64 text; null reads as empty.
struct Bytes {
  std::string data;
  std::string String() const;
  bool IsZero() const { return data.empty(); }
  static global::Result<Bytes> Parse(std::string_view text);
  bool operator==(const Bytes&) const = default;
};

struct Hello {
  int ProtocolVersion = 0;
  std::string BinaryVersion;
  std::vector<std::string> Features;
  static void Describe(rec::Record<Hello>& r);
};

struct Request {
  std::int64_t ID = 0;
  std::string Op;
  json::Raw Params;  // already encoded; empty when absent
  static void Describe(rec::Record<Request>& r);
};

struct Response {
  std::int64_t ID = 0;
  bool Ok = false;
  json::Raw Result;  // already encoded; empty when absent
  std::string Error;
  static void Describe(rec::Record<Response>& r);
};

struct RegisterParams {
  std::string SessionID;
  std::string Base;
  std::vector<std::string> Roots;
  static void Describe(rec::Record<RegisterParams>& r);
};

/// The parameters of "stat" and "read".
struct StatParams {
  std::string SessionID;
  std::string Path;
  static void Describe(rec::Record<StatParams>& r);
};

struct ListParams {
  std::string SessionID;
  std::string Path;
  static void Describe(rec::Record<ListParams>& r);
};

struct GlobParams {
  std::string SessionID;
  std::string Pattern;
  static void Describe(rec::Record<GlobParams>& r);
};

struct GrepParams {
  std::string SessionID;
  std::string Pattern;
  std::vector<std::string> Paths;
  bool IgnoreCase = false;
  std::int64_t MaxMatches = 0;
  static void Describe(rec::Record<GrepParams>& r);
};

struct WriteParams {
  std::string SessionID;
  std::string Path;
  Bytes Data;
  std::uint32_t Mode = 0;  // permission bits; 0 means 0644
  static void Describe(rec::Record<WriteParams>& r);
};

struct ExecParams {
  std::string SessionID;
  std::string Cwd;
  std::vector<std::string> Argv;
  std::vector<std::string> Env;  // "key=value"
  std::int64_t TimeoutSec = 0;
  static void Describe(rec::Record<ExecParams>& r);
};

struct ShellParams {
  std::string SessionID;
  std::string Action;  // "cd", "env", "run" (also empty), "reset"
  std::string Dir;
  std::string Key;
  std::string Value;
  bool Unset = false;
  std::vector<std::string> Argv;
  std::int64_t TimeoutSec = 0;
  static void Describe(rec::Record<ShellParams>& r);
};

struct SnapshotParams {
  std::string SessionID;
  std::vector<std::string> Roots;
  bool IncludeIgnored = false;
  static void Describe(rec::Record<SnapshotParams>& r);
};

struct FileInfo {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  bool IsSymlink = false;
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;
  static void Describe(rec::Record<FileInfo>& r);
  bool operator==(const FileInfo&) const = default;
};

struct ReadResult {
  Bytes Data;
  static void Describe(rec::Record<ReadResult>& r);
};

struct GrepMatch {
  std::string Path;
  std::int64_t Line = 0;
  std::string Text;
  static void Describe(rec::Record<GrepMatch>& r);
  bool operator==(const GrepMatch&) const = default;
};

struct ExecResult {
  std::string Output;
  int ExitCode = 0;
  bool Truncated = false;
  bool TimedOut = false;
  static void Describe(rec::Record<ExecResult>& r);
};

struct FileState {
  bool Exists = false;
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;
  std::string Sha256;
  static void Describe(rec::Record<FileState>& r);
  bool operator==(const FileState&) const = default;
};

/// The result of "scope.register" and "write": {"ok":true}.
struct OkResult {
  bool Ok = true;
  static void Describe(rec::Record<OkResult>& r);
};

/// Writes the 4-byte length and then `body`, as two writes. An empty body
/// or one over kMaxFrame fails with "helper: frame length N out of range"
/// and writes nothing.
global::Error WriteFrame(ByteWriter& w, std::string_view body);
/// Reads one frame. A length of 0 or over `max` fails with "helper: frame
/// length N out of range (max M)" before the body is read; a stream that
/// ends before the first byte gives kEOF, one that ends inside the frame
/// kUnexpectedEOF.
global::Result<std::string> ReadFrame(ByteReader& r, std::size_t max);

/// A request whose params are the given encoded JSON (empty: left out).
global::Error WriteRequest(ByteWriter& w, std::int64_t id, std::string_view op, std::string_view params);
/// One response frame; a body that is no response fails with "helper:
/// decode response: <reason>".
global::Result<Response> ReadResponse(ByteReader& r);
/// One hello frame; failure text "helper: decode hello: <reason>".
global::Result<Hello> ReadHello(ByteReader& r);
/// One request frame (the helper's side); failure text "helper: decode
/// request: <reason>".
global::Result<Request> ReadRequest(ByteReader& r);

}  // namespace agents::remote::helper
