#include "apps/agents/remote/helper/wire.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "codec/base64.hpp"
#include "global/format.hpp"
#include "global/json_valid.hpp"

namespace agents::remote::helper {

const global::Error kEOF = global::Error::New("EOF");
const global::Error kUnexpectedEOF = global::Error::New("unexpected EOF");

global::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return global::Errorf("read: %s", std::strerror(errno));
  }
}

global::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return global::Errorf("write: %s", std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::string Bytes::String() const { return codec::Base64Encode(data, codec::kStdEncoding); }

global::Result<Bytes> Bytes::Parse(std::string_view text) {
  auto raw = codec::Base64Decode(text, codec::kStdEncoding);
  if (!raw.ok()) return raw.error();
  return Bytes{std::move(raw).value()};
}

void Hello::Describe(rec::Record<Hello>& r) {
  r.Name("helper.Hello");
  r.Field("ProtocolVersion", &Hello::ProtocolVersion).Json("protocolVersion");
  r.Field("BinaryVersion", &Hello::BinaryVersion).Json("binaryVersion");
  r.Field("Features", &Hello::Features).Json("features");
}

void Request::Describe(rec::Record<Request>& r) {
  r.Name("helper.Request");
  r.Field("ID", &Request::ID).Json("id");
  r.Field("Op", &Request::Op).Json("op");
  r.Field("Params", &Request::Params).Json("params").OmitEmpty();
}

void Response::Describe(rec::Record<Response>& r) {
  r.Name("helper.Response");
  r.Field("ID", &Response::ID).Json("id");
  r.Field("Ok", &Response::Ok).Json("ok");
  r.Field("Result", &Response::Result).Json("result").OmitEmpty();
  r.Field("Error", &Response::Error).Json("error").OmitEmpty();
}

void RegisterParams::Describe(rec::Record<RegisterParams>& r) {
  r.Name("helper.RegisterParams");
  r.Field("SessionID", &RegisterParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Base", &RegisterParams::Base).Json("base").OmitEmpty();
  r.Field("Roots", &RegisterParams::Roots).Json("roots");
}

void StatParams::Describe(rec::Record<StatParams>& r) {
  r.Name("helper.StatParams");
  r.Field("SessionID", &StatParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Path", &StatParams::Path).Json("path");
}

void ListParams::Describe(rec::Record<ListParams>& r) {
  r.Name("helper.ListParams");
  r.Field("SessionID", &ListParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Path", &ListParams::Path).Json("path");
}

void GlobParams::Describe(rec::Record<GlobParams>& r) {
  r.Name("helper.GlobParams");
  r.Field("SessionID", &GlobParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Pattern", &GlobParams::Pattern).Json("pattern");
}

void GrepParams::Describe(rec::Record<GrepParams>& r) {
  r.Name("helper.GrepParams");
  r.Field("SessionID", &GrepParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Pattern", &GrepParams::Pattern).Json("pattern");
  r.Field("Paths", &GrepParams::Paths).Json("paths").OmitEmpty();
  r.Field("IgnoreCase", &GrepParams::IgnoreCase).Json("ignoreCase").OmitEmpty();
  r.Field("MaxMatches", &GrepParams::MaxMatches).Json("maxMatches").OmitEmpty();
}

void WriteParams::Describe(rec::Record<WriteParams>& r) {
  r.Name("helper.WriteParams");
  r.Field("SessionID", &WriteParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Path", &WriteParams::Path).Json("path");
  r.Field("Data", &WriteParams::Data).Json("data");
  r.Field("Mode", &WriteParams::Mode).Json("mode");
}

void ExecParams::Describe(rec::Record<ExecParams>& r) {
  r.Name("helper.ExecParams");
  r.Field("SessionID", &ExecParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Cwd", &ExecParams::Cwd).Json("cwd").OmitEmpty();
  r.Field("Argv", &ExecParams::Argv).Json("argv");
  r.Field("Env", &ExecParams::Env).Json("env").OmitEmpty();
  r.Field("TimeoutSec", &ExecParams::TimeoutSec).Json("timeoutSec").OmitEmpty();
}

void ShellParams::Describe(rec::Record<ShellParams>& r) {
  r.Name("helper.ShellParams");
  r.Field("SessionID", &ShellParams::SessionID).Json("sessionID").OmitEmpty();
  r.Field("Action", &ShellParams::Action).Json("action");
  r.Field("Dir", &ShellParams::Dir).Json("dir").OmitEmpty();
  r.Field("Key", &ShellParams::Key).Json("key").OmitEmpty();
  r.Field("Value", &ShellParams::Value).Json("value").OmitEmpty();
  r.Field("Unset", &ShellParams::Unset).Json("unset").OmitEmpty();
  r.Field("Argv", &ShellParams::Argv).Json("argv").OmitEmpty();
  r.Field("TimeoutSec", &ShellParams::TimeoutSec).Json("timeoutSec").OmitEmpty();
}

void SnapshotParams::Describe(rec::Record<SnapshotParams>& r) {
  r.Name("helper.SnapshotParams");
  r.Field("SessionID", &SnapshotParams::SessionID).Json("sessionID");
  r.Field("Roots", &SnapshotParams::Roots).Json("roots");
  r.Field("IncludeIgnored", &SnapshotParams::IncludeIgnored).Json("includeIgnored");
}

void FileInfo::Describe(rec::Record<FileInfo>& r) {
  r.Name("helper.FileInfo");
  r.Field("Name", &FileInfo::Name).Json("name");
  r.Field("Path", &FileInfo::Path).Json("path");
  r.Field("IsDir", &FileInfo::IsDir).Json("isDir");
  r.Field("IsSymlink", &FileInfo::IsSymlink).Json("isSymlink");
  r.Field("Size", &FileInfo::Size).Json("size");
  r.Field("MtimeUnix", &FileInfo::MtimeUnix).Json("mtimeUnix");
}

void ReadResult::Describe(rec::Record<ReadResult>& r) {
  r.Name("helper.ReadResult");
  r.Field("Data", &ReadResult::Data).Json("data");
}

void GrepMatch::Describe(rec::Record<GrepMatch>& r) {
  r.Name("helper.GrepMatch");
  r.Field("Path", &GrepMatch::Path).Json("path");
  r.Field("Line", &GrepMatch::Line).Json("line");
  r.Field("Text", &GrepMatch::Text).Json("text");
}

void ExecResult::Describe(rec::Record<ExecResult>& r) {
  r.Name("helper.ExecResult");
  r.Field("Output", &ExecResult::Output).Json("output");
  r.Field("ExitCode", &ExecResult::ExitCode).Json("exitCode");
  r.Field("Truncated", &ExecResult::Truncated).Json("truncated");
  r.Field("TimedOut", &ExecResult::TimedOut).Json("timedOut").OmitEmpty();
}

void FileState::Describe(rec::Record<FileState>& r) {
  r.Name("helper.FileState");
  r.Field("Exists", &FileState::Exists).Json("exists");
  r.Field("Size", &FileState::Size).Json("size");
  r.Field("MtimeUnix", &FileState::MtimeUnix).Json("mtimeUnix");
  r.Field("Sha256", &FileState::Sha256).Json("sha256");
}

void OkResult::Describe(rec::Record<OkResult>& r) {
  r.Name("helper.OkResult");
  r.Field("Ok", &OkResult::Ok).Json("ok");
}

global::Error WriteFrame(ByteWriter& w, std::string_view body) {
  if (body.empty() || body.size() > kMaxFrame) {
    return global::Errorf("helper: frame length %d out of range", static_cast<std::int64_t>(body.size()));
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (auto err = w.Write(std::string_view(header, 4)); err) return err;
  return w.Write(body);
}

namespace {

// Fills `buf` whole: kEOF when the stream ends before the first byte and
// `at_start`, kUnexpectedEOF when it ends later.
global::Error ReadFull(ByteReader& r, char* buf, std::size_t n, bool at_start) {
  std::size_t have = 0;
  while (have < n) {
    auto got = r.Read(buf + have, n - have);
    if (!got.ok()) return got.error();
    if (*got == 0) return (have == 0 && at_start) ? kEOF : kUnexpectedEOF;
    have += *got;
  }
  return {};
}

// Envelopes carry their payload verbatim: the record reader gives it back
// re-serialised, so the written text is taken from the body instead.
void KeepVerbatim(const std::string& body, Request& r) {
  if (auto raw = json::RawMember(body, "params")) r.Params.text = std::string(*raw);
}
void KeepVerbatim(const std::string& body, Response& r) {
  if (auto raw = json::RawMember(body, "result")) r.Result.text = std::string(*raw);
}
void KeepVerbatim(const std::string&, Hello&) {}

template <class T>
global::Result<T> ReadRecord(ByteReader& r, std::string_view what) {
  auto body = ReadFrame(r, kMaxFrame);
  if (!body.ok()) return body.error();
  // The record reader takes null for an empty record; an envelope is
  // always an object.
  const auto first = body->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*body)[first] != '{') {
    return global::Errorf("helper: decode %s: body is not a JSON object", what);
  }
  T out;
  if (auto err = rec::FromJSON(*body, out); err) return global::Errorf("helper: decode %s: %w", what, err);
  KeepVerbatim(*body, out);
  return out;
}

}  // namespace

global::Result<std::string> ReadFrame(ByteReader& r, std::size_t max) {
  unsigned char header[4];
  if (auto err = ReadFull(r, reinterpret_cast<char*>(header), 4, true); err) return err;
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > max) {
    return global::Errorf("helper: frame length %d out of range (max %d)", static_cast<std::int64_t>(n),
                          static_cast<std::int64_t>(max));
  }
  std::string body(n, '\0');
  if (auto err = ReadFull(r, body.data(), n, false); err) return err;
  return body;
}

global::Error WriteRequest(ByteWriter& w, std::int64_t id, std::string_view op, std::string_view params) {
  Request req;
  req.ID = id;
  req.Op = std::string(op);
  req.Params.text = std::string(params);
  return WriteFrame(w, rec::ToJSON(req));
}

global::Result<Response> ReadResponse(ByteReader& r) { return ReadRecord<Response>(r, "response"); }
global::Result<Hello> ReadHello(ByteReader& r) { return ReadRecord<Hello>(r, "hello"); }
global::Result<Request> ReadRequest(ByteReader& r) { return ReadRecord<Request>(r, "request"); }

}  // namespace agents::remote::helper
