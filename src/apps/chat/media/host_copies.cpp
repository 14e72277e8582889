// Media of servers joined from another instance: a blob missing here is
// downloaded from the host once and kept as an ordinary complete row; a
// byte range of one not held yet is passed through from the host; and a
// member's own upload is copied to the host under the same id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/media/uploads.hpp"
#include "apps/chat/records.hpp"
#include "codec/uuid.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/random.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr std::int64_t kMiB = 1048576;
// How long a mirror waits out a host's 429 before it tries again.
constexpr auto kMirrorRetryWait = std::chrono::seconds(5);

int HeaderInt(const httpclient::HTTPHeader& h, std::string_view name) {
  const std::string v = h.Get(name);
  int n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  return r.ec == std::errc() && r.ptr == v.data() + v.size() && n >= 0 ? n : 0;
}

bool ParseOffset(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

// The file a download writes before it is complete.
struct PartFile {
  std::string path;
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

global::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return global::Errorf("write: %s", std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A multipart form of text fields and one file part.
struct FormBody {
  std::string content_type, body;
};

global::Result<FormBody> BuildForm(const std::vector<std::pair<std::string, std::string>>& fields,
                                   std::string_view file_field, std::string_view file_name, std::string_view data) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto token = global::GenerateRandomString(32);
    if (!token.ok()) return token.error();
    const std::string boundary = "----chatmirror" + *token;
    // The boundary may not occur in any part.
    if (data.find(boundary) != std::string_view::npos) continue;
    std::string body;
    body.reserve(data.size() + 512);
    for (const auto& [name, value] : fields) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(file_field) +
            "\"; filename=\"" + std::string(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(data);
    body += "\r\n--" + boundary + "--\r\n";
    return FormBody{"multipart/form-data; boundary=" + boundary, std::move(body)};
  }
  return global::Error::New("no boundary outside the data");
}

global::Result<std::string> ReadRange(int fd, std::int64_t offset, std::int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return global::Errorf("read: %s", std::strerror(errno));
    if (n == 0) return global::Error::New("file shorter than expected");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

struct OpenBlob {
  int fd = -1;
  std::int64_t size = 0;
  ~OpenBlob() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a kept blob for a copy to a host; false, logged under `what`, when
// it cannot be read.
bool OpenForCopy(const char* what, const std::string& path, const std::string& blob_id, OpenBlob& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    Log().Errorf("%s %s: open failed: %s", what, blob_id, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    Log().Errorf("%s %s: stat failed: %s", what, blob_id, std::strerror(errno));
    return false;
  }
  f.size = static_cast<std::int64_t>(st.st_size);
  return true;
}

// Whether a whole copy of `size` bytes fits the one-shot cap; logs why not.
bool FitsOneShot(const char* what, const std::string& blob_id, std::int64_t size, const OneShotCap& cap) {
  if (size <= cap.limit) return true;
  if (cap.clamped) {
    Log().Errorf("%s %s: blob (%d bytes) exceeds externalapi.auth body cap %d \xE2\x80\x94 raise the host setting or "
                 "lower chat.oneShotMaxKB",
                 what, blob_id, size, cap.limit);
  } else {
    Log().Infof("%s %s: skipping %d-byte blob over the %d KB one-shot cap", what, blob_id, size, cap.limit / 1024);
  }
  return false;
}

}  // namespace

std::optional<std::string> ClampProxyRange(std::string_view header, std::int64_t cap) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::string_view ranges = header.substr(kUnit.size());
  // Of several ranges only the first is passed on; a 206 may answer less.
  ranges = ranges.substr(0, ranges.find(','));
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = ranges.substr(0, dash), last = ranges.substr(dash + 1);
  std::int64_t a = 0, b = 0;
  if (first.empty()) {
    if (!ParseOffset(last, b) || b == 0) return std::nullopt;
    return "bytes=-" + std::to_string(std::min(b, cap));
  }
  if (!ParseOffset(first, a)) return std::nullopt;
  if (last.empty()) {
    b = a + cap - 1;
  } else {
    if (!ParseOffset(last, b) || b < a) return std::nullopt;
    b = std::min(b, a + cap - 1);
  }
  return "bytes=" + std::to_string(a) + "-" + std::to_string(b);
}

namespace media {

bool Room::UserIsServerMember(const db::DB& h, std::uint64_t user_id, const std::string& server) const {
  if (user_id == 0) return false;
  const std::string pubkey = env_.identity_pubkey(h, user_id);
  return !pubkey.empty() && env_.live_member(h, server, pubkey);
}

namespace {

// The joined servers on which both keys are live members, as the store
// lists them.
std::vector<ChatServer> SharedRemoteServers(const db::DB& h, const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return {};
  auto rows = h.Find<ChatServer>(
      "host_url <> '' AND id IN (SELECT x.server_id FROM chat_members x JOIN chat_members y ON x.server_id = "
      "y.server_id WHERE x.pubkey = ? AND y.pubkey = ? AND x.removed_at IS NULL AND y.removed_at IS NULL)",
      {a, b});
  return rows.ok() ? std::move(*rows) : std::vector<ChatServer>{};
}

// One signed download of `row.BlobID` from a host into a new file at the
// place `row` names, written as a ".part" file and renamed once complete;
// the row's fields come from the host's headers. `ask_another` tells that
// the host could not be reached or did not answer 200, so another host
// may still hold the blob.
global::Error DownloadBlobFromHost(const context::Context& ctx, const MediaStore& media, const HostLink& host,
                                   ChatMediaBlob& row, bool& ask_another) {
  ask_another = false;
  const std::string final_path = media.PathOf(row);
  PartFile part{.path = final_path + std::string(kPartSuffix)};
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (part.fd < 0) {
    part.path.clear();
    return global::Errorf("create cache file: %s", std::strerror(errno));
  }
  const auto limits = media.Limits();
  // The largest blob an upload may make: the chunked limit and the 32
  // bytes every chunk adds.
  const std::int64_t cap = (limits ? limits->chunked_max_mb : 2048) * kMiB + kChunkOverhead * (std::int64_t{1} << 20);
  int status = 0;
  std::string refused;
  httpclient::HTTPHeader head;
  std::int64_t written = 0;
  httpclient::HTTPRequest req{
      .should_abort = [&ctx] { return ctx.IsDone(); },
      .max_response_bytes = static_cast<std::uint64_t>(cap),
      .body_sink = [&](std::string_view chunk) -> global::Error {
        if (status != 200) return global::Errorf("host answered %d", status);
        if (!refused.empty()) return global::Error::New(refused);
        written += static_cast<std::int64_t>(chunk.size());
        return WriteAll(part.fd, chunk);
      },
      .on_head =
          [&](int code, const httpclient::HTTPHeader& headers) {
            status = code;
            head = headers;
            // A declared length over the instance cap stops the download
            // before its first byte is written.
            std::int64_t declared = 0;
            const std::string length = headers.Get("Content-Length");
            if (code == 200 && ParseOffset(length, declared)) refused = media.CapRejects(declared);
          },
  };
  auto r = host.download("/extapi/chat/v1/media/" + row.BlobID, std::move(req));
  if (!r.ok() && status == 0) {
    ask_another = true;
    return r.error();
  }
  if (status == 0 && r.ok()) status = r->status_code;
  if (status != 200) {
    ask_another = true;
    return global::Errorf("host answered %d", status);
  }
  if (!r.ok()) return r.error();
  if (head.Get("X-Chat-Server-Id").empty()) head = r->headers;
  // The host names the blob's place; a copy only ever lands in the place
  // it was asked for.
  if (head.Get("X-Chat-Server-Id") != row.ServerID) {
    return global::Errorf("host placed the blob in server %q", head.Get("X-Chat-Server-Id"));
  }
  if (std::string s = media.CapRejects(written); !s.empty()) return global::Error::New(s);
  if (::fsync(part.fd) != 0) return global::Errorf("sync cache file: %s", std::strerror(errno));
  ::close(part.fd);
  part.fd = -1;
  if (::rename(part.path.c_str(), final_path.c_str()) != 0) {
    return global::Errorf("rename cache file: %s", std::strerror(errno));
  }
  part.path.clear();
  row.ChannelID = head.Get("X-Chat-Channel-Id");
  row.MimeType = head.Get("X-Chat-Mime-Type");
  row.FormatVersion = std::max(1, HeaderInt(head, "X-Chat-Format-Version"));
  row.ChunkSize = HeaderInt(head, "X-Chat-Chunk-Size");
  row.TotalChunks = HeaderInt(head, "X-Chat-Total-Chunks");
  row.SizeBytes = written;
  row.Status = std::string(kBlobComplete);
  row.CreatedAt = global::Time::Now();
  return {};
}

}  // namespace

global::Error Room::FetchAndCacheBlobFromHost(const context::Context& ctx, const db::DB& h, const std::string& blob,
                                              const std::string& server, std::uint64_t user_id) {
  if (!ValidBlobID(blob) || !ValidMediaServerID(server) || server == kDMMediaServer) {
    return global::Errorf("blob %q of server %q cannot be fetched", blob, server);
  }
  return env_.host_fetch(user_id, [&]() -> global::Error {
    const std::shared_ptr<std::mutex> blob_lock = env_.blob_lock(blob);
    std::lock_guard lock(*blob_lock);
    // A download that finished while this one waited leaves its row.
    if (auto n = h.Count<ChatMediaBlob>("blob_id = ?", {blob}); n.ok() && *n > 0) return {};
    auto host = env_.host(h, server, user_id);
    if (!host.ok()) return host.error();
    const MediaStore media = env_.media(h);
    if (auto err = media.EnsureDir(server)) return err;
    auto name = codec::NewUUIDv4();
    if (!name.ok()) return name.error();
    ChatMediaBlob row{.BlobID = blob, .ServerID = server, .DiskFilename = *name};
    bool ask_another = false;
    if (auto err = DownloadBlobFromHost(ctx, media, *host, row, ask_another)) return err;
    if (auto err = h.Insert(row)) {
      ::unlink(media.PathOf(row).c_str());
      return global::Errorf("store cached row: %w", err);
    }
    return {};
  });
}

global::Error Room::FetchAndCacheDMBlobFromHost(const context::Context& ctx, const db::DB& h,
                                                const std::string& blob, const std::string& dm,
                                                std::uint64_t user_id) {
  if (!ValidBlobID(blob)) return global::Errorf("blob %q cannot be fetched", blob);
  auto conv = user_id == 0 ? global::Result<ChatDMConversation>(global::errs::kNotFound)
                           : h.First<ChatDMConversation>("id = ? AND owner_user_id = ?",
                                                         {dm, static_cast<std::int64_t>(user_id)});
  if (!conv.ok()) return global::Error::New("not a dm participant");
  const std::string me = env_.identity_pubkey(h, user_id);
  if (me.empty()) return global::Error::New("no chat identity for user");
  // Nothing more comes from a partner either side has blocked.
  if (dm::BlockedBetween(store_, me, conv->PeerPubkey)) return global::Error::New("the conversation is blocked");
  return env_.host_fetch(user_id, [&]() -> global::Error {
    const std::shared_ptr<std::mutex> blob_lock = env_.blob_lock(blob);
    std::lock_guard lock(*blob_lock);
    if (auto n = h.Count<ChatMediaBlob>("blob_id = ?", {blob}); n.ok() && *n > 0) return {};
    const MediaStore media = env_.media(h);
    if (auto err = media.EnsureDir(kDMMediaServer)) return err;
    std::set<std::string> asked;
    for (const ChatServer& server : SharedRemoteServers(h, me, conv->PeerPubkey)) {
      // Two shared servers of one host give the same answer.
      if (!asked.insert(server.HostURL).second) continue;
      auto host = env_.host(h, server.ID, user_id);
      if (!host.ok()) continue;
      auto name = codec::NewUUIDv4();
      if (!name.ok()) return name.error();
      ChatMediaBlob row{.BlobID = blob, .ServerID = std::string(kDMMediaServer), .DiskFilename = *name};
      bool ask_another = false;
      if (auto err = DownloadBlobFromHost(ctx, media, *host, row, ask_another)) {
        if (ask_another) continue;
        return err;
      }
      row.ChannelID = dm;
      row.PeerPubkey = conv->PeerPubkey;
      if (auto err = h.Insert(row)) {
        ::unlink(media.PathOf(row).c_str());
        return global::Errorf("store cached row: %w", err);
      }
      return {};
    }
    return global::Error::New("blob not found on any shared host");
  });
}

void Room::ProxyRangeFromHost(web::Ctx& c, const db::DB& h, const std::string& range, const std::string& blob,
                              const std::string& server, std::uint64_t user_id) {
  auto host = env_.host(h, server, user_id);
  if (!ValidBlobID(blob) || !host.ok()) return (void)c.Status(404);
  httpclient::HTTPRequest req{
      // The request's own end (client gone, deadline) stops the transfer too.
      .should_abort = [ctx = &c.Context()] { return ctx->IsDone(); },
      .max_response_bytes = static_cast<std::uint64_t>(kProxyRangeCap) + 1,
  };
  req.headers.Set("Range", range);
  // The host's answer, up to kProxyRangeCap bytes, is read while the
  // request is parked, within the user's slots.
  std::optional<global::Result<httpclient::HTTPResponse>> r;
  global::Error err = env_.host_fetch(user_id, [&]() -> global::Error {
    r.emplace(host->get("/extapi/chat/v1/media/" + blob, std::move(req), kProxyRangeTimeout));
    return r->ok() ? global::Error{} : r->error();
  });
  if (err.Is(kErrTooManyProxyFetches)) return (void)c.Status(429);
  if (err || !r) {
    Log().Warnf("Cross-instance media range failed for %s: %v", blob, err);
    return (void)c.Status(404);
  }
  httpclient::HTTPResponse& res = **r;
  if (res.status_code != 206 && res.status_code != 200 && res.status_code != 416) return (void)c.Status(404);
  if (const std::string place = res.headers.Get("X-Chat-Server-Id"); !place.empty() && place != server) {
    return (void)c.Status(404);
  }
  for (const char* name : {"Content-Range", "X-Chat-Server-Id", "X-Chat-Channel-Id", "X-Chat-Mime-Type",
                           "X-Chat-Format-Version", "X-Chat-Chunk-Size", "X-Chat-Total-Chunks"}) {
    if (const std::string v = res.headers.Get(name); !v.empty()) c.Set(name, v);
  }
  c.Set("Accept-Ranges", "bytes");
  c.Status(res.status_code);
  // The bytes are ciphertext; the host does not choose how a browser reads them.
  c.Send(std::move(res.body), "application/octet-stream");
}

void Room::MirrorBlobToHost(std::uint64_t user_id, const ChatMediaBlob& row, std::stop_token stop) {
  if (row.ServerID.empty() || row.ServerID == kDMMediaServer) return;
  if (!store_) return;
  auto host = env_.host(store_, row.ServerID, user_id);
  if (!host.ok()) return;  // hosted here, or no member key: nothing to copy
  const MediaStore media = env_.media(store_);
  const std::string path = media.PathOf(row);
  OpenBlob f;
  if (!OpenForCopy("Mirror", path, row.BlobID, f)) return;
  if (row.FormatVersion == 2) return MirrorChunkedToHost(f.fd, f.size, *host, row, stop);
  if (!FitsOneShot("Mirror", row.BlobID, f.size, OneShotCapBytes(row.UploaderUserID))) return;
  auto data = ReadRange(f.fd, 0, f.size);
  if (!data.ok()) return Log().Errorf("Mirror %s: open failed: %v", row.BlobID, data.error());
  auto form = BuildForm({{"mimeType", row.MimeType}, {"blobId", row.BlobID}}, "file", "blob", *data);
  if (!form.ok()) return Log().Errorf("Mirror %s: build body: %v", row.BlobID, form.error());
  auto r = host->post("/extapi/chat/v1/servers/" + row.ServerID + "/channels/" + row.ChannelID + "/media/upload",
                      form->content_type, form->body, kMirrorRetryWait, stop);
  if (!r.ok()) return Log().Errorf("Mirror %s: upload failed: %v", row.BlobID, r.error());
  if (r->status_code != 200) Log().Errorf("Mirror %s: upload rejected: %d", row.BlobID, r->status_code);
}

void Room::MirrorChunkedToHost(int fd, std::int64_t size, const HostLink& host, const ChatMediaBlob& row,
                               std::stop_token stop) {
  const std::int64_t chunk = row.ChunkSize, chunks = row.TotalChunks;
  if (!(chunk > 0 && chunks > 0 && chunk * (chunks - 1) < size - kChunkOverhead * chunks)) {
    return Log().Errorf("Mirror %s: wire size %d does not decode to a declared plaintext total for %d chunks of %d "
                        "\xE2\x80\x94 aborting",
                        row.BlobID, size, chunks, chunk);
  }
  const json::Value init{{"serverId", row.ServerID},         {"channelId", row.ChannelID},
                         {"mimeType", row.MimeType},         {"totalSize", size - kChunkOverhead * chunks},
                         {"chunkSize", chunk},               {"totalChunks", chunks},
                         {"blobId", row.BlobID}};
  auto r = host.post("/extapi/chat/v1/media/upload/init", "application/json", init.dump(), kMirrorRetryWait, stop);
  if (!r.ok()) return Log().Errorf("Mirror %s: init failed: %v", row.BlobID, r.error());
  auto reply = json::Parse(r->body);
  if (!reply.ok() || !reply->is_object()) {
    return Log().Errorf("Mirror %s: parse init: %v", row.BlobID,
                        reply.ok() ? global::Error::New("not an object") : reply.error());
  }
  if (reply->value("result", false) != true) return Log().Errorf("Mirror %s: init rejected", row.BlobID);
  if (const json::Value* data = reply->contains("data") ? &(*reply)["data"] : nullptr;
      data && data->is_object() && data->value("status", std::string()) == kBlobComplete) {
    return;  // the host holds it already
  }
  const std::int64_t wire = chunk + kChunkOverhead;
  for (std::int64_t i = 0; i < chunks; ++i) {
    const std::int64_t from = wire * i, to = std::min(wire * (i + 1), size);
    auto bytes = ReadRange(fd, from, to - from);
    if (!bytes.ok()) return Log().Errorf("Mirror %s: build chunk %d: %v", row.BlobID, i, bytes.error());
    auto form = BuildForm({{"chunkIndex", std::to_string(i)}}, "file", "chunk", *bytes);
    if (!form.ok()) return Log().Errorf("Mirror %s: build chunk %d: %v", row.BlobID, i, form.error());
    auto sent = host.post("/extapi/chat/v1/media/" + row.BlobID + "/upload-chunk", form->content_type, form->body,
                          kMirrorRetryWait, stop);
    if (!sent.ok()) return Log().Errorf("Mirror %s: chunk %d failed: %v", row.BlobID, i, sent.error());
    if (sent->status_code != 200) {
      return Log().Errorf("Mirror %s: chunk %d rejected: %d", row.BlobID, i, sent->status_code);
    }
  }
  auto fin = host.post("/extapi/chat/v1/media/" + row.BlobID + "/finalize", "application/json", "", kMirrorRetryWait,
                       stop);
  if (!fin.ok()) return Log().Errorf("Mirror %s: finalize failed: %v", row.BlobID, fin.error());
  if (fin->status_code != 200) Log().Errorf("Mirror %s: finalize rejected: %d", row.BlobID, fin->status_code);
}

void Room::MirrorDMBlobToHost(std::uint64_t user_id, const ChatMediaBlob& row, std::stop_token stop) {
  if (!store_ || row.ServerID != kDMMediaServer || row.UploaderPubkey.empty()) return;
  auto conv = store_.First<ChatDMConversation>("id = ? AND owner_user_id = ?",
                                               {row.ChannelID, static_cast<std::int64_t>(user_id)});
  if (!conv.ok() || conv->PeerPubkey.empty()) return;
  // A blocked partner is sent nothing, so no host keeps a copy for them.
  if (dm::BlockedBetween(store_, row.UploaderPubkey, conv->PeerPubkey)) return;
  const std::vector<ChatServer> servers = SharedRemoteServers(store_, row.UploaderPubkey, conv->PeerPubkey);
  if (servers.empty()) return;
  const MediaStore media = env_.media(store_);
  OpenBlob f;
  if (!OpenForCopy("DM mirror", media.PathOf(row), row.BlobID, f)) return;
  if (!FitsOneShot("DM mirror", row.BlobID, f.size, OneShotCapBytes(row.UploaderUserID))) return;
  auto data = ReadRange(f.fd, 0, f.size);
  if (!data.ok()) return Log().Errorf("DM mirror %s: open failed: %v", row.BlobID, data.error());
  std::vector<std::pair<std::string, std::string>> fields{{"mimeType", row.MimeType},
                                                          {"blobId", row.BlobID},
                                                          {"peerPubkey", conv->PeerPubkey},
                                                          {"formatVersion", std::to_string(row.FormatVersion)}};
  // Chunked DM blobs travel whole, with their layout.
  if (row.ChunkSize > 0) {
    fields.emplace_back("chunkSize", std::to_string(row.ChunkSize));
    fields.emplace_back("totalChunks", std::to_string(row.TotalChunks));
  }
  auto form = BuildForm(fields, "file", "blob", *data);
  if (!form.ok()) return Log().Errorf("DM mirror %s: build body: %v", row.BlobID, form.error());
  std::set<std::string> sent;
  for (const ChatServer& server : servers) {
    if (stop.stop_requested()) return;
    // Two shared servers of one host need one copy there.
    if (!sent.insert(server.HostURL).second) continue;
    auto host = env_.host(store_, server.ID, user_id);
    if (!host.ok()) continue;
    auto r = host->post("/extapi/chat/v1/dms/media", form->content_type, form->body, kMirrorRetryWait, stop);
    if (!r.ok()) {
      Log().Errorf("DM mirror %s: upload failed: %v", row.BlobID, r.error());
    } else if (r->status_code != 200) {
      Log().Errorf("DM mirror %s: upload rejected: %d", row.BlobID, r->status_code);
    }
  }
}

void Room::MirrorInBackground(std::uint64_t user_id, const ChatMediaBlob& row) {
  const bool dm = row.ServerID == kDMMediaServer;
  if (!dm && !env_.server_remote(row.ServerID)) return;
  // Copies still queued at shutdown are dropped: a mirror is best effort.
  auto task = [this, user_id, dm, copy = row](std::stop_token stop) {
    if (stop.stop_requested()) return;
    if (dm) return MirrorDMBlobToHost(user_id, copy, stop);
    MirrorBlobToHost(user_id, copy, stop);
  };
  if (!env_.in_mirror_pool(std::function<void(std::stop_token)>(std::move(task)))) {
    Log().Warnf("Mirror %s: dropped, the mirror queue is full", row.BlobID);
  }
}

}  // namespace media
}  // namespace chat
