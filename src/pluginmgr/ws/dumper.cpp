#include "pluginmgr/ws/dumper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/base64.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "httpclient/client.hpp"

namespace pluginmgr::ws {
namespace {

std::string_view FrameTypeName(int t) {
  switch (t) {
    case kTextFrame: return "text";
    case kBinaryFrame: return "binary";
    case kCloseFrame: return "close";
    case kPingFrame: return "ping";
    case kPongFrame: return "pong";
    default: return "unknown";
  }
}

struct wsDumpRecord {
  std::string Ts;
  std::string ConnectionID;
  std::string URL;
  std::string Direction;
  std::string FrameType;
  std::int64_t Bytes = 0;
  std::string Text;
  std::string BinaryBase64;
  static void Describe(rec::Record<wsDumpRecord>& r) {
    r.Name("ws.wsDumpRecord");
    r.Field("Ts", &wsDumpRecord::Ts).Json("ts");
    r.Field("ConnectionID", &wsDumpRecord::ConnectionID).Json("connectionId");
    r.Field("URL", &wsDumpRecord::URL).Json("url").OmitEmpty();
    r.Field("Direction", &wsDumpRecord::Direction).Json("direction");
    r.Field("FrameType", &wsDumpRecord::FrameType).Json("frameType");
    r.Field("Bytes", &wsDumpRecord::Bytes).Json("bytes");
    r.Field("Text", &wsDumpRecord::Text).Json("text").OmitEmpty();
    r.Field("BinaryBase64", &wsDumpRecord::BinaryBase64).Json("binaryBase64").OmitEmpty();
  }
};

struct Fd {
  int fd = -1;
  ~Fd() { ::close(fd); }
};

}  // namespace

global::Result<std::shared_ptr<WSDumper>> WSDumper::OpenFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return global::Errorf("open ws dump %s: %s", path.string(), std::strerror(errno));
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return global::Errorf("chmod ws dump %s: %s", path.string(), std::strerror(e));
  }
  auto file = std::make_shared<Fd>();
  file->fd = fd;
  return std::make_shared<WSDumper>([file](std::string_view line) {
    // One write per line: O_APPEND keeps lines of other writers apart.
    (void)!::write(file->fd, line.data(), line.size());
  });
}

std::string WSDumper::Record(std::string_view direction, std::string_view connection_id, std::string_view url,
                             int frame_type, std::string_view payload) {
  const std::string_view type = FrameTypeName(frame_type);
  wsDumpRecord r{.Ts = global::Time::Now().In(global::Location::Local()).String(),
                 // Keys that travel in a query string stay out of the file.
                 .ConnectionID = httpclient::RedactURL(connection_id),
                 .URL = httpclient::RedactURL(url),
                 .Direction = std::string(direction),
                 .FrameType = std::string(type),
                 .Bytes = static_cast<std::int64_t>(payload.size())};
  if (type == "text" || type == "close" || payload.find('\0') == std::string_view::npos) {
    r.Text = std::string(payload);
  } else {
    r.BinaryBase64 = codec::Base64Encode(payload, codec::kStdEncoding);
  }
  return rec::ToJSON(r);
}

void WSDumper::Write(std::string_view direction, std::string_view connection_id, std::string_view url,
                     int frame_type, std::string_view payload) {
  std::string line = Record(direction, connection_id, url, frame_type, payload);
  line += '\n';
  std::lock_guard lock(mu_);
  if (w_) w_(line);
}

void WSDumper::DumpIn(std::string_view connection_id, std::string_view url, int frame_type,
                      std::string_view payload) {
  Write("in", connection_id, url, frame_type, payload);
}

void WSDumper::DumpOut(std::string_view connection_id, std::string_view url, int frame_type,
                       std::string_view payload) {
  Write("out", connection_id, url, frame_type, payload);
}

}  // namespace pluginmgr::ws
