#pragma once
// Hook scripts of the servers hosted here: the events they react to, their
// rows in the shared user-script table (app "brimel_chat"), their
// key-value storage in the chat store, and the management operations the
// routes and the chat AI tools share.
//
//   HookStore hooks(db::MainDB(), app.Store(), userscripts::PreferredJSLanguage());
//   auto row = hooks.Save("srv", 0, {.Name = "greet", .Event = "member.joined", .Body = "..."});
//   hooks.SetValue(row->ID, "visits", "3");
//
// A hook script ("chat-hooks") names one catalogue event or "all"; an
// interceptor ("chat-intercept") always names "message.send". Scripts run
// as the local user who owned the server when the script was created.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "userscripts/script.hpp"

namespace chat::hooks {

inline constexpr std::string_view kHookCategory = "chat-hooks";
inline constexpr std::string_view kInterceptCategory = "chat-intercept";
/// The one event of interceptors.
inline constexpr std::string_view kInterceptEvent = "message.send";
/// A hook script's event when it handles every catalogue event.
inline constexpr std::string_view kAllHookEvents = "all";

inline constexpr int kMaxHookScriptsPerServer = 25;
inline constexpr int kMaxInterceptorsPerServer = 5;
inline constexpr std::size_t kHookNameMax = 64;
inline constexpr std::size_t kHookDescriptionMax = 300;
inline constexpr std::size_t kHookBodyMax = 65536;

/// Storage bounds: the key column's declared width, a value's size, and the
/// keys one script (or one server's shared storage) may hold.
inline constexpr std::size_t kHookKeyWidth = 191;
inline constexpr std::size_t kHookValueMax = 64 * 1024;
inline constexpr std::int64_t kHookKeysPerScript = 1000;

/// The byte between the server ID and the script's key of shared storage.
inline constexpr char kHookSharedKeySep = '\x1f';

/// One event of the catalogue and the function a unified ("all") script
/// declares for it.
struct HookEvent {
  std::string_view name;
  std::string_view handler;
};

/// The 21 events hook scripts react to, in catalogue order.
const std::vector<HookEvent>& HookEvents();
bool IsHookEvent(std::string_view name);
/// "on" and each dot-separated part with its first letter in upper case:
/// "member.joined" -> "onMemberJoined".
std::string HookHandlerName(std::string_view event);

/// A key-value pair of a script's storage; ScriptID 0 is a server's shared
/// storage, its key the server ID, kHookSharedKeySep and the script's key.
struct ChatHookKV {
  std::uint64_t ID = 0;
  std::uint64_t ScriptID = 0;
  std::string Key;
  std::string Value;
  static void Describe(rec::Record<ChatHookKV>& r);
};

/// The script a server names is not there (or is of the other category).
extern const global::Error kErrHookNotFound;
/// A storage write past the bounds above.
extern const global::Error kErrHookStorageFull;

struct HookSaveArgs {
  std::string Category;
  std::string Name;
  std::string Description;
  std::string Event;
  std::string Body;
  bool Enabled = false;
  /// The encoded slash-command declarations (hook scripts only); the
  /// runtime's save fills it from the probe run.
  std::string Commands;
};

/// The store of hook scripts and their storage on two handles: `scripts`
/// holds the user-script table (the main database), `chat` the chat store.
/// The tables are made by EnsureTables.
class HookStore {
 public:
  HookStore(db::DB scripts, db::DB chat, std::string language);

  /// Makes user_scripts and chat_hook_kv when they are missing.
  void EnsureTables() const;
  /// The language new scripts are saved with.
  const std::string& Language() const { return language_; }

  /// Script ID 0 creates, any other updates that script of the server and
  /// category. Refusals are plain errors whose text the caller shows; a
  /// missing script is kErrHookNotFound.
  global::Result<userscripts::Script> Save(const std::string& server, std::uint64_t id, HookSaveArgs args) const;
  /// Switching a hook script on checks its commands against the other
  /// enabled scripts (CheckCommandConflicts), as an enabled save does.
  global::Result<userscripts::Script> SetEnabled(const std::string& server, std::uint64_t id, bool enabled) const;
  /// The first of `commands` (encoded) that an enabled hook script of the
  /// server other than `id` declares: "command /%s is already registered
  /// by script %q".
  global::Error CheckCommandConflicts(const std::string& server, const std::string& commands, std::uint64_t id) const;
  /// The enabled hook scripts of the server that declare commands, ordered
  /// by `order` ("id ASC" or "name ASC").
  global::Result<std::vector<userscripts::Script>> CommandScripts(const std::string& server,
                                                                  std::string_view order) const;
  /// Deletes the script and its own storage (a storage failure is not
  /// reported).
  global::Error Delete(const std::string& server, std::uint64_t id) const;
  /// Both categories, by name.
  global::Result<std::vector<userscripts::Script>> List(const std::string& server) const;
  /// The script when it belongs to the server (either category).
  global::Result<userscripts::Script> Get(const std::string& server, std::uint64_t id) const;
  /// The enabled scripts of one category for `event` (its own rows and,
  /// for hook scripts, the unified ones), lowest IDs first, at most `limit`.
  global::Result<std::vector<userscripts::Script>> Enabled(const std::string& server, std::string_view category,
                                                           std::string_view event, int limit) const;
  /// The enabled interceptors and unified hook scripts, lowest IDs first.
  global::Result<std::vector<userscripts::Script>> Interceptors(const std::string& server, int limit) const;
  /// The server's scripts, their storage and its shared storage; stops at
  /// the first failing step.
  global::Error DeleteServer(const std::string& server) const;

  /// Per-script storage. A missing key is none.
  global::Result<std::optional<std::string>> GetValue(std::uint64_t script, const std::string& key) const;
  /// Inserts or replaces; a new key past kHookKeysPerScript, a value over
  /// kHookValueMax or a key over kHookKeyWidth fails wrapping
  /// kErrHookStorageFull.
  global::Error SetValue(std::uint64_t script, const std::string& key, const std::string& value) const;
  global::Error DeleteValue(std::uint64_t script, const std::string& key) const;
  /// Shared storage of the server: the same with the server's key prefix.
  global::Result<std::optional<std::string>> GetShared(const std::string& server, const std::string& key) const;
  global::Error SetShared(const std::string& server, const std::string& key, const std::string& value) const;
  global::Error DeleteShared(const std::string& server, const std::string& key) const;

 private:
  global::Error Put(std::uint64_t script, const std::string& key, const std::string& value,
                    const std::string& count_prefix) const;

  db::DB scripts_;
  db::DB chat_;
  std::string language_;
};

}  // namespace chat::hooks
