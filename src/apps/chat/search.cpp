#include "apps/chat/search.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "apps/chat/message_kinds.hpp"
#include "db/like.hpp"
#include "apps/chat/search_media.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The length of the white-space character at `s[i]`, or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

constexpr std::string_view kFilterKeys[] = {"in", "on", "has", "from", "after", "before", "during", "mentions"};
constexpr std::string_view kMediaClasses[] = {"link", "embed", "image", "video", "sound", "file"};

bool ReadsAhead(const SearchQuery& q) {
  return std::any_of(q.media_classes.begin(), q.media_classes.end(), [](const std::string& c) {
    return c == "image" || c == "video" || c == "sound" || c == "file";
  });
}

// Blob ids one IN list of the class lookup carries at most.
constexpr std::size_t kBlobLookupBatch = 500;

// The class a stored MIME type gives its blob.
std::string_view ClassOfMime(std::string_view mime) {
  const std::string lower = AsciiLower(mime);
  if (lower.starts_with("image/")) return "image";
  if (lower.starts_with("video/")) return "video";
  if (lower.starts_with("audio/")) return "sound";
  return "file";
}

void And(SearchFilter& f, std::string_view cond) {
  if (!f.where.empty()) f.where += " AND ";
  f.where += cond;
}

void LikeAny(SearchFilter& f, std::string_view column, const std::vector<std::string>& values, bool negate) {
  std::string frag = negate ? "NOT (" : "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) frag += " OR ";
    frag += std::string(column) + " LIKE ?" + std::string(db::kLikeEscape);
    f.args.emplace_back(db::LikeContains(AsciiLower(values[i])));
  }
  And(f, frag + ")");
}

}  // namespace

std::vector<std::string> SplitSearchTokens(std::string_view q) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted) {
      if (std::size_t n = SpaceAt(q, i); n > 0) {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
        i += n;
        continue;
      }
    }
    cur += q[i++];
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

global::Result<global::Time> ParseSearchDate(std::string_view s) {
  if (auto t = global::Parse("2006-01-02T15:04:05Z07:00", s); t.ok()) return t->UTC();
  if (auto d = global::Parse("2006-01-02", s); d.ok()) return d->UTC();
  return global::Errorf("invalid date %q (use YYYY-MM-DD or RFC3339)", std::string(s));
}

global::Result<SearchQuery> ParseSearchQuery(std::string_view raw) {
  std::vector<std::string> tokens = SplitSearchTokens(json::CutUTF8(raw, kMaxSearchBytes));
  if (tokens.size() > kMaxSearchTerms) tokens.resize(kMaxSearchTerms);
  SearchQuery q;
  for (std::string tok : tokens) {
    bool negated = false;
    if (tok.size() >= 2 && tok[0] == '-') {
      negated = true;
      tok.erase(0, 1);
    }
    if (auto colon = tok.find(':'); colon != std::string::npos) {
      const std::string key = tok.substr(0, colon), value = tok.substr(colon + 1);
      const std::string lkey = AsciiLower(key);
      if (std::find(std::begin(kFilterKeys), std::end(kFilterKeys), lkey) != std::end(kFilterKeys)) {
        if (value.empty()) return global::Errorf("filter %q needs a value", key + ":");
        if (lkey == "from") {
          (negated ? q.excluded_senders : q.senders).push_back(value);
        } else if (lkey == "mentions") {
          (negated ? q.not_mentioned : q.mentioned).push_back(value);
        } else if (lkey == "has") {
          const std::string cls = AsciiLower(value);
          if (std::find(std::begin(kMediaClasses), std::end(kMediaClasses), cls) == std::end(kMediaClasses)) {
            return global::Errorf("unknown has:%q (valid: link, embed, image, video, sound, file)", value);
          }
          q.media_classes.push_back(cls);
        } else if (lkey == "in") {
          q.channels.push_back(value);
        } else {
          auto d = ParseSearchDate(value);
          if (!d.ok()) return d.error();
          auto later = [](std::optional<global::Time>& cur, global::Time t) {
            if (!cur || cur->Before(t)) cur = t;
          };
          auto earlier = [](std::optional<global::Time>& cur, global::Time t) {
            if (!cur || t.Before(*cur)) cur = t;
          };
          if (lkey == "after") {
            later(q.after, *d);
          } else if (lkey == "before") {
            earlier(q.before, *d);
          } else {
            later(q.after, *d);
            earlier(q.before, d->Add(std::chrono::hours(24)));
          }
        }
        continue;
      }
    }
    (negated ? q.excluded_terms : q.terms).push_back(AsciiLower(tok));
  }
  return q;
}

std::string MemberPubkeyByHandle(const db::DB& h, const std::string& server, const std::string& handle) {
  auto rows = h.Query("SELECT pubkey FROM chat_members WHERE server_id = ? AND removed_at IS NULL AND LOWER(handle) = ? "
                      "LIMIT 2",
                      {server, AsciiLower(handle)});
  if (!rows.ok() || rows->rows.size() != 1) return "";
  return rows->rows[0][0].Text();
}

void ResolveSearchMembers(const db::DB& h, const std::string& server, SearchQuery& q, const std::string& own_pubkey) {
  for (auto* list : {&q.senders, &q.excluded_senders, &q.mentioned, &q.not_mentioned}) {
    for (std::string& v : *list) {
      const std::string low = AsciiLower(v);
      if (low == "me") {
        if (!own_pubkey.empty()) v = own_pubkey;
      } else if (low == "everyone") {
        v = "@everyone";
      } else if (!server.empty()) {
        if (std::string key = MemberPubkeyByHandle(h, server, v); !key.empty()) v = key;
      }
    }
  }
}

global::Error ApplySearchFilters(SearchFilter& f, std::string_view mention_column, std::string_view channel_column,
                                 const SearchQuery& q) {
  if (mention_column.empty() && (!q.mentioned.empty() || !q.not_mentioned.empty())) {
    return global::Error::New("mentions: is only supported in channel search");
  }
  if (channel_column.empty() && !q.channels.empty()) {
    return global::Error::New("in: is only supported in server-wide search");
  }
  std::vector<std::string> kinds(SearchableKinds().begin(), SearchableKinds().end());
  And(f, "kind IN (?)");
  f.args.emplace_back(kinds);
  And(f, "COALESCE(status, '') != ?");
  f.args.emplace_back("failed");
  for (const std::string& t : q.terms) {
    And(f, "LOWER(body) LIKE ?" + std::string(db::kLikeEscape));
    f.args.emplace_back(db::LikeContains(t));
  }
  for (const std::string& t : q.excluded_terms) {
    And(f, "LOWER(body) NOT LIKE ?" + std::string(db::kLikeEscape));
    f.args.emplace_back(db::LikeContains(t));
  }
  if (!q.senders.empty()) {
    And(f, "sender_pubkey IN (?)");
    f.args.emplace_back(q.senders);
  }
  if (!q.excluded_senders.empty()) {
    And(f, "sender_pubkey NOT IN (?)");
    f.args.emplace_back(q.excluded_senders);
  }
  if (!q.mentioned.empty()) LikeAny(f, mention_column, q.mentioned, false);
  if (!q.not_mentioned.empty()) LikeAny(f, mention_column, q.not_mentioned, true);
  if (!q.media_classes.empty()) {
    std::string group = "(";
    for (std::size_t i = 0; i < q.media_classes.size(); ++i) {
      if (i > 0) group += " OR ";
      const std::string& c = q.media_classes[i];
      if (c == "link") {
        group += "(LOWER(body) LIKE ? OR LOWER(body) LIKE ?)";
        f.args.emplace_back("%http://%");
        f.args.emplace_back("%https://%");
      } else {
        group += "kind = ?";
        f.args.emplace_back(c == "embed" ? "link-preview" : "media");
      }
    }
    And(f, group + ")");
  }
  if (q.before) {
    And(f, "sent_at < ?");
    f.args.emplace_back(*q.before);
  }
  if (q.after) {
    And(f, "sent_at >= ?");
    f.args.emplace_back(*q.after);
  }
  return {};
}

global::Result<SearchPage> RunMessageSearch(const db::DB& h, const SearchFilter& f, const SearchQuery* q,
                                            std::string_view order, int limit, int offset) {
  const bool ahead = q && ReadsAhead(*q);
  auto rows = h.Find<ChatMessage>(f.where, f.args,
                                  {.order = std::string(order),
                                   .limit = ahead ? kMediaSearchReadAhead : limit + 1,
                                   .offset = offset > 0 ? offset : 0});
  if (!rows.ok()) return rows.error();
  if (ahead) {
    if (auto err = FilterByMediaClass(h, *q, *rows)) return err;
  }
  SearchPage page;
  page.has_more = static_cast<int>(rows->size()) > limit;
  if (page.has_more) rows->resize(static_cast<std::size_t>(limit));
  page.rows = std::move(*rows);
  return page;
}

std::vector<std::string> MediaMessageBlobIDs(std::string_view body) {
  std::vector<std::string> out;
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return out;
  const auto add = [&](const json::Value& o) {
    if (!o.is_object()) return;
    auto it = o.find("blobId");
    if (it != o.end() && it->is_string() && !it->get<std::string>().empty()) out.push_back(it->get<std::string>());
  };
  add(*v);
  if (auto items = v->find("items"); items != v->end() && items->is_array()) {
    for (const json::Value& item : *items) add(item);
  }
  return out;
}

global::Error FilterByMediaClass(const db::DB& h, const SearchQuery& q, std::vector<ChatMessage>& rows) {
  std::set<std::string_view> wanted;
  for (const std::string& c : q.media_classes) {
    if (c == "image" || c == "video" || c == "sound" || c == "file") wanted.insert(c);
  }
  if (wanted.empty()) return {};
  std::vector<std::vector<std::string>> ids_of(rows.size());
  std::set<std::string> all;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Kind != "media") continue;
    ids_of[i] = MediaMessageBlobIDs(rows[i].Body);
    all.insert(ids_of[i].begin(), ids_of[i].end());
  }
  std::map<std::string, std::string_view, std::less<>> class_of;
  std::vector<std::string> batch;
  batch.reserve(kBlobLookupBatch);
  for (auto it = all.begin(); it != all.end();) {
    batch.clear();
    for (; it != all.end() && batch.size() < kBlobLookupBatch; ++it) batch.push_back(*it);
    auto found = h.Query("SELECT blob_id, mime_type FROM chat_media_blobs WHERE blob_id IN (?)",
                         db::Args{db::Value(batch)});
    if (!found.ok()) return found.error();
    for (const auto& r : found->rows) {
      if (r.size() < 2 || r[0].IsNull()) continue;
      class_of[r[0].Text()] = ClassOfMime(r[1].IsNull() ? std::string() : r[1].Text());
    }
  }
  std::vector<ChatMessage> kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool keep = rows[i].Kind != "media";
    for (const std::string& id : ids_of[i]) {
      if (keep) break;
      auto c = class_of.find(id);
      keep = c != class_of.end() && wanted.contains(c->second);
    }
    if (keep) kept.push_back(std::move(rows[i]));
  }
  rows = std::move(kept);
  return {};
}

}  // namespace chat
