#pragma once
// The kinds of channel messages: for each of the 17 kinds, whether a member
// may send it, the permission bit its sender needs, whether it counts for
// unread counts and notifications, whether search and the content policy
// look at it, how large its body may be and how its plain text is read.
// The send path, the host's routing checks, envelope processing, search,
// read counts and notifications all consult this one table.
//
// Built at start-up and read-only afterwards; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace chat {

/// The body limit of a kind that names none.
inline constexpr std::size_t kMaxMessageBodyBytes = 1048576;

struct KindSpec {
  bool sendable = false;
  /// The bit the sender needs in the channel; 0 reads as SEND_MESSAGES.
  std::int64_t perm = 0;
  bool notifyable = false;
  bool searchable = false;
  bool policy_scanned = false;
  /// Bytes of the raw JSON body; below 1 means kMaxMessageBodyBytes.
  std::int64_t max_body_bytes = 0;
  /// The text the content policy scans; null for a kind without text.
  std::string (*text)(std::string_view body) = nullptr;
  /// The structural check of the body; null for none beyond the size.
  global::Error (*validate)(std::string_view body) = nullptr;
};

/// The entry of `kind`; null for a name the catalogue does not hold.
const KindSpec* LookupKind(std::string_view kind);
/// The 17 kind names in catalogue order.
std::span<const std::string_view> KindNames();
/// The notifyable and the searchable kinds, in catalogue order.
std::span<const std::string_view> NotifyableKinds();
std::span<const std::string_view> SearchableKinds();

/// The permission bit `kind` needs (SEND_MESSAGES for 0 or an unknown kind).
std::int64_t KindPermission(std::string_view kind);
/// The body limit of `kind` in bytes.
std::size_t KindMaxBodyBytes(std::string_view kind);
/// The plain text of a body: empty for an empty body, an unknown kind or a
/// kind without text, or a body that does not read as the kind's record.
std::string AllTextFields(std::string_view kind, std::string_view body);

}  // namespace chat
