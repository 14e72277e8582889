#include "apps/chat/content_rules.hpp"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/text.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/server_settings.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

using internal::Log;

// Latin letters and digits that look like Cyrillic, Greek and fullwidth
// characters (all of them small letters here).
constexpr std::array<std::pair<UChar32, char>, 24> kLookAlikes{{
    {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'},
    {0x0445, 'x'}, {0x043A, 'k'}, {0x043C, 'm'}, {0x0442, 't'}, {0x0432, 'b'}, {0x043D, 'h'},
    {0x0456, 'i'}, {0x0455, 's'}, {0x0458, 'j'}, {0x0501, 'd'}, {0x0261, 'g'}, {0x03BF, 'o'},
    {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03F2, 'c'}, {0x03C1, 'p'}, {0x03BA, 'k'}, {0x03BD, 'v'},
}};

UChar32 LookAlike(UChar32 c) {
  if (c >= 0xFF10 && c <= 0xFF19) return '0' + (c - 0xFF10);
  for (const auto& [from, to] : kLookAlikes) {
    if (from == c) return static_cast<UChar32>(to);
  }
  return -1;
}

bool Invisible(UChar32 c) {
  return u_charType(c) == U_FORMAT_CHAR || (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0x00AD;
}

std::string LowerCase(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.append(static_cast<UChar32>(u_tolower(u.char32At(i))));
  std::string r;
  out.toUTF8String(r);
  return r;
}

// One blocked word as a regular expression: every segment literal, ".*"
// between them, and a word ending in a segment after a "*" anchored at the
// end of the text.
std::string WildcardRegex(std::string_view word) {
  std::vector<std::string_view> segs;
  for (std::size_t start = 0;;) {
    const std::size_t star = word.find('*', start);
    segs.push_back(word.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (segs.size() == 1) return RE2::QuoteMeta(segs.front());
  std::string re;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    if (segs[i].empty()) continue;
    if (!re.empty()) re += ".*";
    re += RE2::QuoteMeta(segs[i]);
  }
  if (!segs.back().empty()) {
    if (!re.empty()) re += ".*";
    re += RE2::QuoteMeta(segs.back());
    re += "\\z";
  }
  return re;
}

RE2::Options MatchOptions() {
  RE2::Options o;
  o.set_dot_nl(true);
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// One automaton for all alternatives; null when there are none, or when it
// does not compile (then each alternative gets its own).
std::unique_ptr<RE2> Alternation(const std::vector<std::string>& res) {
  if (res.empty()) return nullptr;
  std::string joined;
  for (const std::string& r : res) {
    if (!joined.empty()) joined += '|';
    joined += "(?:" + r + ")";
  }
  auto re = std::make_unique<RE2>(joined, MatchOptions());
  if (re->ok()) return re;
  return nullptr;
}

const RE2& UrlPattern() {
  static const RE2 re(R"re((?i)\b(https?://[^\s<>"']+))re");
  return re;
}

const RE2& EveryonePattern() {
  static const RE2 re(R"re((?i)(?:^|[^\pL\pN_])@(?:everyone|here)\b)re");
  return re;
}

}  // namespace

std::string NormalizeForMatch(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(src, status) : src;
  if (U_FAILURE(status)) decomposed = src;
  icu::UnicodeString out;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) == U_NON_SPACING_MARK || Invisible(c)) continue;
    UChar32 folded = LookAlike(c);
    if (folded < 0) {
      const UChar32 lower = u_tolower(c);
      folded = LookAlike(lower);
      if (folded < 0) folded = lower;
    }
    if (!Invisible(folded)) out.append(folded);
  }
  std::string r;
  out.toUTF8String(r);
  return r;
}

struct CompiledContentPolicy::Impl {
  std::unique_ptr<RE2> words;
  std::unique_ptr<RE2> urls;
  // Used only when an alternation grows past the automaton's memory.
  std::vector<std::unique_ptr<RE2>> word_parts;
  std::vector<std::unique_ptr<RE2>> url_parts;
};

namespace {

void CompileParts(const std::vector<std::string>& res, std::unique_ptr<RE2>& all,
                  std::vector<std::unique_ptr<RE2>>& parts, std::string_view what) {
  all = Alternation(res);
  if (all || res.empty()) return;
  Log().Warnf("content rules: %s too large for one automaton; matching %d entries one by one", what, res.size());
  for (const std::string& r : res) {
    auto re = std::make_unique<RE2>(r, MatchOptions());
    if (re->ok()) {
      parts.push_back(std::move(re));
    } else {
      Log().Errorf("content rules: skip a %s entry of %d bytes: %s", what, r.size(), re->error());
    }
  }
}

bool AnyMatch(const std::unique_ptr<RE2>& all, const std::vector<std::unique_ptr<RE2>>& parts,
              std::string_view text) {
  if (all) return RE2::PartialMatch(text, *all);
  return std::any_of(parts.begin(), parts.end(), [&](const auto& re) { return RE2::PartialMatch(text, *re); });
}

}  // namespace

CompiledContentPolicy::CompiledContentPolicy(std::vector<std::string> words, std::vector<std::string> url_patterns)
    : words_(std::move(words)), urls_(std::move(url_patterns)), impl_(std::make_unique<Impl>()) {
  std::vector<std::string> word_res;
  for (const std::string& w : words_) {
    const std::string n = NormalizeForMatch(w);
    const std::string_view t = internal::Trim(n);
    if (!t.empty()) word_res.push_back(WildcardRegex(t));
  }
  std::vector<std::string> url_res;
  for (const std::string& p : urls_) {
    const std::string lower = LowerCase(internal::Trim(p));
    if (!lower.empty()) url_res.push_back(RE2::QuoteMeta(lower));
  }
  CompileParts(word_res, impl_->words, impl_->word_parts, "blocked words");
  CompileParts(url_res, impl_->urls, impl_->url_parts, "blocked link patterns");
}

CompiledContentPolicy::~CompiledContentPolicy() = default;

std::string_view CompiledContentPolicy::Deny(std::string_view text) const {
  if (impl_->words || !impl_->word_parts.empty()) {
    if (AnyMatch(impl_->words, impl_->word_parts, NormalizeForMatch(text))) return kBlockedContent;
  }
  if (!impl_->urls && impl_->url_parts.empty()) return {};
  std::string links;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  while (RE2::FindAndConsume(&input, UrlPattern(), &found)) {
    links += NormalizeForMatch(std::string_view(found.data(), found.size()));
    links += '\n';
  }
  if (links.empty()) return {};
  return AnyMatch(impl_->urls, impl_->url_parts, links) ? kBlockedContent : std::string_view{};
}

bool WildcardContains(std::string_view pattern, std::string_view text) {
  const RE2 re(WildcardRegex(pattern), MatchOptions());
  return re.ok() && RE2::PartialMatch(text, re);
}

std::shared_ptr<const CompiledContentPolicy> ContentRuleCache::For(const db::DB& h, const std::string& server) {
  std::vector<std::string> words = ServerSettingStrings(h, server, "blockedWords");
  std::vector<std::string> urls = ServerSettingStrings(h, server, "blockedUrlPatterns");
  {
    std::lock_guard lock(mu_);
    auto it = by_server_.find(server);
    if (it != by_server_.end() && it->second->BuiltFrom(words, urls)) return it->second;
  }
  // Built outside the lock: a large list must not hold up other servers.
  auto built = std::make_shared<const CompiledContentPolicy>(std::move(words), std::move(urls));
  std::lock_guard lock(mu_);
  if (!by_server_.contains(server)) {
    if (order_.size() >= kMaxServers) {
      by_server_.erase(order_.front());
      order_.erase(order_.begin());
    }
    order_.push_back(server);
  }
  by_server_[server] = built;
  return built;
}

void ContentRuleCache::Drop(const std::string& server) {
  std::lock_guard lock(mu_);
  if (by_server_.erase(server) == 0) return;
  order_.erase(std::remove(order_.begin(), order_.end(), server), order_.end());
}

std::string TextPolicyDeny(ContentRuleCache& cache, const db::DB& h, const std::string& server, bool exempt,
                           std::string_view text) {
  if (exempt) return "";
  return std::string(cache.For(h, server)->Deny(text));
}

bool MentionsEveryone(std::string_view text) { return RE2::PartialMatch(text, EveryonePattern()); }

std::size_t UniqueMentionClaims(const std::vector<std::string>& mentions, std::string_view text,
                                bool may_mention_everyone) {
  std::vector<std::string_view> set;
  for (const std::string& m : mentions) {
    if (!m.empty() && std::find(set.begin(), set.end(), m) == set.end()) set.push_back(m);
  }
  const std::string_view everyone = "@everyone";
  if (may_mention_everyone && MentionsEveryone(text) && std::find(set.begin(), set.end(), everyone) == set.end()) {
    set.push_back(everyone);
  }
  return set.size();
}

std::string MentionSpamDeny(const db::DB& h, const std::string& server, bool exempt, std::size_t claims) {
  if (exempt) return "";
  std::int64_t limit = ServerSettingInt(h, server, "maxMentionsPerMessage");
  if (limit <= 0) limit = 50;
  return claims > static_cast<std::size_t>(limit) ? std::string(kMentionSpam) : "";
}

std::string BlockedExtensionDeny(const db::DB& h, const std::string& server, std::string_view file_name) {
  if (file_name.empty()) return "";
  const std::vector<std::string> blocked = ServerSettingStrings(h, server, "blockedUploadExtensions");
  if (blocked.empty()) return "";
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || file_name.find('/', dot) != std::string_view::npos) return "";
  const std::string ext = LowerCase(file_name.substr(dot + 1));
  if (ext.empty()) return "";
  for (const std::string& entry : blocked) {
    if (LowerCase(internal::Trim(entry)) == ext) {
      return global::Sprintf("Files with the .%s extension cannot be uploaded to this server.", ext);
    }
  }
  return "";
}

std::string ContentDenyForSender(ContentRuleCache& cache, const db::DB& h, const std::string& server,
                                 const std::string& channel, const std::string& sender_pubkey,
                                 std::string_view kind, std::string_view body) {
  const KindSpec* spec = LookupKind(kind);
  if (!spec || !spec->policy_scanned) return "";
  const bool moderator = PubkeyHasPerm(h, sender_pubkey, server, "", perm::kManageMessages);
  if (std::string deny = TextPolicyDeny(cache, h, server, moderator, AllTextFields(kind, body)); !deny.empty()) {
    return deny;
  }
  if (kind != "message") return "";
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  std::string text;
  std::vector<std::string> mentions;
  if (auto t = v->find("text"); t != v->end() && t->is_string()) text = t->get<std::string>();
  if (auto m = v->find("mentions"); m != v->end() && m->is_array()) {
    for (const auto& e : *m) {
      if (e.is_string()) mentions.push_back(e.get<std::string>());
    }
  }
  const bool exempt = PubkeyHasPerm(h, sender_pubkey, server, channel, perm::kManageMessages);
  if (exempt) return "";
  const bool everyone = PubkeyHasPerm(h, sender_pubkey, server, channel, perm::kMentionEveryone);
  return MentionSpamDeny(h, server, false, UniqueMentionClaims(mentions, text, everyone));
}

}  // namespace chat
