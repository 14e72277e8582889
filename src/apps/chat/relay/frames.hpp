#pragma once
// What travels on a relay socket between a member instance and the host of
// a server: one JSON object per text message, named by its "type". Both
// ends read frames leniently (a member of the wrong JSON type reads as
// empty), know the same table of frame types, and write to a host-side
// connection only under its write lock, so frames written from different
// tasks never interleave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"

namespace externalapi {
class WSConnection;
}

namespace chat::frame {

/// The largest frame either end reads or writes.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{2} << 20;

/// Which way a frame type travels.
enum Dir : std::uint8_t { kToHost = 1, kToMember = 2, kBoth = kToHost | kToMember };

struct FrameType {
  std::string_view type;
  std::uint8_t dirs;
};

/// Every frame type, with the directions it travels in.
std::span<const FrameType> Catalogue();
/// Whether `type` is a frame that travels in direction `dir`.
bool Known(std::string_view type, Dir dir);

/// The frame in `text` when it is a JSON object of at most kMaxFrameBytes;
/// nothing otherwise (the caller drops it without a reply).
std::optional<json::Value> Parse(std::string_view text);

/// A member's text, or "" unless it is a JSON string.
std::string Str(const json::Value& f, std::string_view key);
/// A member's number truncated toward zero (clamped to 64 bits), or 0
/// unless it is a JSON number.
std::int64_t IntTrunc(const json::Value& f, std::string_view key);
/// True only for the JSON value true.
bool Flag(const json::Value& f, std::string_view key);
/// The member when it is a JSON array; null otherwise.
const json::Value* List(const json::Value& f, std::string_view key);
/// The non-empty string elements of a list member, in order.
std::vector<std::string> Strings(const json::Value& f, std::string_view key);

/// {"type": "error", "error": code} with `extra`'s members added.
std::string Error(std::string_view code, const json::Value& extra = json::Value::object());

/// Writes one text message to a host-side relay connection under its
/// write lock; null is a no-op that succeeds. A closed connection, or one
/// whose send queue is full, fails with "websocket: close sent"; a frame
/// over kMaxFrameBytes fails without being written.
global::Error WriteRelayMessage(externalapi::WSConnection* conn, std::string_view frame);

}  // namespace chat::frame
