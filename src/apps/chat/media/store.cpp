#include "apps/chat/media/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "apps/chat/internal/log.hpp"
#include "codec/uuid.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/random.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1073741824;
constexpr std::string_view kBlobPrefix = "blob_";

bool IsAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }

std::int64_t CellInt(const global::Result<db::Rows>& rows) {
  if (!rows.ok() || rows->empty() || rows->rows[0].empty()) return 0;
  const db::Value& v = rows->rows[0][0];
  if (v.IsNull()) return 0;
  return v.Int() != 0 ? v.Int() : static_cast<std::int64_t>(v.Float());
}

// The blob id, then the thumbnail id, of one reference object.
void AddRef(const json::Value& ref, std::vector<std::string>& out) {
  if (!ref.is_object()) return;
  for (const char* key : {"blobId", "thumbnailBlobId"}) {
    auto it = ref.find(key);
    if (it != ref.end() && it->is_string() && !it->get<std::string>().empty()) out.push_back(it->get<std::string>());
  }
}

const json::Value* Member(const json::Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

void AddRefList(const json::Value* list, std::vector<std::string>& out) {
  if (!list || !list->is_array()) return;
  for (const json::Value& e : *list) AddRef(e, out);
}

std::string QuotaKey(const std::string& server, const std::string& pubkey) { return "quota:" + server + ":" + pubkey; }

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

void ChatMediaBlob::Describe(rec::Record<ChatMediaBlob>& r) {
  r.Name("chat.ChatMediaBlob").Table("chat_media_blobs");
  r.Field("ID", &ChatMediaBlob::ID).NoJson().PrimaryKey().AutoIncrement();
  r.Field("BlobID", &ChatMediaBlob::BlobID).Json("blobId").Column("blob_id").NotNull().UniqueIndex("idx_chat_media_blob_id");
  r.Field("ServerID", &ChatMediaBlob::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("ChannelID", &ChatMediaBlob::ChannelID).Json("channelId").Column("channel_id").Index();
  r.Field("UploaderPubkey", &ChatMediaBlob::UploaderPubkey).Json("uploaderPubkey");
  r.Field("PeerPubkey", &ChatMediaBlob::PeerPubkey).Json("peerPubkey").Index();
  r.Field("UploaderUserID", &ChatMediaBlob::UploaderUserID).NoJson().Column("uploader_user_id").Default("0");
  r.Field("MimeType", &ChatMediaBlob::MimeType).Json("mimeType");
  r.Field("SizeBytes", &ChatMediaBlob::SizeBytes).Json("sizeBytes");
  r.Field("DiskFilename", &ChatMediaBlob::DiskFilename).NoJson().NotNull();
  r.Field("FormatVersion", &ChatMediaBlob::FormatVersion).Json("formatVersion").Default("1");
  r.Field("ChunkSize", &ChatMediaBlob::ChunkSize).Json("chunkSize");
  r.Field("TotalChunks", &ChatMediaBlob::TotalChunks).Json("totalChunks");
  r.Field("ReceivedChunks", &ChatMediaBlob::ReceivedChunks).Json("receivedChunks");
  r.Field("Status", &ChatMediaBlob::Status).Json("status").Default("'complete'").Index();
  r.Field("CreatedAt", &ChatMediaBlob::CreatedAt).Json("createdAt");
}

std::string NewBlobID() {
  auto s = global::GenerateRandomString(16);
  if (s.ok()) return std::string(kBlobPrefix) + *s;
  auto u = codec::NewUUIDv4();
  return std::string(kBlobPrefix) + (u.ok() ? *u : std::string());
}

bool ValidBlobID(std::string_view id) {
  if (!id.starts_with(kBlobPrefix)) return false;
  const std::string_view rest = id.substr(kBlobPrefix.size());
  if (rest.size() == 16) return std::all_of(rest.begin(), rest.end(), IsAlnum);
  // The fallback form: a UUID text.
  if (rest.size() != 36) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (rest[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(rest[i]))) return false;
  }
  return true;
}

bool ValidMediaServerID(std::string_view server) {
  if (server.empty() || server.size() > 128) return false;
  return std::all_of(server.begin(), server.end(), [](char ch) { return IsAlnum(ch) || ch == '_' || ch == '-'; });
}

std::vector<std::string> ExtractMediaBlobIDs(std::string_view kind, std::string_view body) {
  std::vector<std::string> out;
  if (body.empty()) return out;
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return out;
  const json::Value& o = *v;
  if (kind == "media") {
    if (const json::Value* b = Member(o, "blobId"); b && b->is_string() && !b->get<std::string>().empty()) {
      out.push_back(b->get<std::string>());
    }
    AddRefList(Member(o, "items"), out);
  } else if (kind == "chart") {
    if (const json::Value* candles = Member(o, "candles"); candles) {
      if (const json::Value* b = Member(*candles, "blobId"); b && b->is_string() && !b->get<std::string>().empty()) {
        out.push_back(b->get<std::string>());
      }
    }
    if (const json::Value* thumb = Member(o, "thumb"); thumb) AddRef(*thumb, out);
  } else if (kind == "kb-article" || kind == "edit") {
    AddRefList(Member(o, "media"), out);
    if (const json::Value* article = Member(o, "article"); article) AddRefList(Member(*article, "media"), out);
  } else if (kind == "whiteboard") {
    if (const json::Value* snap = Member(o, "snapshot"); snap) {
      if (const json::Value* ref = Member(*snap, "ref"); ref) AddRef(*ref, out);
    }
    if (const json::Value* thumb = Member(o, "thumb"); thumb) AddRef(*thumb, out);
    AddRefList(Member(o, "assets"), out);
  } else if (kind == "whiteboard-op") {
    AddRefList(Member(o, "assets"), out);
  }
  return out;
}

std::string ChunkGeometryRejects(std::int64_t total_size, std::int64_t chunk_size, std::int64_t total_chunks) {
  // The smallest count that holds the total, by division so that no
  // product can overflow.
  const std::int64_t need = total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
  if (total_chunks == need) return {};
  return global::Sprintf("totalSize %d does not match %d chunks of %d bytes", total_size, total_chunks, chunk_size);
}

BlobIDChoice SettleBlobID(const db::DB& h, const std::string& wanted, const std::string& caller) {
  if (wanted.empty() || !ValidBlobID(wanted)) return {.id = NewBlobID()};
  auto row = h.First<ChatMediaBlob>("blob_id = ?", {wanted});
  if (!row.ok()) return {.id = wanted};
  if (row->UploaderPubkey == caller && !caller.empty()) return {.id = wanted, .existing = *row};
  return {.taken = true};
}

global::Time TodayUTC(global::Time now) {
  const std::int64_t s = now.Unix();
  const std::int64_t day = 86400;
  std::int64_t start = s - s % day;
  if (s % day < 0) start -= day;
  return global::Time::FromUnix(start);
}

std::string MediaStore::DirOf(std::string_view server) const { return root_ + "/media/" + std::string(server); }

std::string MediaStore::PathOf(const ChatMediaBlob& b) const { return DirOf(b.ServerID) + "/" + b.DiskFilename; }

global::Error MediaStore::EnsureDir(std::string_view server) const {
  if (!ValidMediaServerID(server)) return global::Errorf("invalid media directory name %q", server);
  std::error_code ec;
  std::filesystem::create_directories(DirOf(server), ec);
  if (ec) return global::Errorf("creating %s: %s", DirOf(server), ec.message());
  ::chmod(DirOf(server).c_str(), 0755);
  return {};
}

std::int64_t MediaStore::EffectiveQuotaBytes(const std::string& server, const std::string& pubkey) const {
  auto member = h_.Query("SELECT id FROM chat_members WHERE server_id = ? AND pubkey = ? AND removed_at IS NULL",
                         {server, pubkey});
  if (member.ok() && !member->empty()) {
    const std::int64_t member_id = member->rows[0][0].Int();
    auto roles = h_.Query(
        "SELECT r.media_quota_mb, r.is_everyone, r.is_guest FROM chat_member_roles mr JOIN chat_roles r ON r.id = "
        "mr.role_id WHERE mr.member_id = ? AND mr.server_id = ?",
        {member_id, server});
    struct Entry {
      std::int64_t mb;
      bool everyone;
    };
    std::vector<Entry> list;
    bool guest = false;
    if (roles.ok()) {
      for (const auto& row : roles->rows) {
        list.push_back({row[0].Int(), row[1].Int() != 0});
        guest = guest || row[2].Int() != 0;
      }
    }
    if (!guest) {
      auto everyone = h_.Query("SELECT media_quota_mb FROM chat_roles WHERE id = ?", {"role_everyone_" + server});
      if (everyone.ok() && !everyone->empty()) list.push_back({everyone->rows[0][0].Int(), true});
    }
    std::int64_t best = 0;
    for (const Entry& e : list) {
      if (guest && e.everyone) continue;
      best = std::max(best, e.mb);
    }
    if (best > 0) return best * kMiB;
  }
  const auto limits = limits_();
  if (!limits) return kGiB;
  return limits->quota_per_day_mb * kMiB;
}

global::Result<std::int64_t> MediaStore::UploadedTodayBytes(const std::string& server, const std::string& pubkey,
                                                            global::Time now) const {
  auto rows = h_.Query(
      "SELECT CAST(COALESCE(SUM(size_bytes), 0) AS BIGINT) FROM chat_media_blobs WHERE server_id = ? AND uploader_pubkey = ? AND "
      "status = 'complete' AND created_at >= ?",
      {server, pubkey, TodayUTC(now)});
  if (!rows.ok()) return rows.error();
  return CellInt(rows);
}

std::string MediaStore::QuotaRejects(const std::string& server, const std::string& pubkey, std::int64_t size) const {
  if (size <= 0) return {};
  const std::int64_t quota = EffectiveQuotaBytes(server, pubkey);
  auto used = UploadedTodayBytes(server, pubkey, global::Time::Now());
  // A total that cannot be read refuses: the quota cannot be shown to hold.
  if (!used.ok()) return "Daily media quota exceeded.";
  if (quota < size + *used) {
    return global::Sprintf("Daily media quota exceeded: %d of %d bytes already used today.", *used, quota);
  }
  return {};
}

std::string MediaStore::CapRejects(std::int64_t size) const {
  const auto limits = limits_();
  if (!limits || limits->total_cap_gb <= 0 || size <= 0) return {};
  auto rows = h_.Query("SELECT CAST(COALESCE(SUM(size_bytes), 0) AS BIGINT) FROM chat_media_blobs");
  if (!rows.ok()) return "Instance media storage cap reached.";
  if (limits->total_cap_gb * kGiB < size + CellInt(rows)) return "Instance media storage cap reached.";
  return {};
}

std::pair<std::string, global::Error> MediaStore::StoreChecked(ChatMediaBlob& row) const {
  std::lock_guard lock(locks_.For(QuotaKey(row.ServerID, row.UploaderPubkey)));
  if (std::string s = QuotaRejects(row.ServerID, row.UploaderPubkey, row.SizeBytes); !s.empty()) return {s, {}};
  if (std::string s = CapRejects(row.SizeBytes); !s.empty()) return {s, {}};
  if (row.FormatVersion == 0) row.FormatVersion = 1;
  if (row.Status.empty()) row.Status = std::string(kBlobComplete);
  if (row.CreatedAt.IsZero()) row.CreatedAt = global::Time::Now();
  return {{}, h_.Insert(row)};
}

std::uint64_t MediaViewCache::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

std::optional<ChatMediaBlob> MediaViewCache::Get(const std::string& blob, std::uint64_t viewer,
                                                 clk::TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({blob, viewer});
  if (it == entries_.end() || it->second.until <= now) return std::nullopt;
  return it->second.row;
}

void MediaViewCache::Put(std::uint64_t epoch, const ChatMediaBlob& row, std::uint64_t viewer, clk::TimePoint now) {
  std::lock_guard lock(mu_);
  // A forget after the verdict was read may have been about this very row.
  if (epoch != epoch_) return;
  if (entries_.size() >= kMediaViewEntries) {
    std::erase_if(entries_, [now](const auto& e) { return e.second.until <= now; });
    if (entries_.size() >= kMediaViewEntries) entries_.clear();
  }
  entries_[{row.BlobID, viewer}] = Entry{row, now + kMediaViewTTL};
}

void MediaViewCache::ForgetBlobs(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  ++epoch_;
  for (const std::string& id : ids) {
    entries_.erase(entries_.lower_bound({id, 0}), entries_.upper_bound({id, UINT64_MAX}));
  }
}

void MediaViewCache::ForgetAll() {
  std::lock_guard lock(mu_);
  ++epoch_;
  entries_.clear();
}

std::size_t MediaViewCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void MediaStore::DeleteBlobs(const std::vector<std::string>& ids, std::string_view server,
                             std::string_view channel) const {
  // Before any row goes: a serve that read a row about to be deleted keeps
  // no verdict of it.
  if (views_) views_->ForgetBlobs(ids);
  for (const std::string& id : ids) {
    auto row = h_.First<ChatMediaBlob>("blob_id = ?", {id});
    if (!row.ok()) continue;
    if (!server.empty() && row->ServerID != server) continue;
    if (!channel.empty() && row->ChannelID != channel) continue;
    auto d = h_.Delete(*row);
    if (!d.ok()) {
      Log().Errorf("Failed to delete media blob row %s: %v", id, d.error());
      continue;
    }
    const std::string path = PathOf(*row);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log().Errorf("Failed to remove media file %s: %v", path, global::Error::New(std::strerror(errno)));
    }
  }
  // And after: a serve that read a row while it was being deleted.
  if (views_) views_->ForgetBlobs(ids);
}

void MediaStore::DeleteIfUnreferenced(const std::vector<std::string>& ids, const std::string& server,
                                      std::uint64_t message_id) const {
  if (ids.empty()) return;
  std::set<std::string> left(ids.begin(), ids.end());
  auto rows = h_.Query("SELECT kind, body FROM chat_messages WHERE server_id = ? AND deleted_at IS NULL AND id <> ?",
                       {server, static_cast<std::int64_t>(message_id)});
  if (!rows.ok()) {
    Log().Errorf("Media clean-up skipped: reading the messages of %s failed: %v", server, rows.error());
    return;
  }
  for (const auto& r : rows->rows) {
    for (const std::string& id : ExtractMediaBlobIDs(r[0].Text(), r[1].Text())) left.erase(id);
    if (left.empty()) return;
  }
  DeleteBlobs(std::vector<std::string>(left.begin(), left.end()), server);
}

ChunkOutcome MediaStore::CheckChunkIndex(const ChatMediaBlob& row, std::string_view index_text) {
  if (row.Status != kBlobPending) return {1009, "Upload session is not pending"};
  std::int64_t index = 0;
  const auto pr = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
  if (index_text.empty() || pr.ec != std::errc() || pr.ptr != index_text.data() + index_text.size()) {
    return {1009, "Invalid chunkIndex"};
  }
  const int r = row.ReceivedChunks;
  if (index < r) return {0, {}, r, 0};
  if (index > r) return {1009, global::Sprintf("Chunk out of order: expected %d, got %d", r, index)};
  if (r >= row.TotalChunks) return {1009, "Chunk index beyond the declared totalChunks"};
  return {0, {}, r, 0, true};
}

ChunkOutcome MediaStore::AppendChunk(const ChatMediaBlob& row, std::string_view data) const {
  const int r = row.ReceivedChunks;
  const std::string path = PathOf(row);
  struct stat st {};
  const std::int64_t before = ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    Log().Errorf("Failed to open media file %s: %v", path, global::Error::New(std::strerror(errno)));
    return {1025, "Failed to open media file"};
  }
  std::int64_t written = 0;
  while (written < static_cast<std::int64_t>(data.size())) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Log().Errorf("Failed to write chunk to %s: %v", path, global::Error::New(std::strerror(errno)));
      ::close(fd);
      return {1025, "Failed to write chunk"};
    }
    written += n;
  }
  ::close(fd);
  const std::int64_t remaining = row.SizeBytes - static_cast<std::int64_t>(r) * row.ChunkSize;
  if (written > std::min<std::int64_t>(remaining, row.ChunkSize) + kChunkOverhead ||
      before + written > row.SizeBytes + kChunkOverhead * row.TotalChunks) {
    RemoveQuietly(path);
    auto u = h_.Exec("UPDATE chat_media_blobs SET status = ? WHERE id = ?",
                     {std::string(kBlobFailed), static_cast<std::int64_t>(row.ID)});
    if (!u.ok()) Log().Errorf("Failed to mark upload %s failed: %v", row.BlobID, u.error());
    return {1009, "Chunk exceeds the declared upload geometry"};
  }
  auto u = h_.Exec("UPDATE chat_media_blobs SET received_chunks = ? WHERE id = ?",
                   {r + 1, static_cast<std::int64_t>(row.ID)});
  if (!u.ok()) {
    Log().Errorf("Failed to update chunk count of %s: %v", row.BlobID, u.error());
    return {1000, "Failed to update chunk count"};
  }
  return {0, {}, r + 1, written};
}

std::pair<std::string, global::Error> MediaStore::FinalizeChecked(ChatMediaBlob& row, std::int64_t file_size) const {
  std::lock_guard lock(locks_.For(QuotaKey(row.ServerID, row.UploaderPubkey)));
  auto refuse = [&](std::string sentence) -> std::pair<std::string, global::Error> {
    RemoveQuietly(PathOf(row));
    auto d = h_.Delete(row);
    if (!d.ok()) Log().Errorf("Failed to delete refused upload %s: %v", row.BlobID, d.error());
    return {std::move(sentence), {}};
  };
  auto used = UploadedTodayBytes(row.ServerID, row.UploaderPubkey, global::Time::Now());
  if (!used.ok()) return {{}, used.error()};
  if (EffectiveQuotaBytes(row.ServerID, row.UploaderPubkey) < file_size + *used) {
    return refuse("Daily media quota exceeded.");
  }
  if (std::string s = CapRejects(file_size - row.SizeBytes); !s.empty()) return refuse(s);
  auto u = h_.Exec("UPDATE chat_media_blobs SET status = ?, size_bytes = ? WHERE id = ?",
                   {std::string(kBlobComplete), file_size, static_cast<std::int64_t>(row.ID)});
  if (!u.ok()) return {{}, u.error()};
  row.Status = std::string(kBlobComplete);
  row.SizeBytes = file_size;
  return {{}, {}};
}

int MediaStore::SweepPartFiles(global::Time cutoff) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  int removed = 0;
  for (const fs::directory_entry& dir : fs::directory_iterator(root_ + "/media", ec)) {
    if (!dir.is_directory(ec) || dir.is_symlink(ec)) continue;
    std::error_code inner;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path(), inner)) {
      const std::string path = e.path().string();
      if (!path.ends_with(kPartSuffix)) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A download writes its file as it goes, so one still under way was
      // touched after the cutoff. Only the ".part" name is removed: a
      // download that completes renames it first and the unlink misses.
      if (static_cast<std::int64_t>(st.st_mtim.tv_sec) >= cutoff.Unix()) continue;
      if (::unlink(path.c_str()) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        Log().Warnf("media cleanup: %s stays: %s", path, std::strerror(errno));
      }
    }
  }
  if (removed > 0) Log().Infof("media cleanup: removed %d unfinished download file(s)", removed);
  return removed;
}

int MediaStore::SweepStalePending(global::Time now) const {
  auto rows = h_.Find<ChatMediaBlob>("status IN ('pending', 'failed') AND created_at < ?",
                                     {now.Add(std::chrono::hours(-24))},
                                     db::FindOptions{.order = "created_at ASC, id ASC", .limit = kPendingSweepBatch});
  if (!rows.ok()) {
    Log().Errorf("Pending upload sweep query failed: %v", rows.error());
    return 0;
  }
  int removed = 0;
  for (const ChatMediaBlob& b : *rows) {
    RemoveQuietly(PathOf(b));
    auto d = h_.Delete(b);
    if (!d.ok()) {
      Log().Errorf("Pending upload sweep row delete failed for %s: %v", b.BlobID, d.error());
      continue;
    }
    ++removed;
  }
  if (removed > 0) Log().Infof("Pending upload sweep removed %d stale session(s)", removed);
  return removed;
}

const global::Error kErrTooManyProxyFetches = global::Error::New("too many concurrent proxy fetches");

global::Error HostFetchGate::Run(std::uint64_t user, const std::function<global::Error()>& fetch) {
  global::Error err;
  try {
    if (calls_.Run(user, [&] { err = fetch(); }) != concurrency::ParkedCalls::Outcome::kRan) {
      return kErrTooManyProxyFetches;
    }
  } catch (const std::exception& e) {
    return global::Errorf("download from the host failed: %s", e.what());
  }
  return err;
}

std::shared_ptr<std::mutex> HostFetchGate::BlobLock(const std::string& blob_id) {
  std::lock_guard lock(mu_);
  // Locks nobody holds any more go first, so the map holds only downloads
  // under way.
  std::erase_if(blobs_, [](const auto& e) { return e.second.expired(); });
  if (auto held = blobs_[blob_id].lock()) return held;
  auto fresh = std::make_shared<std::mutex>();
  blobs_[blob_id] = fresh;
  return fresh;
}

}  // namespace chat
