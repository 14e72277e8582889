#include "apps/chat/emojis/sync.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <variant>

#include "apps/chat/app_id.hpp"
#include "apps/chat/emojis/normalise.hpp"
#include "apps/chat/picture_names.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "codec/base64.hpp"
#include "codec/uuid.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "global/format.hpp"

namespace chat {
namespace {

// Reads a whole file of at most `cap` bytes; none when it cannot be read or
// is larger.
std::optional<std::string> ReadSmallFile(const std::string& path, std::int64_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::int64_t>(out.size()) > cap) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

// A JSON string as the manifest writes it: the usual escapes, control
// characters as \u00XX (\b, \f, \n, \r, \t short), "<", ">" and "&" and
// the line and paragraph separators as \u escapes, bytes that are no UTF-8
// as \ufffd.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          crypto::AppendHexByte(out, ch);
          break;
        default:
          if (ch < 0x20) {
            out += "\\u00";
            crypto::AppendHexByte(out, ch);
          } else {
            out += static_cast<char>(ch);
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 if none.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (ch >= 0xc2 && ch <= 0xdf) n = 2, cp = ch & 0x1f;
    else if (ch >= 0xe0 && ch <= 0xef) n = 3, cp = ch & 0x0f;
    else if (ch >= 0xf0 && ch <= 0xf4) n = 4, cp = ch & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Dir(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Whether `mime` is one of `allowed`.
bool Allowed(const std::vector<std::string>& allowed, std::string_view mime) {
  return std::find(allowed.begin(), allowed.end(), mime) != allowed.end();
}

// The Base64 payload of a frame decoded within `max` bytes; the refusal
// word ("too large", "invalid") otherwise.
std::variant<std::string, const char*> DecodePayload(const std::string& data, std::int64_t max) {
  if (static_cast<std::int64_t>(data.size()) > max * 4 / 3 + 64) return "payload too large";
  auto raw = codec::Base64Decode(data, codec::kStdEncoding);
  if (!raw.ok() || static_cast<std::int64_t>(raw->size()) > max) return "invalid payload";
  return std::move(*raw);
}

}  // namespace

std::string EmojiManifestText(std::vector<ChatEmoji> rows) {
  std::sort(rows.begin(), rows.end(), [](const ChatEmoji& a, const ChatEmoji& b) {
    return a.SortOrder != b.SortOrder ? a.SortOrder < b.SortOrder : a.ID < b.ID;
  });
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ChatEmoji& e = rows[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    AppendString(out, e.ID);
    out += ",\"name\":";
    AppendString(out, e.Name);
    if (!e.Pack.empty()) {
      out += ",\"pack\":";
      AppendString(out, e.Pack);
    }
    if (!e.Sha256.empty()) {
      out += ",\"sha256\":";
      AppendString(out, e.Sha256);
    }
    if (e.Animated) out += ",\"animated\":true";
    if (!e.MimeType.empty()) {
      out += ",\"mime\":";
      AppendString(out, e.MimeType);
    }
    if (e.SortOrder != 0) out += ",\"sort\":" + std::to_string(e.SortOrder);
    out += '}';
  }
  out += ']';
  return out;
}

std::string EmojiPackHash(std::string_view manifest) { return crypto::Sha256Hex(manifest); }

EmojiManifest BuildEmojiManifest(const db::DB& h, const std::string& pubkey) {
  auto rows = h.Find<ChatEmoji>("scope_type = ? AND owner_pubkey = ?", {std::string(kEmojiScopeUser), pubkey},
                                {.order = "sort_order ASC, id ASC"});
  if (!rows.ok()) return {.text = "[]"};
  EmojiManifest out{.text = EmojiManifestText(*rows), .rows = std::move(*rows)};
  std::sort(out.rows.begin(), out.rows.end(), [](const ChatEmoji& a, const ChatEmoji& b) {
    return a.SortOrder != b.SortOrder ? a.SortOrder < b.SortOrder : a.ID < b.ID;
  });
  out.hash = EmojiPackHash(out.text);
  return out;
}

std::string BuildServerEmojiManifest(const db::DB& h, const std::string& server) {
  auto rows = h.Find<ChatEmoji>("scope_type = ? AND server_id = ?", {std::string(kEmojiScopeServer), server});
  if (!rows.ok()) return "[]";
  return EmojiManifestText(std::move(*rows));
}

bool AcceptableEmojiManifest(std::string_view text) {
  if (text.size() > kEmojiManifestMaxBytes) return false;
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_array() || v->size() > kEmojiManifestMaxEntries) return false;
  return std::all_of(v->begin(), v->end(), [](const json::Value& e) {
    return e.is_object() && e.contains("id") && e["id"].is_string();
  });
}

std::vector<ChatEmoji> EmojiManifestRows(std::string_view text, std::string_view scope, const std::string& server,
                                         const std::string& owner) {
  std::vector<ChatEmoji> out;
  if (text.empty() || !AcceptableEmojiManifest(text)) return out;
  auto v = json::Parse(text);
  std::set<std::string> seen;
  for (const json::Value& e : *v) {
    ChatEmoji row{.ID = frame::Str(e, "id"), .ScopeType = std::string(scope), .ServerID = server,
                  .OwnerPubkey = owner, .Name = frame::Str(e, "name"), .MimeType = frame::Str(e, "mime"),
                  .Sha256 = frame::Str(e, "sha256"), .Animated = frame::Flag(e, "animated"),
                  .Pack = frame::Str(e, "pack"), .SortOrder = frame::IntTrunc(e, "sort")};
    // The ids end up in this instance's URLs and the names in its lists.
    if (!codec::IsUUID(row.ID) || !ValidEmojiName(row.Name) || row.Pack.size() > kEmojiPackMax) continue;
    if (!seen.insert(row.ID).second) continue;
    out.push_back(std::move(row));
  }
  return out;
}

json::Value BuildManifestSyncFrame(const db::DB& h, const std::string& pubkey, bool deleted) {
  const EmojiManifest m = BuildEmojiManifest(h, pubkey);
  return {{"type", "emoji_sync"}, {"manifest", m.text}, {"packHash", m.hash}, {"emojiId", ""}, {"deleted", deleted}};
}

json::Value BuildEmojiSyncFrame(const db::DB& h, const std::string& dir, bool deleted, const ChatEmoji& row) {
  json::Value f = BuildManifestSyncFrame(h, row.OwnerPubkey, deleted);
  f["emojiId"] = row.ID;
  if (deleted) return f;
  f["name"] = row.Name;
  f["pack"] = row.Pack;
  f["animated"] = row.Animated;
  f["mime"] = row.MimeType;
  f["sha256"] = row.Sha256;
  if (SafePictureName(row.File)) {
    // A stored emoji is never larger than the frame allows.
    if (auto bytes = ReadSmallFile(Dir(dir, row.File), frame::kMaxFrameBytes / 2)) {
      f["data"] = codec::Base64Encode(*bytes, codec::kStdEncoding);
    }
  }
  return f;
}

std::vector<json::Value> FullEmojiSyncFrames(const db::DB& h, const std::string& dir, const std::string& pubkey) {
  const EmojiManifest m = BuildEmojiManifest(h, pubkey);
  std::vector<json::Value> out;
  if (m.rows.empty()) {
    out.push_back(BuildManifestSyncFrame(h, pubkey, true));
    return out;
  }
  for (const ChatEmoji& e : m.rows) out.push_back(BuildEmojiSyncFrame(h, dir, false, e));
  return out;
}

std::string EmojiCacheFolder(const std::string& server) { return crypto::Sha256Hex(server).substr(0, 32); }

std::string MirroredEmojiCacheDir(const std::string& server) {
  return files::AppDataDir(kAppID, {kEmojiCacheDir, EmojiCacheFolder(server)});
}

bool ConvergeServerEmojiManifest(const db::DB& h, const std::string& server, const std::string& text) {
  const std::string cache_dir = MirroredEmojiCacheDir(server);
  if (text.empty() || !AcceptableEmojiManifest(text)) return false;
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok() || row->HostURL.empty() || row->EmojiManifest == text) return false;
  auto n = h.Exec("UPDATE chat_servers SET emoji_manifest = ? WHERE id = ?", {text, server});
  if (!n.ok() || *n == 0) return false;
  // Cached images are named by their hash: the ones no entry names go.
  std::set<std::string> keep;
  for (const ChatEmoji& e : EmojiManifestRows(text, kEmojiScopeServer, server)) keep.insert(e.Sha256);
  if (DIR* d = ::opendir(cache_dir.c_str())) {
    std::vector<std::string> gone;
    while (dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      const auto dot = name.find('.');
      if (!SafePictureName(name) || dot == std::string::npos) continue;
      if (!keep.contains(name.substr(0, dot))) gone.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : gone) ::unlink(Dir(cache_dir, name).c_str());
  }
  return true;
}

bool ConvergeEmojiProfile(const db::DB& h, const std::string& server, const std::string& member,
                          const std::string& manifest, const std::string& hash) {
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, member});
  if (!p.ok()) {
    if (!p.error().Is(global::errs::kNotFound)) return false;
    if (manifest.empty() || manifest == "[]") return false;
    ChatMemberProfile fresh{.ServerID = server, .Pubkey = member, .CreatedAt = global::Time::Now(),
                            .UpdatedAt = global::Time::Now()};
    if (h.Insert(fresh)) return false;
    p = std::move(fresh);
  }
  if (p->EmojiManifest == manifest && p->EmojiPackHash == hash) return false;
  auto n = h.Exec("UPDATE chat_member_profiles SET emoji_manifest = ?, emoji_pack_hash = ?, updated_at = ? WHERE id = ?",
                  {manifest, hash, global::Time::Now(), p->ID});
  // No emojis before and none now: the hash is kept, and nobody needs to
  // hear of it.
  auto none = [](const std::string& m) { return m.empty() || m == "[]"; };
  if (none(p->EmojiManifest) && none(manifest)) return false;
  return n.ok() && *n > 0;
}

SyncOutcome ApplyEmojiSync(const EmojiStore& store, const db::DB& h, const std::string& server,
                           const std::string& member, const json::Value& f, const SyncLimits& limits) {
  SyncOutcome out;
  if (server.empty() || member.empty()) return out;
  auto refuse = [&](const std::string& why) {
    out.note = global::Sprintf("Emoji sync from %s rejected: %s", member, why);
    return out;
  };
  const std::string manifest = frame::Str(f, "manifest");
  const std::string hash = frame::Str(f, "packHash");
  // The profile keeps only a manifest that is one and that hashes to the
  // hash it came with, so the pack-hash comparison stays meaningful.
  if (!AcceptableEmojiManifest(manifest)) return refuse("invalid manifest");
  if (hash != EmojiPackHash(manifest)) return refuse("pack hash does not match the manifest");
  const std::string id = frame::Str(f, "emojiId");
  const EmojiScope scope{.type = std::string(kEmojiScopeMember), .server = server, .owner = member};
  auto load = [&]() {
    return h.First<ChatEmoji>("id = ? AND scope_type = ? AND server_id = ? AND owner_pubkey = ?",
                              {id, scope.type, server, member});
  };
  if (id.empty()) {
    out.profile_changed = ConvergeEmojiProfile(h, server, member, manifest, hash);
    return out;
  }
  if (frame::Flag(f, "deleted")) {
    if (auto row = load(); row.ok()) {
      if (auto n = h.DeleteWhere<ChatEmoji>("id = ? AND scope_type = ?", {row->ID, scope.type}); n.ok() && *n > 0) {
        if (!row->File.empty()) store.RemoveFile(row->File);
      }
    }
    out.profile_changed = ConvergeEmojiProfile(h, server, member, manifest, hash);
    return out;
  }
  const std::string name = frame::Str(f, "name"), pack = frame::Str(f, "pack"), data = frame::Str(f, "data");
  // The id names this instance's rows and URLs: a UUID only.
  if (!codec::IsUUID(id)) return refuse("invalid emoji id");
  if (name.empty() || data.empty() || !ValidEmojiName(name) || pack.size() > kEmojiPackMax) {
    return refuse("invalid name or pack");
  }
  auto decoded = DecodePayload(data, limits.max_bytes);
  if (auto* why = std::get_if<const char*>(&decoded)) return refuse(*why);
  const std::string& bytes = std::get<std::string>(decoded);
  auto mime = files::SniffMIME(std::string_view(bytes).substr(0, files::kSniffBytes));
  if (!mime.ok()) return out;
  if (!Allowed(limits.allowed, *mime)) return refuse(global::Sprintf("mime %s not allowed", *mime));
  // One member's copies on one server take turns, so the cap holds.
  std::lock_guard lock(store.ScopeLock(scope));
  if (limits.per_member_cap > 0) {
    auto n = store.Count(scope);
    if (!n.ok()) return out;
    if (*n >= limits.per_member_cap && !load().ok()) return refuse("per-member cap reached");
  }
  if (auto other = h.First<ChatEmoji>("id = ?", {id}); other.ok() && other->ScopeType != kEmojiScopeMember) {
    out.note = global::Sprintf("Emoji sync from %s skipped: id collision with a managed emoji", member);
    return out;
  } else if (other.ok() && (other->ServerID != server || other->OwnerPubkey != member)) {
    // The id is the primary key: another member's or server's copy keeps it.
    out.note = global::Sprintf("Emoji sync from %s skipped: id collision with a managed emoji", member);
    return out;
  }
  auto norm = NormaliseEmojiImage(bytes, *mime);
  if (!norm.ok()) return refuse(norm.error().Text());
  std::string stored = bytes, type = *mime;
  bool animated = frame::Flag(f, "animated");
  if (!norm->unchanged) {
    stored = std::move(norm->bytes);
    type = norm->mime;
    animated = type == "image/gif";
  }
  auto file = StoredPictureName(type);
  if (!file.ok()) return out;
  if (auto err = files::WriteNewFile(Dir(store.Dir(), *file), stored)) {
    out.failure = global::Sprintf("Failed to store synced emoji: %v", err);
    return out;
  }
  auto row = load();
  const bool fresh = !row.ok();
  if (fresh && !row.error().Is(global::errs::kNotFound)) {
    store.RemoveFile(*file);
    return out;
  }
  const std::string old = fresh ? std::string() : row->File;
  const global::Time now = global::Time::Now();
  ChatEmoji e = fresh ? ChatEmoji{.ID = id, .ScopeType = scope.type, .ServerID = server, .OwnerPubkey = member,
                                  .CreatedAt = now}
                      : *row;
  e.Name = name;
  e.File = *file;
  e.MimeType = type;
  e.Sha256 = crypto::Sha256Hex(stored);
  e.Animated = animated;
  e.Pack = pack;
  e.UpdatedAt = now;
  global::Error err = fresh ? h.Insert(e) : [&]() -> global::Error {
    auto n = h.Update(e);
    return n.ok() ? global::Error{} : n.error();
  }();
  if (err) {
    store.RemoveFile(*file);
    out.failure = global::Sprintf("Failed to persist synced emoji: %v", err);
    return out;
  }
  if (!old.empty() && old != *file) store.RemoveFile(old);
  out.profile_changed = ConvergeEmojiProfile(h, server, member, manifest, hash);
  return out;
}

std::string AvatarHashFile(const std::string& path) {
  auto bytes = ReadSmallFile(path, std::int64_t{64} << 20);
  return bytes ? crypto::Sha256Hex(*bytes) : std::string();
}

json::Value BuildAvatarSyncFrame(const std::string& path) {
  json::Value f{{"type", "avatar_sync"}};
  if (path.empty()) return f;
  if (auto bytes = ReadSmallFile(path, frame::kMaxFrameBytes / 2)) {
    f["data"] = codec::Base64Encode(*bytes, codec::kStdEncoding);
    f["hash"] = crypto::Sha256Hex(*bytes);
  }
  return f;
}

SyncOutcome ApplyAvatarSync(const db::DB& h, const std::string& dir, const std::string& server,
                            const std::string& member, const json::Value& f, const SyncLimits& limits) {
  SyncOutcome out;
  if (server.empty() || member.empty()) return out;
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, member});
  if (!p.ok()) {
    if (!p.error().Is(global::errs::kNotFound)) return out;
    ChatMemberProfile fresh{.ServerID = server, .Pubkey = member, .CreatedAt = global::Time::Now(),
                            .UpdatedAt = global::Time::Now()};
    if (h.Insert(fresh)) return out;
    p = std::move(fresh);
  }
  const std::string data = frame::Str(f, "data");
  if (data.empty()) {
    if (p->IdentityAvatar.empty() && p->IdentityAvatarHash.empty()) return out;
    auto n = h.Exec("UPDATE chat_member_profiles SET identity_avatar = '', identity_avatar_hash = '', updated_at = ? "
                    "WHERE id = ?",
                    {global::Time::Now(), p->ID});
    if (!n.ok()) return out;
    if (SafePictureName(p->IdentityAvatar)) ::unlink(Dir(dir, p->IdentityAvatar).c_str());
    out.note = global::Sprintf("Cleared synced chat-wide avatar for %s on %s \xe2\x80\x94 broadcasting profile change",
                                  member, server);
    out.profile_changed = true;
    return out;
  }
  auto decoded = DecodePayload(data, limits.max_bytes);
  if (auto* why = std::get_if<const char*>(&decoded)) {
    out.note = global::Sprintf("Avatar sync from %s rejected: %s", member, *why);
    return out;
  }
  const std::string& bytes = std::get<std::string>(decoded);
  const std::string hash = crypto::Sha256Hex(bytes);
  auto mime = files::SniffMIME(std::string_view(bytes).substr(0, files::kSniffBytes));
  if (!mime.ok()) return out;
  if (!Allowed(limits.allowed, *mime)) {
    out.note = global::Sprintf("Avatar sync from %s rejected: mime %s not allowed", member, *mime);
    return out;
  }
  auto name = StoredPictureName(*mime);
  if (!name.ok()) return out;
  if (auto err = files::WriteNewFile(Dir(dir, *name), bytes)) {
    out.failure = global::Sprintf("Failed to store synced avatar: %v", err);
    return out;
  }
  auto n = h.Exec("UPDATE chat_member_profiles SET identity_avatar = ?, identity_avatar_hash = ?, updated_at = ? "
                  "WHERE id = ?",
                  {*name, hash, global::Time::Now(), p->ID});
  if (!n.ok()) {
    // The profile keeps its copy; the new file would name nothing.
    ::unlink(Dir(dir, *name).c_str());
    return out;
  }
  if (!p->IdentityAvatar.empty() && p->IdentityAvatar != *name && SafePictureName(p->IdentityAvatar)) {
    ::unlink(Dir(dir, p->IdentityAvatar).c_str());
  }
  out.note = global::Sprintf("Stored synced chat-wide avatar for %s on %s (%d bytes) \xe2\x80\x94 broadcasting "
                                "profile change",
                                member, server, bytes.size());
  out.profile_changed = true;
  return out;
}

bool HostFetchRate::Allow(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(host);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxHosts && !order_.empty()) {
      buckets_.erase(order_.front());
      order_.erase(order_.begin());
    }
    it = buckets_.emplace(host, std::make_unique<concurrency::TokenBucket>(rps_, burst_)).first;
    order_.push_back(host);
  }
  return it->second->Allow();
}

}  // namespace chat
