#include "apps/chat/mentions.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "apps/chat/content_rules.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "global/json.hpp"

namespace chat {

MentionPatterns::MentionPatterns() = default;
MentionPatterns::~MentionPatterns() = default;

bool MentionPatterns::Names(std::string_view text, const std::string& handle) {
  if (handle.empty() || text.find('@') == std::string_view::npos) return false;
  std::shared_ptr<const re2::RE2> re;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_handle_.find(handle); it != by_handle_.end()) re = it->second;
  }
  if (!re) {
    // Compiled outside the lock; two first uses of one handle both compile
    // and the second keeps its own.
    auto made = std::make_shared<const re2::RE2>("(?i)(?:^|[^\\pL\\pN_])@" + re2::RE2::QuoteMeta(handle) + "\\b");
    if (!made->ok()) return false;
    std::lock_guard lock(mu_);
    if (!by_handle_.contains(handle)) {
      order_.push_back(handle);
      if (order_.size() > kMaxHandles) {
        by_handle_.erase(order_.front());
        order_.pop_front();
      }
    }
    by_handle_[handle] = made;
    re = std::move(made);
  }
  return re2::RE2::PartialMatch(text, *re);
}

std::size_t MentionPatterns::Size() const {
  std::lock_guard lock(mu_);
  return by_handle_.size();
}

bool EveryoneMentionApplies(const db::DB& h, const std::string& server, const std::string& channel,
                            const std::string& sender, std::string_view text) {
  return MentionsEveryone(text) && PubkeyHasPerm(h, sender, server, channel, perm::kMentionEveryone);
}

std::string CaptureMentions(MentionPatterns& patterns, const db::DB& h, const std::string& server,
                            const std::string& channel, const std::string& sender, std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  std::string text;
  if (auto t = v->find("text"); t != v->end() && t->is_string()) text = t->get<std::string>();
  std::vector<std::string> claims;
  if (auto m = v->find("mentions"); m != v->end() && m->is_array()) {
    for (const json::Value& e : *m) {
      if (claims.size() == kMaxMentionClaims) break;
      claims.push_back(e.is_string() ? e.get<std::string>() : "");
    }
  }
  std::vector<std::string> taken;
  if (!claims.empty()) {
    std::map<std::string, std::string> handles;
    auto members = h.Find<ChatMember>("server_id = ? AND removed_at IS NULL AND handle != ''", {server});
    if (members.ok()) {
      for (const ChatMember& m : *members) handles[m.Pubkey] = m.Handle;
    } else {
      internal::Log().Errorf("capture mentions on %s: load members: %v", server, members.error());
    }
    for (const std::string& c : claims) {
      if (c.empty() || std::find(taken.begin(), taken.end(), c) != taken.end()) continue;
      auto it = handles.find(c);
      if (it != handles.end() && patterns.Names(text, it->second)) taken.push_back(c);
    }
  }
  if (EveryoneMentionApplies(h, server, channel, sender, text) &&
      std::find(taken.begin(), taken.end(), "@everyone") == taken.end()) {
    taken.emplace_back("@everyone");
  }
  if (taken.empty()) return "";
  return json::Dump(json::Value(taken));
}

std::vector<std::string> MentionsFromColumn(std::string_view column) {
  std::vector<std::string> out;
  if (column.empty()) return out;
  auto v = json::Parse(column);
  if (!v.ok() || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace chat
