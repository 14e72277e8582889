#pragma once
// Custom emojis: the stored record, its three scopes and the store that
// uploads, removes, reorders and lists them.
//
// Scopes: "server" (an emoji of a server hosted here), "user" (a personal
// emoji of a local identity) and "member" (the host's copy of a remote
// member's personal emoji on one server). Names are unique inside a scope,
// and the server and user scopes have a cap; an upload takes the scope's
// lock around the name test, the cap test and the insert, so both hold
// under concurrent uploads. Image files live in <appdata>/emojis, named by a
// fresh UUID and the extension of their type; a row owns exactly one file.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/chat/keyed_mutexes.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

inline constexpr std::string_view kEmojiDir = "emojis";
inline constexpr std::string_view kEmojiScopeServer = "server";
inline constexpr std::string_view kEmojiScopeUser = "user";
inline constexpr std::string_view kEmojiScopeMember = "member";
/// Bytes a pack label may hold.
inline constexpr std::size_t kEmojiPackMax = 64;
/// Items one reorder may name.
inline constexpr std::size_t kEmojiReorderMax = 1000;

/// One custom emoji (table chat_emojis). `File` never leaves the instance.
struct ChatEmoji {
  std::string ID;
  std::string ScopeType;
  std::string ServerID;
  std::string OwnerPubkey;
  std::string Name;
  std::string File;
  std::string MimeType;
  std::string Sha256;
  bool Animated = false;
  std::string Pack;
  std::int64_t SortOrder = 0;
  std::string OriginServerID;
  std::string OriginEmojiID;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatEmoji>& r);
};

/// What every route answers for an emoji: the row's public fields and the
/// URL of its image on this instance.
struct EmojiView {
  std::string ID;
  std::string ScopeType;
  std::string ServerID;
  std::string OwnerPubkey;
  std::string Name;
  std::string MimeType;
  std::string Sha256;
  bool Animated = false;
  std::string Pack;
  std::int64_t SortOrder = 0;
  std::string OriginServerID;
  std::string OriginEmojiID;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::string URL;
  static void Describe(rec::Record<EmojiView>& r);
};

EmojiView EmojiViewFor(const ChatEmoji& e);

/// The rows one scope query selects: server = type "server" and the server;
/// member = type "member", the server and the owner; user = type "user"
/// and the owner.
struct EmojiScope {
  std::string type;
  std::string server;
  std::string owner;
};

/// 2 to 32 characters of [a-zA-Z0-9_].
bool ValidEmojiName(std::string_view name);

/// A refused or failed store operation: the code, the user sentence (empty
/// for a bare envelope) and the cause to log (empty: not logged).
struct EmojiRefusal {
  int code = 0;
  std::string sentence;
  global::Error cause;
};

/// One item of a reorder request.
struct EmojiReorderItem {
  std::string ID;
  std::string Pack;
  static void Describe(rec::Record<EmojiReorderItem>& r);
};

/// The emoji store on one handle. Files go to `dir`; `locks` holds the
/// per-scope upload locks and is shared by every copy. Thread-safe.
class EmojiStore {
 public:
  EmojiStore(db::DB h, std::string dir, KeyedMutexes& locks) : h_(std::move(h)), dir_(std::move(dir)), locks_(locks) {}

  const std::string& Dir() const { return dir_; }

  global::Result<std::int64_t> Count(const EmojiScope& s) const;
  global::Result<bool> NameTaken(const EmojiScope& s, std::string_view name) const;
  /// The largest sort order of the scope plus one (1 for an empty scope).
  global::Result<std::int64_t> NextSort(const EmojiScope& s) const;
  /// The scope's rows, sort order then creation time ascending.
  global::Result<std::vector<ChatEmoji>> List(const EmojiScope& s) const;

  /// What an upload brings: the form's name and pack (trimmed here), the
  /// first file part's bytes, the allowed types and the scope's cap (0 or
  /// less: none).
  struct Upload {
    std::string name;
    std::string pack;
    std::string data;
    std::vector<std::string> allowed;
    std::int64_t cap = 0;
  };
  /// Validates, normalises and stores one upload into `s`: the new row, or
  /// the refusal. The image is sniffed from its bytes; the normalised file
  /// is written first and removed again when the row cannot be stored.
  std::variant<ChatEmoji, EmojiRefusal> Add(const EmojiScope& s, const Upload& up) const;

  /// Deletes the row `id` when `allowed` accepts it, then its file. The
  /// deleted row, or the refusal (1009 for an empty id or a row outside the
  /// caller's scope, 1018 for none, 1000 when the delete fails).
  std::variant<ChatEmoji, EmojiRefusal> Remove(const std::string& id,
                                               const std::function<bool(const ChatEmoji&)>& allowed) const;

  /// Sets pack and position (0-based list order) of every listed emoji in
  /// one transaction; refuses empty or repeated ids, labels over 64 bytes
  /// and ids outside the scope, changing nothing then.
  global::Error Reorder(const EmojiScope& s, const std::vector<EmojiReorderItem>& items) const;

  /// The names of the scope's rows.
  global::Result<std::set<std::string>> Names(const EmojiScope& s) const;
  /// Inserts a prepared row (its file already in the directory).
  global::Error Insert(ChatEmoji& row) const { return h_.Insert(row); }
  /// The lock that serialises writes into the scope.
  std::mutex& ScopeLock(const EmojiScope& s) const;

  /// Removes a stored file of the directory; unsafe names are left alone.
  void RemoveFile(std::string_view name) const;

 private:
  db::DB h_;
  std::string dir_;
  KeyedMutexes& locks_;
};

}  // namespace chat
