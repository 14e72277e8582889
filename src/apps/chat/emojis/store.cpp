#include "apps/chat/emojis/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "apps/chat/emojis/normalise.hpp"
#include "apps/chat/picture_names.hpp"
#include "codec/uuid.hpp"
#include "concurrency/decode_limits.hpp"
#include "crypto/digest.hpp"
#include "files/filetype.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"

namespace chat {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The WHERE text and arguments of a scope.
std::pair<std::string, db::Args> ScopeWhere(const EmojiScope& s) {
  if (s.type == kEmojiScopeServer) return {"scope_type = ? AND server_id = ?", {s.type, s.server}};
  if (s.type == kEmojiScopeMember) {
    return {"scope_type = ? AND server_id = ? AND owner_pubkey = ?", {s.type, s.server, s.owner}};
  }
  return {"scope_type = ? AND owner_pubkey = ?", {s.type, s.owner}};
}

// The lock key of a scope: the fields are joined with a byte no id holds.
std::string ScopeLockKey(const EmojiScope& s) {
  return "emoji\x1f" + s.type + "\x1f" + s.server + "\x1f" + s.owner;
}

EmojiRefusal Refusal(int code, std::string sentence, global::Error cause = {}) {
  return EmojiRefusal{code, std::move(sentence), std::move(cause)};
}

std::string ExtensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

}  // namespace

void ChatEmoji::Describe(rec::Record<ChatEmoji>& r) {
  r.Name("chat.ChatEmoji").Table("chat_emojis");
  r.Field("ID", &ChatEmoji::ID).Json("id").PrimaryKey();
  r.Field("ScopeType", &ChatEmoji::ScopeType).Json("scopeType").Column("scope_type").NotNull();
  r.Field("ServerID", &ChatEmoji::ServerID).Json("serverId").Column("server_id").Index().Default("''");
  r.Field("OwnerPubkey", &ChatEmoji::OwnerPubkey).Json("ownerPubkey").Column("owner_pubkey").NotNull().Index();
  r.Field("Name", &ChatEmoji::Name).Json("name").NotNull();
  r.Field("File", &ChatEmoji::File).NoJson().NotNull();
  r.Field("MimeType", &ChatEmoji::MimeType).Json("mimeType").Column("mime_type");
  r.Field("Sha256", &ChatEmoji::Sha256).Json("sha256").Column("sha256").Default("''");
  r.Field("Animated", &ChatEmoji::Animated).Json("animated").Default("false");
  r.Field("Pack", &ChatEmoji::Pack).Json("pack").Default("''");
  r.Field("SortOrder", &ChatEmoji::SortOrder).Json("sortOrder").Column("sort_order").Default("0");
  r.Field("OriginServerID", &ChatEmoji::OriginServerID).Json("originServerId").Column("origin_server_id").Default("''");
  r.Field("OriginEmojiID", &ChatEmoji::OriginEmojiID).Json("originEmojiId").Column("origin_emoji_id").Default("''");
  r.Field("CreatedAt", &ChatEmoji::CreatedAt).Json("createdAt").Column("created_at");
  r.Field("UpdatedAt", &ChatEmoji::UpdatedAt).Json("updatedAt").Column("updated_at");
}

void EmojiView::Describe(rec::Record<EmojiView>& r) {
  r.Name("chat.EmojiView");
  r.Field("ID", &EmojiView::ID).Json("id");
  r.Field("ScopeType", &EmojiView::ScopeType).Json("scopeType");
  r.Field("ServerID", &EmojiView::ServerID).Json("serverId");
  r.Field("OwnerPubkey", &EmojiView::OwnerPubkey).Json("ownerPubkey");
  r.Field("Name", &EmojiView::Name).Json("name");
  r.Field("MimeType", &EmojiView::MimeType).Json("mimeType");
  r.Field("Sha256", &EmojiView::Sha256).Json("sha256");
  r.Field("Animated", &EmojiView::Animated).Json("animated");
  r.Field("Pack", &EmojiView::Pack).Json("pack");
  r.Field("SortOrder", &EmojiView::SortOrder).Json("sortOrder");
  r.Field("OriginServerID", &EmojiView::OriginServerID).Json("originServerId");
  r.Field("OriginEmojiID", &EmojiView::OriginEmojiID).Json("originEmojiId");
  r.Field("CreatedAt", &EmojiView::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &EmojiView::UpdatedAt).Json("updatedAt");
  r.Field("URL", &EmojiView::URL).Json("url");
}

void EmojiReorderItem::Describe(rec::Record<EmojiReorderItem>& r) {
  r.Name("chat.emojiReorderItem");
  r.Field("ID", &EmojiReorderItem::ID).Json("id");
  r.Field("Pack", &EmojiReorderItem::Pack).Json("pack");
}

EmojiView EmojiViewFor(const ChatEmoji& e) {
  EmojiView v{.ID = e.ID, .ScopeType = e.ScopeType, .ServerID = e.ServerID, .OwnerPubkey = e.OwnerPubkey,
              .Name = e.Name, .MimeType = e.MimeType, .Sha256 = e.Sha256, .Animated = e.Animated, .Pack = e.Pack,
              .SortOrder = e.SortOrder, .OriginServerID = e.OriginServerID, .OriginEmojiID = e.OriginEmojiID,
              .CreatedAt = e.CreatedAt, .UpdatedAt = e.UpdatedAt};
  if (e.ScopeType == kEmojiScopeServer) {
    v.URL = global::Sprintf("/api/chat/servers/%s/emojis/%s/file", e.ServerID, e.ID);
  } else if (e.ScopeType == kEmojiScopeMember) {
    v.URL = global::Sprintf("/api/chat/servers/%s/members/%s/emoji/%s/file", e.ServerID, e.OwnerPubkey, e.ID);
  } else {
    v.URL = global::Sprintf("/api/chat/emojis/%s/file", e.ID);
  }
  return v;
}

bool ValidEmojiName(std::string_view name) {
  if (name.size() < 2 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

global::Result<std::int64_t> EmojiStore::Count(const EmojiScope& s) const {
  auto [where, args] = ScopeWhere(s);
  return h_.Count<ChatEmoji>(where, args);
}

global::Result<bool> EmojiStore::NameTaken(const EmojiScope& s, std::string_view name) const {
  auto [where, args] = ScopeWhere(s);
  args.emplace_back(std::string(name));
  auto n = h_.Count<ChatEmoji>(where + " AND name = ?", args);
  if (!n.ok()) return n.error();
  return *n > 0;
}

global::Result<std::int64_t> EmojiStore::NextSort(const EmojiScope& s) const {
  auto [where, args] = ScopeWhere(s);
  auto rows = h_.Query("SELECT CAST(COALESCE(MAX(sort_order), 0) AS BIGINT) FROM chat_emojis WHERE " + where, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->rows[0].empty() || rows->rows[0][0].IsNull()) return std::int64_t{1};
  return rows->rows[0][0].Int() + 1;
}

global::Result<std::vector<ChatEmoji>> EmojiStore::List(const EmojiScope& s) const {
  auto [where, args] = ScopeWhere(s);
  return h_.Find<ChatEmoji>(where, args, db::FindOptions{.order = "sort_order ASC, created_at ASC, id ASC"});
}

global::Result<std::set<std::string>> EmojiStore::Names(const EmojiScope& s) const {
  auto rows = List(s);
  if (!rows.ok()) return rows.error();
  std::set<std::string> out;
  for (const ChatEmoji& e : *rows) out.insert(e.Name);
  return out;
}

std::mutex& EmojiStore::ScopeLock(const EmojiScope& s) const { return locks_.For(ScopeLockKey(s)); }

void EmojiStore::RemoveFile(std::string_view name) const {
  if (SafePictureName(name)) ::unlink((dir_ + "/" + std::string(name)).c_str());
}

std::variant<ChatEmoji, EmojiRefusal> EmojiStore::Add(const EmojiScope& s, const Upload& up) const {
  using global::kCodeFileUnreadable;
  using global::kCodeInternal;
  using global::kCodeInvalidInput;
  const std::string name(TrimSpace(up.name));
  if (!ValidEmojiName(name)) {
    return Refusal(kCodeInvalidInput, "Emoji name must be 2-32 characters: letters, digits, underscores.");
  }
  const std::string pack(TrimSpace(up.pack));
  if (pack.size() > kEmojiPackMax) {
    return Refusal(kCodeInvalidInput, global::Sprintf("Pack label too long (max %d characters).", kEmojiPackMax));
  }
  // The name and cap tests run twice: here, so that a refused upload costs
  // no decoding, and again under the scope's lock right before the insert,
  // where they decide.
  auto limits = [&]() -> std::optional<EmojiRefusal> {
    auto taken = NameTaken(s, name);
    if (!taken.ok()) return Refusal(kCodeInternal, "Failed to store emoji", taken.error());
    if (*taken) return Refusal(kCodeInvalidInput, "An emoji with this name already exists.");
    if (up.cap > 0) {
      auto n = Count(s);
      if (!n.ok()) return Refusal(kCodeInternal, "Failed to store emoji", n.error());
      if (*n >= up.cap) return Refusal(kCodeInvalidInput, global::Sprintf("Emoji limit reached (%d).", up.cap));
    }
    return std::nullopt;
  };
  if (auto r = limits()) return *r;
  if (up.data.empty()) {
    return Refusal(kCodeFileUnreadable, "Failed to read from uploaded file", global::Error::New("EOF"));
  }
  auto mime = files::SniffMIME(std::string_view(up.data).substr(0, files::kSniffBytes));
  if (!mime.ok()) return Refusal(kCodeInvalidInput, "Failed to determine file type", mime.error());
  if (std::find(up.allowed.begin(), up.allowed.end(), *mime) == up.allowed.end()) {
    return Refusal(kCodeInvalidInput, "File type not allowed.", global::Errorf("disallowed mime type: %s", *mime));
  }
  auto norm = NormaliseEmojiImage(up.data, *mime);
  if (!norm.ok()) {
    if (norm.error().Is(concurrency::kErrDecodeBusy)) {
      return Refusal(kCodeInternal, "The server is busy processing images; try again in a moment.", norm.error());
    }
    if (norm.error().Is(kErrEmojiPixelBudget)) {
      return Refusal(kCodeInvalidInput,
                     global::Sprintf("Animated image too large (max %d frames and %d megapixels over all frames).",
                                     kEmojiGifFrameMax, static_cast<int>(kEmojiGifPixelBudget / 1000000)),
                     norm.error());
    }
    return Refusal(kCodeInvalidInput, "Image dimensions too large (max 4096x4096).", norm.error());
  }
  // An unchanged image keeps its sniffed type and extension; a normalised
  // one is WebP or GIF.
  auto file = StoredPictureName(norm->mime);
  if (!file.ok()) return Refusal(kCodeFileUnreadable, "Failed to open uploaded file", file.error());
  if (auto err = files::WriteNewFile(dir_ + "/" + *file, norm->bytes)) {
    return Refusal(kCodeFileUnreadable, "Failed to open uploaded file", err);
  }
  auto id = codec::NewUUIDv4();
  if (!id.ok()) {
    RemoveFile(*file);
    return Refusal(kCodeInternal, "Failed to store emoji", id.error());
  }
  const global::Time now = global::Time::Now();
  ChatEmoji row{.ID = *id, .ScopeType = s.type, .ServerID = s.server, .OwnerPubkey = s.owner, .Name = name,
                .File = *file, .MimeType = norm->mime, .Sha256 = crypto::Sha256Hex(norm->bytes),
                .Animated = ExtensionOf(*file) == "gif", .Pack = pack, .CreatedAt = now, .UpdatedAt = now};
  {
    std::lock_guard lock(ScopeLock(s));
    if (auto r = limits()) {
      RemoveFile(*file);
      return *r;
    }
    auto next = NextSort(s);
    if (!next.ok()) {
      RemoveFile(*file);
      return Refusal(kCodeInternal, "Failed to store emoji", next.error());
    }
    row.SortOrder = *next;
    if (auto err = h_.Insert(row)) {
      RemoveFile(*file);
      return Refusal(kCodeInternal, "Failed to store emoji", err);
    }
  }
  return row;
}

std::variant<ChatEmoji, EmojiRefusal> EmojiStore::Remove(const std::string& id,
                                                         const std::function<bool(const ChatEmoji&)>& allowed) const {
  if (id.empty()) return Refusal(global::kCodeInvalidInput, "");
  auto row = h_.First<ChatEmoji>("id = ?", {id});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return Refusal(global::kCodeNotFound, "");
    return Refusal(global::kCodeInternal, "Failed to delete emoji", row.error());
  }
  if (!allowed(*row)) return Refusal(global::kCodeInvalidInput, "");
  auto n = h_.DeleteWhere<ChatEmoji>("id = ?", {id});
  if (!n.ok()) return Refusal(global::kCodeInternal, "Failed to delete emoji", n.error());
  if (!row->File.empty()) RemoveFile(row->File);
  return *row;
}

global::Error EmojiStore::Reorder(const EmojiScope& s, const std::vector<EmojiReorderItem>& items) const {
  if (items.size() > kEmojiReorderMax) return global::Errorf("more than %d emojis to reorder", kEmojiReorderMax);
  std::set<std::string> seen;
  for (const EmojiReorderItem& it : items) {
    if (it.ID.empty() || !seen.insert(it.ID).second) return global::Errorf("empty or duplicate emoji id %q", it.ID);
    if (it.Pack.size() > kEmojiPackMax) {
      return global::Errorf("pack label too long (max %d characters)", kEmojiPackMax);
    }
  }
  return h_.Transaction([&](const db::DB& tx) -> global::Error {
    auto [where, args] = ScopeWhere(s);
    std::string in;
    for (const EmojiReorderItem& it : items) {
      in += in.empty() ? "?" : ", ?";
      args.emplace_back(it.ID);
    }
    auto n = tx.Count<ChatEmoji>(where + " AND id IN (" + in + ")", args);
    if (!n.ok()) return n.error();
    if (*n != static_cast<std::int64_t>(items.size())) {
      return global::Error::New("one or more emojis do not belong to this scope");
    }
    const global::Time now = global::Time::Now();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto u = tx.Exec("UPDATE chat_emojis SET pack = ?, sort_order = ?, updated_at = ? WHERE id = ?",
                       {items[i].Pack, static_cast<std::int64_t>(i), now, items[i].ID});
      if (!u.ok()) return u.error();
    }
    return global::Error{};
  });
}

}  // namespace chat
