#include "apps/chat/kb/folders.hpp"

#include <mutex>
#include <set>

#include "apps/chat/internal/text.hpp"
#include "global/random.hpp"

namespace chat::kb {
namespace {

constexpr const char* kNameRule = "Folder names must be 1\xE2\x80\x93" "100 characters.";
constexpr const char* kUnknownChannel = "Unknown channel.";
constexpr const char* kNotKb = "Folders only exist in knowledge-base channels.";
constexpr const char* kLimit = "This knowledge base has reached its folder limit.";
constexpr const char* kDuplicate = "A folder with this name already exists.";
constexpr const char* kUnknownFolder = "Unknown folder.";

// Decodes one UTF-8 sequence at `i` (advancing it); a broken byte is taken
// as it is.
char32_t Next(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

char32_t Fold(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// "kbf_" and 16 letters and digits from the secure random source.
global::Result<std::string> NewFolderID() {
  auto tail = global::GenerateRandomString(16);
  if (!tail.ok()) return tail.error();
  return "kbf_" + *tail;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    Next(s, i);
    ++n;
  }
  return n;
}

global::Result<std::vector<ChatKbFolder>> ChannelFolders(const db::DB& h, std::string_view server_id,
                                                         std::string_view channel_id) {
  return h.Find<ChatKbFolder>("server_id = ? AND channel_id = ?", {std::string(server_id), std::string(channel_id)},
                              {.order = "position ASC, created_at ASC"});
}

// The folder of the server, or the refusal for an unknown one.
global::Result<KbFolderChange> FolderByID(const db::DB& h, std::string_view server_id, std::string_view id) {
  auto f = h.First<ChatKbFolder>("id = ? AND server_id = ?", {std::string(id), std::string(server_id)});
  if (f.ok()) return KbFolderChange{*f, ""};
  if (f.error().Is(global::errs::kNotFound)) return KbFolderChange{{}, kUnknownFolder};
  return f.error();
}

}  // namespace

void KbFolderSummary::Describe(rec::Record<KbFolderSummary>& r) {
  r.Name("chat.kbFolderSummary");
  r.Field("ID", &KbFolderSummary::ID).Json("id");
  r.Field("Name", &KbFolderSummary::Name).Json("name");
  r.Field("Position", &KbFolderSummary::Position).Json("position");
  r.Field("LegacyName", &KbFolderSummary::LegacyName).Json("legacyName").OmitEmpty();
}

void KbFoldersResponse::Describe(rec::Record<KbFoldersResponse>& r) {
  r.Name("chat.kbFoldersResponse");
  r.Field("Channels", &KbFoldersResponse::Channels).Json("channels");
}

KbFolderSummary SummaryOf(const ChatKbFolder& f) { return {f.ID, f.Name, f.LegacyName, f.Position}; }

bool CleanKbFolderName(std::string_view name, std::string& out) {
  const std::string_view t = internal::Trim(name);
  if (t.empty() || CodePoints(t) > kKbFolderNameMax) return false;
  out = std::string(t);
  return true;
}

bool KbFolderNamesEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(Next(a, i)) != Fold(Next(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

global::Result<KbFolderChange> CreateKbFolderCore(std::mutex& folder_mu, const db::DB& h,
                                                  const ChannelTypeOf& channel_type, std::string_view server_id,
                                                  std::string_view channel_id, std::string_view name) {
  std::string clean;
  if (!CleanKbFolderName(name, clean)) return KbFolderChange{{}, kNameRule};
  auto type = channel_type(h, server_id, channel_id);
  if (!type.ok()) {
    if (type.error().Is(global::errs::kNotFound)) return KbFolderChange{{}, kUnknownChannel};
    return type.error();
  }
  if (*type != "kb") return KbFolderChange{{}, kNotKb};
  std::lock_guard lock(folder_mu);
  auto existing = ChannelFolders(h, server_id, channel_id);
  if (!existing.ok()) return existing.error();
  if (existing->size() >= kKbFoldersPerChannel) return KbFolderChange{{}, kLimit};
  int position = 0;
  for (const ChatKbFolder& f : *existing) {
    if (KbFolderNamesEqual(f.Name, clean)) return KbFolderChange{{}, kDuplicate};
    position = std::max(position, f.Position + 1);
  }
  auto id = NewFolderID();
  if (!id.ok()) return id.error();
  const global::Time now = global::Time::Now();
  ChatKbFolder row{.ID = *id, .ServerID = std::string(server_id), .ChannelID = std::string(channel_id),
                   .Name = clean, .Position = position, .CreatedAt = now, .UpdatedAt = now};
  if (auto err = h.Insert(row)) return err;
  return KbFolderChange{row, ""};
}

global::Result<KbFolderChange> RenameKbFolderCore(std::mutex& folder_mu, const db::DB& h, std::string_view server_id,
                                                  std::string_view folder_id, std::string_view name) {
  std::string clean;
  if (!CleanKbFolderName(name, clean)) return KbFolderChange{{}, kNameRule};
  std::lock_guard lock(folder_mu);
  auto found = FolderByID(h, server_id, folder_id);
  if (!found.ok() || !found->refusal.empty()) return found;
  ChatKbFolder f = found->folder;
  auto siblings = ChannelFolders(h, server_id, f.ChannelID);
  if (!siblings.ok()) return siblings.error();
  for (const ChatKbFolder& s : *siblings) {
    if (s.ID != f.ID && KbFolderNamesEqual(s.Name, clean)) return KbFolderChange{{}, kDuplicate};
  }
  auto u = h.Exec("UPDATE chat_kb_folders SET name = ?, updated_at = ? WHERE id = ?",
                  {clean, global::Time::Now(), f.ID});
  if (!u.ok()) return u.error();
  f.Name = clean;
  return KbFolderChange{f, ""};
}

global::Result<std::string> DeleteKbFolderCore(const db::DB& h, std::string_view server_id,
                                               std::string_view folder_id) {
  auto found = FolderByID(h, server_id, folder_id);
  if (!found.ok()) return found.error();
  if (!found->refusal.empty()) return found->refusal;
  auto r = h.Exec("DELETE FROM chat_kb_folders WHERE id = ?", {found->folder.ID});
  if (!r.ok()) return r.error();
  return std::string();
}

global::Result<std::string> ReorderKbFoldersCore(const db::DB& h, std::string_view server_id,
                                                 std::string_view channel_id,
                                                 const std::vector<std::string>& ordered_ids) {
  auto folders = ChannelFolders(h, server_id, channel_id);
  if (!folders.ok()) return folders.error();
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const std::string& id : ordered_ids) {
    bool known = false;
    for (const ChatKbFolder& f : *folders) known = known || f.ID == id;
    if (!known) return std::string(kUnknownFolder);
    if (seen.insert(id).second) order.push_back(id);
  }
  for (const ChatKbFolder& f : *folders) {
    if (seen.insert(f.ID).second) order.push_back(f.ID);
  }
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto r = tx.Exec("UPDATE chat_kb_folders SET position = ?, updated_at = ? WHERE id = ?",
                       {static_cast<std::int64_t>(i), global::Time::Now(), order[i]});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  if (err) return err;
  return std::string();
}

global::Result<KbFoldersResponse> FoldersForChannels(const db::DB& h, std::string_view server_id,
                                                     const RightsIn& rights) {
  auto all = h.Find<ChatKbFolder>("server_id = ?", {std::string(server_id)}, {.order = "position ASC, created_at ASC"});
  if (!all.ok()) return all.error();
  KbFoldersResponse out;
  std::map<std::string, bool> visible;
  for (const ChatKbFolder& f : *all) {
    auto it = visible.find(f.ChannelID);
    if (it == visible.end()) it = visible.emplace(f.ChannelID, rights(f.ChannelID).view).first;
    if (it->second) out.Channels[f.ChannelID].push_back(SummaryOf(f));
  }
  return out;
}

}  // namespace chat::kb
