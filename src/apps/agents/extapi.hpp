#pragma once
// The agents' endpoints on the external API: what the paired mobile app and
// other key holders use to follow and steer the key owner's tasks. Every
// handler acts for the owner of the calling key and looks up each task it
// names for that owner; replies are the usual envelope with HTTP 200.
//
//   agents::InstallExternalAPI(app.Slots());   // in the app's constructor (construct.cpp)
//
// Declared by the app's "external API" set-up step, which stops the set-up
// when a declaration fails. Without the gateway's manager (tests of the
// bare services) nothing is declared.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "web/ctx.hpp"

namespace externalapi {
class WSConnection;
}

namespace agents {

struct SetupSlots;

/// Every agents endpoint answers its caller at this many requests a second
/// per endpoint and key, with bursts up to kExtBurst.
inline constexpr double kExtRate = 30;
inline constexpr int kExtBurst = 60;

/// The open live-feed connections of each user. Fanout never waits on a
/// client: a frame is put on the connection's bounded send queue, and a
/// connection whose queue is full, or that has closed, is dropped while the
/// others still get the frame.
class FeedHub {
 public:
  /// The feed's socket callbacks: a connection joins its key owner's
  /// members once the hello is queued, and leaves when it closes.
  global::Error Connect(externalapi::WSConnection& c);
  void Disconnect(externalapi::WSConnection& c);
  void Add(std::uint64_t user, std::shared_ptr<externalapi::WSConnection> conn);
  void Remove(std::uint64_t user, const externalapi::WSConnection* conn);
  /// Sends `payload` with "type" set to `event` (replacing a "type" of its
  /// own) to every feed connection of `user`; a payload that is not an
  /// object sends just the type.
  void Fanout(std::uint64_t user, const std::string& event, const json::Value& payload);
  /// How many connections `user` has in the hub.
  std::size_t Count(std::uint64_t user) const;

 private:
  void Drop(std::uint64_t user, const std::shared_ptr<externalapi::WSConnection>& conn);

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, std::vector<std::shared_ptr<externalapi::WSConnection>>> conns_;
};

/// The mobile UI bucket holds at most this many keys and this many bytes
/// of JSON.
inline constexpr std::size_t kUIBucketKeys = 256;
inline constexpr std::size_t kUIBucketBytes = 64 * 1024;

/// GET /agents/models waits at most this long (and never past the
/// request's own end) for the connections' model lists.
inline constexpr std::chrono::seconds kModelListDeadline{10};

/// Limits of the live feed at /extapi/agents/v1/ws.
inline constexpr int kFeedConnsPerKey = 2;
/// A feed reader that has not taken one frame within this time is dropped,
/// however little is queued for it.
inline constexpr std::chrono::seconds kFeedWriteDeadline{10};

/// A policy word trimmed and lower-cased: "auto", "ask", "deny" or ""
/// (clear); none for anything else.
std::optional<std::string> NormalizePolicyToken(std::string_view text);

/// `list` of "key=value" entries with `key` set to `value`: the first entry
/// of the key replaced in place and its other entries dropped, or the entry
/// appended when the key had none; an empty value drops every entry of it.
std::vector<std::string> SetStringListEntry(const std::vector<std::string>& list, const std::string& key,
                                            const std::string& value);

/// Fills the app's "external push" and "external API" slots.
void InstallExternalAPI(SetupSlots& slots);

/// The owner of the request's verified API key; 0 when the gateway put
/// none there.
std::uint64_t ExtKeyOwner(web::Ctx& c);

}  // namespace agents
