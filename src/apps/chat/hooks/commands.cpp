#include "apps/chat/hooks/commands.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "apps/chat/records.hpp"
#include "concurrency/task.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace chat::hooks {
namespace {

using userscripts::Map;
using userscripts::Value;

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool EqualsFold(std::string_view a, std::string_view b) { return Lower(std::string(a)) == Lower(std::string(b)); }

const global::Error kErrDeclShape =
    global::Error::New("commands must be an array of {name, description?, usage?, perm?, minRole?}");

}  // namespace

void HookCommandDecl::Describe(rec::Record<HookCommandDecl>& r) {
  r.Field("Name", &HookCommandDecl::Name).Json("name");
  r.Field("Description", &HookCommandDecl::Description).Json("description").OmitEmpty();
  r.Field("Usage", &HookCommandDecl::Usage).Json("usage").OmitEmpty();
  r.Field("Perm", &HookCommandDecl::Perm).Json("perm").OmitEmpty();
  r.Field("MinRole", &HookCommandDecl::MinRole).Json("minRole").OmitEmpty();
}

bool IsHookCommandName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

global::Result<std::vector<HookCommandDecl>> ReadHookCommandDecls(
    const Value& probe, const std::function<bool(std::string_view name)>& is_permission) {
  if (!probe.Is<std::string>()) return std::vector<HookCommandDecl>{};
  std::vector<HookCommandDecl> decls;
  if (rec::FromJSON(probe.As<std::string>(), decls)) return kErrDeclShape;
  if (decls.size() > kMaxHookCommandsPerScript) {
    return global::Errorf("a script may declare at most %d commands", static_cast<int>(kMaxHookCommandsPerScript));
  }
  std::vector<std::string> seen;
  for (HookCommandDecl& d : decls) {
    d.Name = Lower(Trim(d.Name));
    if (!IsHookCommandName(d.Name)) {
      return global::Errorf("command name %q is invalid — use 1-32 lowercase letters, digits, - or _", d.Name);
    }
    if (std::find(seen.begin(), seen.end(), d.Name) != seen.end()) {
      return global::Errorf("command /%s is declared twice in this script", d.Name);
    }
    seen.push_back(d.Name);
    d.Description = Trim(d.Description);
    d.Usage = Trim(d.Usage);
    if (d.Description.size() > kHookCommandDescriptionMax) {
      return global::Errorf("command /%s: description over 200 characters", d.Name);
    }
    if (d.Usage.size() > kHookCommandUsageMax) return global::Errorf("command /%s: usage over 100 characters", d.Name);
    if (!d.Perm.empty() && !(is_permission && is_permission(d.Perm))) {
      return global::Errorf("command /%s: unknown permission %q", d.Name, d.Perm);
    }
    if (d.MinRole.size() > kHookCommandRoleMax) return global::Errorf("command /%s: minRole over 64 characters", d.Name);
  }
  return decls;
}

std::string EncodeHookCommands(const std::vector<HookCommandDecl>& decls) {
  if (decls.empty()) return {};
  return rec::ToJSON(decls);
}

std::vector<HookCommandDecl> HookCommandsOf(const userscripts::Script& s) {
  std::vector<HookCommandDecl> decls;
  if (s.Commands.empty() || rec::FromJSON(s.Commands, decls)) return {};
  return decls;
}

std::optional<Map> HookVerdictMap(const Value& v) {
  if (v.Is<Map>()) return v.As<Map>();
  if (!v.Is<std::string>()) return std::nullopt;
  auto parsed = json::Parse(v.As<std::string>());
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Value m = userscripts::FromJSONValue(*parsed);
  if (!m.Is<Map>()) return std::nullopt;
  return m.As<Map>();
}

std::optional<MentionedCommand> ParseCommandAfterMention(std::string_view text, std::string_view handle) {
  if (!handle.empty() && handle.front() == '@') handle.remove_prefix(1);
  if (handle.empty()) return std::nullopt;
  const re2::RE2 re("(?i)(?:^|[^\\pL\\pN_])@" + re2::RE2::QuoteMeta(handle) + "\\b");
  if (!re.ok()) return std::nullopt;
  re2::StringPiece input(text.data(), text.size()), match;
  if (!re.Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
  std::string rest = Trim(text.substr(static_cast<std::size_t>(match.data() - text.data()) + match.size()));
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ',' || rest[i] == ':' || rest[i] == ';' || rest[i] == ' ' || rest[i] == '\t')) {
    ++i;
  }
  rest.erase(0, i);
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  std::vector<std::string> words;
  std::size_t p = 0;
  while (p < rest.size()) {
    while (p < rest.size() && std::isspace(static_cast<unsigned char>(rest[p]))) ++p;
    std::size_t q = p;
    while (q < rest.size() && !std::isspace(static_cast<unsigned char>(rest[q]))) ++q;
    if (q > p) words.emplace_back(rest.substr(p, q - p));
    p = q;
  }
  if (words.empty()) return std::nullopt;
  MentionedCommand out{.name = Lower(words.front())};
  if (!IsHookCommandName(out.name)) return std::nullopt;
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

bool MemberHasRoleName(const db::DB& h, const std::string& server, const std::string& pubkey, std::string_view role) {
  auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!m.ok()) return false;
  auto links = h.Find<ChatMemberRole>("member_id = ?", {m->ID}, {.order = "id ASC"});
  if (!links.ok()) return false;
  const std::string want = Trim(role);
  for (const ChatMemberRole& link : *links) {
    auto r = h.First<ChatRole>("id = ? AND server_id = ?", {link.RoleID, server});
    if (r.ok() && EqualsFold(Trim(r->Name), want)) return true;
  }
  return false;
}

bool HookCommandRate::Allow(const std::string& key, int limit, clk::Duration window) {
  std::lock_guard lock(mu_);
  const clk::TimePoint now = clock_.Now();
  auto live = [&](std::vector<clk::TimePoint>& times) {
    std::erase_if(times, [&](clk::TimePoint t) { return now - t >= window; });
  };
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (hits_.size() >= kMaxHookCommandRateKeys) {
      for (auto e = hits_.begin(); e != hits_.end();) {
        live(e->second);
        e = e->second.empty() ? hits_.erase(e) : std::next(e);
      }
      if (hits_.size() >= kMaxHookCommandRateKeys) return false;
    }
    it = hits_.emplace(key, std::vector<clk::TimePoint>{}).first;
  }
  live(it->second);
  if (static_cast<int>(it->second.size()) >= limit) return false;
  it->second.push_back(now);
  return true;
}

std::size_t HookCommandRate::Keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

std::string NewHookCallID() {
  std::array<std::uint8_t, 12> raw{};
  if (!crypto::RandomBytes(raw)) {
    return "hc_" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  }
  return "hc_" + crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::shared_ptr<HookCallWaits::Slot> HookCallWaits::Register(const std::string& id) {
  std::lock_guard lock(mu_);
  if (waits_.size() >= kMaxHookCallsWaiting || waits_.contains(id)) return nullptr;
  auto slot = std::make_shared<Slot>();
  waits_.emplace(id, slot);
  return slot;
}

bool HookCallWaits::Resolve(const std::string& id, userscripts::Map result) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = waits_.find(id);
    if (it == waits_.end()) return false;
    slot = std::move(it->second);
    waits_.erase(it);
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    wake = slot->wake;
  }
  slot->cv.notify_all();
  if (wake) wake();
  return true;
}

std::optional<userscripts::Map> HookCallWaits::Wait(const std::string& id, Slot& slot,
                                                    std::chrono::nanoseconds limit) {
  std::optional<userscripts::Map> out;
  if (concurrency::InTask()) {
    // Parked until the answer or the limit wakes the task, whichever first.
    clk::Timer timer;
    concurrency::Suspend([&](const concurrency::Wake& wake) {
      std::lock_guard lock(slot.mu);
      if (slot.result) return wake();
      slot.wake = wake;
      timer = clock_.ScheduleAfter(std::chrono::duration_cast<clk::Duration>(limit), wake);
    });
    timer.Stop();
    std::lock_guard lock(slot.mu);
    slot.wake = nullptr;
    out = std::move(slot.result);
  } else {
    std::unique_lock lock(slot.mu);
    slot.cv.wait_for(lock, limit, [&] { return slot.result.has_value(); });
    out = std::move(slot.result);
  }
  Remove(id);
  return out;
}

void HookCallWaits::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  waits_.erase(id);
}

std::size_t HookCallWaits::Waiting() const {
  std::lock_guard lock(mu_);
  return waits_.size();
}

}  // namespace chat::hooks
