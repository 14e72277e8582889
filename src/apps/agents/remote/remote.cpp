#include "apps/agents/remote/remote.hpp"

#include "global/format.hpp"

namespace agents::remote {

const global::Error ErrOffline = global::Error::New("remote: machine offline");
const global::Error ErrConnLost = global::Error::New("remote: connection lost");
const global::Error ErrNotExist = global::Error::New("file does not exist");
const global::Error ErrHostKeyMismatch = global::Error::New("remote: HOST KEY MISMATCH");

global::Error HostKeyUnknown(std::string fingerprint) {
  std::string text = "remote: host key not trusted (fingerprint " + fingerprint + ")";
  return global::Error::WithPayload(std::move(text), ErrHostKeyUnknown{std::move(fingerprint)});
}

const ErrHostKeyUnknown* AsHostKeyUnknown(const global::Error& err) { return err.As<ErrHostKeyUnknown>(); }

global::Error NotExist(const std::string& path) { return global::Errorf("%w: %s", ErrNotExist, path); }

std::string DialAddress(const std::string& host, int port) {
  const int p = port == 0 ? 22 : port;
  if (host.find(':') != std::string::npos) return global::Sprintf("[%s]:%d", host, p);
  return global::Sprintf("%s:%d", host, p);
}

json::Value ToJSON(const FileInfo& f) {
  return json::Value{{"name", f.Name},   {"path", f.Path}, {"isDir", f.IsDir},
                     {"isSymlink", f.IsSymlink}, {"size", f.Size}, {"mtimeUnix", f.MtimeUnix}};
}

json::Value ToJSON(const FileState& f) {
  return json::Value{{"exists", f.Exists}, {"size", f.Size}, {"mtimeUnix", f.MtimeUnix}, {"sha256", f.Sha256}};
}

json::Value ToJSON(const GrepMatch& m) { return json::Value{{"path", m.Path}, {"line", m.Line}, {"text", m.Text}}; }

}  // namespace agents::remote
