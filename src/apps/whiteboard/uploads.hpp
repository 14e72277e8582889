#pragma once
// Image upload links for MCP clients, which cannot send bytes inside a tool
// call: a single-use link of five minutes, bound to the issuing API key and
// signed with a key drawn when the app starts (so a restart spends every
// link). The client PUTs the bytes to the link, without a session, and gets
// the asset's id back.
//
// At most kPendingLinksPerKey links of one API key wait at once. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace whiteboard {

inline constexpr std::chrono::minutes kUploadLinkTTL{5};
inline constexpr std::size_t kPendingLinksPerKey = 32;
inline constexpr std::string_view kIngestPath = "/pubrest/whiteboard/uploads/ingest";

/// The declared type of an accepted image extension ("" for any other).
std::string_view ExtMime(std::string_view ext);
/// The lower-cased extension of a file name, with its dot; "" when the part
/// after the last "/" has no dot.
std::string FileExt(std::string_view name);

struct IssuedLink {
  std::string url;  // the path and query; the client puts the host in front
  global::Time expires;
};

/// What an ingest may store under, once the token verified and was taken.
struct SpentLink {
  std::uint64_t key_id = 0;
  std::uint64_t owner = 0;  // the key's owner when the link was issued
  std::string ext;
};

class UploadLinks {
 public:
  /// Draws the signing key ("whiteboard upload key: %v" when the random
  /// source fails). `clock` outlives the store.
  static global::Result<std::unique_ptr<UploadLinks>> Make(const clk::Clock& clock);

  /// A link for the file name, issued to the key of `key_id` owned by
  /// `owner`; prunes expired links first.
  global::Result<IssuedLink> Issue(std::string_view filename, std::uint64_t key_id, std::uint64_t owner);
  /// The link's claims when the token verifies and is still pending; taken
  /// then. Errors: kNoToken, kBadToken, kUsedToken.
  global::Result<SpentLink> Spend(std::string_view token);
  std::size_t Pending() const;

 private:
  UploadLinks(const clk::Clock& clock, std::string key) : clock_(clock), key_(std::move(key)) {}

  struct Entry {
    clk::TimePoint expires;
    std::uint64_t key_id = 0;
    std::uint64_t owner = 0;
  };
  const clk::Clock& clock_;
  const std::string key_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> pending_;  // by nonce
};

extern const global::Error kNoToken;    // "missing upload token"
extern const global::Error kBadToken;   // "invalid or expired token"
extern const global::Error kUsedToken;  // "token already used"

}  // namespace whiteboard
