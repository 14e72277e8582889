#pragma once
// Emoji pack import: a zip archive of images is unpacked into a staging
// directory of its own (emoji_imports/<token>/), every usable image is
// normalised and offered as a candidate with a proposed name, and a later
// commit turns the chosen candidates into server emojis. A staged import
// lives one hour after its directory last changed; SweepEmojiImports
// removes older ones.
//
// Bounds: the archive is at most 64 MiB, holds at most 500 files, declares
// at most 128 MiB uncompressed (and is refused when it inflates past that),
// and each image is at most 8 MiB before it is read.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/emojis/store.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

inline constexpr std::string_view kEmojiImportDir = "emoji_imports";
inline constexpr std::int64_t kEmojiImportZipMax = 64 * 1024 * 1024;
inline constexpr std::size_t kEmojiImportFilesMax = 500;
inline constexpr std::uint64_t kEmojiImportDeclaredMax = 128ull * 1024 * 1024;
inline constexpr std::int64_t kEmojiImportEntryMax = 8 * 1024 * 1024;
inline constexpr std::size_t kEmojiImportSkippedListed = 20;
inline constexpr auto kEmojiImportLifetime = std::chrono::hours(1);
/// How often the cleanup timer sweeps staged imports.
inline constexpr auto kEmojiImportSweepEvery = std::chrono::minutes(30);

/// The proposed emoji name of an archive entry: its last path element
/// without extension, lower-cased, runs of other characters as one "_",
/// at most 32 bytes; "emoji" when less than 2 characters remain.
/// Example: "pack/Party Parrot.gif" gives "party_parrot".
std::string EmojiImportEntryName(std::string_view path);

/// `name` (trimmed, at most 32 bytes) when neither set holds it, else the
/// first of name_2, name_3, ... (cut so that it stays within 32 bytes)
/// that neither holds.
std::string UniqueImportName(const std::set<std::string>& a, const std::set<std::string>& b, std::string_view name);

/// Whether `token` has the form of an import token: 32 lower-case hex digits.
bool ValidImportToken(std::string_view token);

struct EmojiImportCandidate {
  std::string ID;
  std::string Name;
  std::string Mime;
  bool Animated = false;
  int Width = 0;
  int Height = 0;
  std::int64_t SizeBytes = 0;
  std::string File;
  static void Describe(rec::Record<EmojiImportCandidate>& r);
};

struct EmojiImportManifest {
  std::string Token;
  std::string ServerID;
  std::vector<EmojiImportCandidate> Candidates;
  static void Describe(rec::Record<EmojiImportManifest>& r);
};

struct EmojiImportSkip {
  std::string Reason;
  std::string Entry;
  static void Describe(rec::Record<EmojiImportSkip>& r);
};

/// What a preview found.
struct EmojiImportPreview {
  std::string token;
  std::vector<EmojiImportCandidate> candidates;
  std::vector<EmojiImportSkip> skipped;
  std::int64_t skipped_count = 0;
};

/// What a commit asks for.
struct EmojiImportCommitRequest {
  std::string Token;
  std::string Pack;
  std::vector<std::string> IDs;
  std::map<std::string, std::string> Names;
  static void Describe(rec::Record<EmojiImportCommitRequest>& r);
};

struct EmojiImportCommitResult {
  std::int64_t imported = 0;
  std::int64_t failed = 0;
  std::vector<std::string> failures;
  std::vector<ChatEmoji> emojis;
};

/// The staging area under `root` (the app's emoji_imports directory) of
/// one server's imports. Thread-safe: imports never share a directory.
class EmojiImporter {
 public:
  explicit EmojiImporter(std::string root) : root_(std::move(root)) {}

  /// Removes every staged import whose directory last changed more than
  /// kEmojiImportLifetime before `now`. Plain files, and directories whose
  /// details cannot be read, stay.
  void Sweep(global::Time now) const;

  /// Stages `zip` (the uploaded archive) for `server`: the candidates, or
  /// the refusal. `existing` are the names of the server's emojis. Nothing
  /// is left behind when no candidate is found.
  std::variant<EmojiImportPreview, EmojiRefusal> Preview(const std::string& server, std::string_view zip,
                                                         const std::vector<std::string>& allowed,
                                                         const std::set<std::string>& existing) const;

  /// Loads the manifest of `token` for `server`: nothing when it is not a
  /// token, unreadable, unparsable or another server's.
  std::optional<EmojiImportManifest> Manifest(const std::string& server, const std::string& token) const;

  /// The path of a staged candidate's image; empty when there is none.
  std::string CandidatePath(const std::string& server, const std::string& token, const std::string& candidate) const;

  /// Commits the chosen candidates of `req` into the server scope of
  /// `store`, capped at `cap` (0 or less: no cap). A refusal for the whole
  /// request, or the per-item outcome; the staged import is gone afterwards.
  std::variant<EmojiImportCommitResult, EmojiRefusal> Commit(const std::string& server,
                                                             const EmojiImportCommitRequest& req,
                                                             const EmojiStore& store, std::int64_t cap) const;

 private:
  std::string root_;
};

}  // namespace chat
