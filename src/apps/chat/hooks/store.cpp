#include "apps/chat/hooks/store.hpp"

#include <cctype>
#include <functional>
#include <map>

#include "apps/chat/hooks/commands.hpp"
#include "apps/chat/records.hpp"
#include "db/dialect.hpp"
#include "db/like.hpp"
#include "db/store.hpp"
#include "global/format.hpp"

namespace chat::hooks {
namespace {

using userscripts::Script;

std::string SharedPrefix(const std::string& server) { return server + kHookSharedKeySep; }

int CategoryLimit(std::string_view category) {
  return category == kInterceptCategory ? kMaxInterceptorsPerServer : kMaxHookScriptsPerServer;
}

// The local user who owns the server: the user of the owner's identity.
global::Result<std::uint64_t> OwnerUserOf(const db::DB& h, const std::string& server_id) {
  auto server = h.First<ChatServer>("id = ?", {server_id});
  if (!server.ok()) return global::Errorf("load server: %w", server.error());
  auto owner = h.First<ChatIdentity>("public_key = ?", {server->OwnerPubkey});
  if (!owner.ok()) return global::Errorf("load owner identity: %w", owner.error());
  return owner->UserID;
}

}  // namespace

const global::Error kErrHookNotFound = global::Error::New("hook not found");
const global::Error kErrHookStorageFull = global::Error::New("hook storage limit reached");

const std::vector<HookEvent>& HookEvents() {
  static const std::vector<HookEvent> kEvents = {
      {"member.joined", "onMemberJoined"},
      {"member.left", "onMemberLeft"},
      {"member.kicked", "onMemberKicked"},
      {"member.banned", "onMemberBanned"},
      {"role.assigned", "onRoleAssigned"},
      {"role.revoked", "onRoleRevoked"},
      {"role.created", "onRoleCreated"},
      {"role.updated", "onRoleUpdated"},
      {"role.deleted", "onRoleDeleted"},
      {"message.created", "onMessageCreated"},
      {"dm.received", "onDmReceived"},
      {"reaction.added", "onReactionAdded"},
      {"reaction.removed", "onReactionRemoved"},
      {"bot.mentioned", "onBotMentioned"},
      {"timeout.set", "onTimeoutSet"},
      {"timeout.cleared", "onTimeoutCleared"},
      {"slowmode.set", "onSlowmodeSet"},
      {"slowmode.cleared", "onSlowmodeCleared"},
      {"channel.created", "onChannelCreated"},
      {"channel.renamed", "onChannelRenamed"},
      {"channel.deleted", "onChannelDeleted"},
  };
  return kEvents;
}

bool IsHookEvent(std::string_view name) {
  for (const HookEvent& e : HookEvents()) {
    if (e.name == name) return true;
  }
  return false;
}

std::string HookHandlerName(std::string_view event) {
  std::string out = "on";
  bool upper = true;
  for (char ch : event) {
    if (ch == '.') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

void ChatHookKV::Describe(rec::Record<ChatHookKV>& r) {
  r.Name("chat.ChatHookKV").Table("chat_hook_kv");
  r.Field("ID", &ChatHookKV::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ScriptID", &ChatHookKV::ScriptID).Json("scriptId").Column("script_id").NotNull()
      .UniqueIndex("idx_hook_kv");
  r.Field("Key", &ChatHookKV::Key).Json("key").Column("key").NotNull().Size(static_cast<int>(kHookKeyWidth))
      .UniqueIndex("idx_hook_kv");
  r.Field("Value", &ChatHookKV::Value).Json("value").Column("value");
}

HookStore::HookStore(db::DB scripts, db::DB chat, std::string language)
    : scripts_(std::move(scripts)), chat_(std::move(chat)), language_(std::move(language)) {}

void HookStore::EnsureTables() const {
  if (scripts_) db::EnsureTableInfo(rec::Info<Script>(), &scripts_);
  db::EnsureTableInfo(rec::Info<ChatHookKV>(), &chat_);
}

global::Result<Script> HookStore::Save(const std::string& server, std::uint64_t id, HookSaveArgs a) const {
  if (a.Name.empty() || a.Name.size() > kHookNameMax) {
    return global::Error::New("name is required (max 64 characters)");
  }
  if (a.Description.size() > kHookDescriptionMax) {
    return global::Error::New("description is limited to 300 characters");
  }
  if (a.Body.empty() || a.Body.size() > kHookBodyMax) {
    return global::Error::New("body is required (max 65536 characters)");
  }
  if (a.Category.empty()) a.Category = std::string(kHookCategory);
  if (a.Category != kHookCategory && a.Category != kInterceptCategory) {
    return global::Error::New("unknown hook category");
  }
  if (a.Category == kHookCategory) {
    if (a.Event != kAllHookEvents && !IsHookEvent(a.Event)) {
      return global::Errorf("unknown event %q", a.Event);
    }
  } else if (a.Event != kInterceptEvent) {
    return global::Error::New("interceptors run on the message.send event");
  }
  const std::string commands = a.Category == kHookCategory ? a.Commands : std::string();
  if (a.Enabled) {
    if (auto err = CheckCommandConflicts(server, commands, id)) return err;
  }
  auto owner = OwnerUserOf(chat_, server);
  if (!owner.ok()) return global::Errorf("resolve owner: %w", owner.error());
  const global::Time now = global::Time::Now();
  if (id != 0) {
    auto row = scripts_.First<Script>("id = ? AND app_id = ? AND category = ? AND server_id = ?",
                                      {id, std::string(kAppID), a.Category, server});
    if (!row.ok()) return row.error().Is(global::errs::kNotFound) ? kErrHookNotFound : row.error();
    auto n = scripts_.Exec(
        "UPDATE user_scripts SET name = ?, description = ?, event = ?, body = ?, enabled = ?, commands = ?, "
        "updated_at = ? WHERE id = ? AND app_id = ? AND server_id = ?",
        {a.Name, a.Description, a.Event, a.Body, a.Enabled, commands, db::TimeText(now), id, std::string(kAppID),
         server});
    if (!n.ok()) return n.error();
    if (*n == 0) return kErrHookNotFound;
    row->Name = a.Name;
    row->Description = a.Description;
    row->Event = a.Event;
    row->Body = a.Body;
    row->Enabled = a.Enabled;
    row->Commands = commands;
    row->UpdatedAt = now;
    return std::move(row).value();
  }
  const int limit = CategoryLimit(a.Category);
  auto count = scripts_.Count<Script>("app_id = ? AND category = ? AND server_id = ?",
                                      {std::string(kAppID), a.Category, server});
  if (!count.ok()) return count.error();
  if (*count >= limit) {
    return global::Errorf("this server already has the maximum of %d scripts of this kind", limit);
  }
  Script s{.AppID = std::string(kAppID),
           .Category = a.Category,
           .UserID = *owner,
           .Name = a.Name,
           .Description = a.Description,
           .Language = language_,
           .Body = a.Body,
           .CreatedAt = now,
           .UpdatedAt = now,
           .ServerID = server,
           .Event = a.Event,
           .Enabled = a.Enabled,
           .Commands = commands};
  if (auto err = scripts_.Insert(s)) return err;
  return s;
}

global::Result<Script> HookStore::Get(const std::string& server, std::uint64_t id) const {
  auto row = scripts_.First<Script>("id = ? AND app_id = ? AND server_id = ? AND category IN (?, ?)",
                                    {id, std::string(kAppID), server, std::string(kHookCategory),
                                     std::string(kInterceptCategory)});
  if (!row.ok() && row.error().Is(global::errs::kNotFound)) return kErrHookNotFound;
  return row;
}

global::Result<Script> HookStore::SetEnabled(const std::string& server, std::uint64_t id, bool enabled) const {
  auto row = Get(server, id);
  if (!row.ok()) return row.error();
  if (enabled) {
    if (auto err = CheckCommandConflicts(server, row->Commands, id)) return err;
  }
  auto n = scripts_.Exec("UPDATE user_scripts SET enabled = ? WHERE id = ? AND app_id = ? AND server_id = ?",
                         {enabled, id, std::string(kAppID), server});
  if (!n.ok()) return n.error();
  if (*n == 0) return kErrHookNotFound;
  row->Enabled = enabled;
  return row;
}

global::Error HookStore::CheckCommandConflicts(const std::string& server, const std::string& commands,
                                               std::uint64_t id) const {
  Script probe;
  probe.Commands = commands;
  const std::vector<HookCommandDecl> mine = HookCommandsOf(probe);
  if (mine.empty()) return {};
  auto rows = CommandScripts(server, "id ASC");
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::string> taken;
  for (const Script& s : *rows) {
    if (s.ID == id) continue;
    for (const HookCommandDecl& d : HookCommandsOf(s)) taken.emplace(d.Name, s.Name);
  }
  for (const HookCommandDecl& d : mine) {
    if (auto it = taken.find(d.Name); it != taken.end()) {
      return global::Errorf("command /%s is already registered by script %q", d.Name, it->second);
    }
  }
  return {};
}

global::Result<std::vector<Script>> HookStore::CommandScripts(const std::string& server, std::string_view order) const {
  return scripts_.Find<Script>("app_id = ? AND category = ? AND server_id = ? AND enabled = ? AND commands <> ''",
                               {std::string(kAppID), std::string(kHookCategory), server, true},
                               {.order = std::string(order)});
}

global::Error HookStore::Delete(const std::string& server, std::uint64_t id) const {
  auto n = scripts_.DeleteWhere<Script>("id = ? AND app_id = ? AND server_id = ? AND category IN (?, ?)",
                                        {id, std::string(kAppID), server, std::string(kHookCategory),
                                         std::string(kInterceptCategory)});
  if (!n.ok()) return n.error();
  if (*n == 0) return kErrHookNotFound;
  // The script is gone either way; rows left behind belong to no script.
  (void)chat_.DeleteWhere<ChatHookKV>("script_id = ?", {id});
  return {};
}

global::Result<std::vector<Script>> HookStore::List(const std::string& server) const {
  return scripts_.Find<Script>("app_id = ? AND server_id = ? AND category IN (?, ?)",
                               {std::string(kAppID), server, std::string(kHookCategory),
                                std::string(kInterceptCategory)},
                               {.order = "name ASC, id ASC"});
}

global::Result<std::vector<Script>> HookStore::Enabled(const std::string& server, std::string_view category,
                                                       std::string_view event, int limit) const {
  if (category == kHookCategory) {
    return scripts_.Find<Script>(
        "app_id = ? AND server_id = ? AND category = ? AND enabled = ? AND (event = ? OR event = ?)",
        {std::string(kAppID), server, std::string(category), true, std::string(event), std::string(kAllHookEvents)},
        {.order = "id ASC", .limit = limit});
  }
  return scripts_.Find<Script>("app_id = ? AND server_id = ? AND category = ? AND enabled = ? AND event = ?",
                               {std::string(kAppID), server, std::string(category), true, std::string(event)},
                               {.order = "id ASC", .limit = limit});
}

global::Result<std::vector<Script>> HookStore::Interceptors(const std::string& server, int limit) const {
  return scripts_.Find<Script>(
      "app_id = ? AND server_id = ? AND enabled = ? AND ((category = ? AND event = ?) OR (category = ? AND event = ?))",
      {std::string(kAppID), server, true, std::string(kInterceptCategory), std::string(kInterceptEvent),
       std::string(kHookCategory), std::string(kAllHookEvents)},
      {.order = "id ASC", .limit = limit});
}

global::Error HookStore::DeleteServer(const std::string& server) const {
  if (scripts_) {
    auto rows = scripts_.Find<Script>("app_id = ? AND server_id = ?", {std::string(kAppID), server});
    if (!rows.ok()) return global::Errorf("load hook scripts: %w", rows.error());
    auto n = scripts_.DeleteWhere<Script>("app_id = ? AND server_id = ?", {std::string(kAppID), server});
    if (!n.ok()) return global::Errorf("delete hook scripts: %w", n.error());
    if (!rows->empty()) {
      std::string where = "script_id IN (";
      db::Args args;
      for (std::size_t i = 0; i < rows->size(); ++i) {
        where += i == 0 ? "?" : ", ?";
        args.push_back((*rows)[i].ID);
      }
      where += ")";
      auto kv = chat_.DeleteWhere<ChatHookKV>(where, args);
      if (!kv.ok()) return global::Errorf("delete hook storage: %w", kv.error());
    }
  }
  auto shared = chat_.DeleteWhere<ChatHookKV>("script_id = 0 AND key LIKE ?" + std::string(db::kLikeEscape),
                                              {db::LikePrefix(SharedPrefix(server))});
  if (!shared.ok()) return global::Errorf("delete shared hook storage: %w", shared.error());
  return {};
}

global::Result<std::optional<std::string>> HookStore::GetValue(std::uint64_t script, const std::string& key) const {
  auto row = chat_.First<ChatHookKV>("script_id = ? AND key = ?", {script, key});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return std::optional<std::string>();
    return row.error();
  }
  return std::optional<std::string>(std::move(row->Value));
}

global::Error HookStore::Put(std::uint64_t script, const std::string& key, const std::string& value,
                             const std::string& count_prefix) const {
  if (key.size() > kHookKeyWidth) {
    return global::Errorf("key is longer than %d bytes: %w", static_cast<int>(kHookKeyWidth), kErrHookStorageFull);
  }
  if (value.size() > kHookValueMax) {
    return global::Errorf("value is larger than %d bytes: %w", static_cast<int>(kHookValueMax), kErrHookStorageFull);
  }
  return chat_.Transaction([&](const db::DB& tx) -> global::Error {
    // One writer per script (or per server's shared storage) at a time, so
    // that the count below and the insert form one step.
    const std::uint64_t lock = script != 0 ? script : std::hash<std::string>{}(count_prefix);
    if (auto err = tx.LockInTransaction("chat_hook_kv", lock)) return err;
    auto existing = tx.Count<ChatHookKV>("script_id = ? AND key = ?", {script, key});
    if (!existing.ok()) return existing.error();
    if (*existing == 0) {
      auto n = count_prefix.empty()
                   ? tx.Count<ChatHookKV>("script_id = ?", {script})
                   : tx.Count<ChatHookKV>("script_id = 0 AND key LIKE ?" + std::string(db::kLikeEscape),
                                          {db::LikePrefix(count_prefix)});
      if (!n.ok()) return n.error();
      if (*n >= kHookKeysPerScript) {
        return global::Errorf("at most %d keys: %w", static_cast<int>(kHookKeysPerScript), kErrHookStorageFull);
      }
    }
    // The unique index keeps one row per (script, key) also against a
    // writer that is not behind the lock.
    auto n = tx.Exec(db::UpsertSQL("chat_hook_kv", {"script_id", "key", "value"}, {"script_id", "key"}, {"value"}),
                     {script, key, value});
    if (!n.ok()) return n.error();
    return {};
  });
}

global::Error HookStore::SetValue(std::uint64_t script, const std::string& key, const std::string& value) const {
  return Put(script, key, value, "");
}

global::Error HookStore::DeleteValue(std::uint64_t script, const std::string& key) const {
  auto n = chat_.DeleteWhere<ChatHookKV>("script_id = ? AND key = ?", {script, key});
  if (!n.ok()) return n.error();
  return {};
}

global::Result<std::optional<std::string>> HookStore::GetShared(const std::string& server,
                                                                const std::string& key) const {
  return GetValue(0, SharedPrefix(server) + key);
}

global::Error HookStore::SetShared(const std::string& server, const std::string& key, const std::string& value) const {
  return Put(0, SharedPrefix(server) + key, value, SharedPrefix(server));
}

global::Error HookStore::DeleteShared(const std::string& server, const std::string& key) const {
  return DeleteValue(0, SharedPrefix(server) + key);
}

}  // namespace chat::hooks
