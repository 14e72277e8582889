#include "apps/chat/broadcast_destinations.hpp"

#include <algorithm>
#include <unordered_set>

#include "apps/chat/broadcast/media.hpp"
#include "apps/chat/identity.hpp"
#include "enc/enc.hpp"
#include "enc/encryptor.hpp"
#include "externalapi/auth.hpp"
#include "global/format.hpp"

namespace chat {

const global::Error kErrNotYoutube = global::Error::New("no youtube destination");

namespace {

std::string Trimmed(const std::string& s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

global::Result<std::string> DecryptDestinationSecret(const ChatBroadcastDestination& row) {
  auto key = enc::ForUser(row.UserID)->Decrypt(row.StreamKeyEnc);
  if (!key.ok()) return global::Errorf("decrypt destination secret: %w", key.error());
  return *key;
}

BroadcastDestinationView DestinationView(const ChatBroadcastDestination& row, bool with_hint) {
  BroadcastDestinationView v{.ID = row.ID,
                             .Name = row.Name,
                             .Platform = row.Platform,
                             .RtmpURL = row.RtmpURL,
                             .YoutubeConnected = row.Platform == kPlatformYoutube};
  if (row.Platform == kPlatformYoutube) {
    if (with_hint) v.YoutubeError = row.YoutubeError;
    return v;
  }
  if (with_hint && !row.StreamKeyEnc.empty()) {
    if (auto key = DecryptDestinationSecret(row); key.ok()) v.KeyHint = broadcast::KeyHint(*key);
  }
  return v;
}

global::Result<std::vector<BroadcastDestinationView>> ListBroadcastDestinations(const db::DB& h,
                                                                                std::uint64_t user_id) {
  auto rows = h.Find<ChatBroadcastDestination>("user_id = ?", {user_id}, {.order = "created_at ASC, id ASC"});
  if (!rows.ok()) return rows.error();
  std::vector<BroadcastDestinationView> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DestinationView(r));
  return out;
}

global::Result<ChatBroadcastDestination> BroadcastDestinationRow(const db::DB& h, std::uint64_t user_id,
                                                                 std::uint64_t id) {
  auto rows = h.Find<ChatBroadcastDestination>("id = ? AND user_id = ?", {id, user_id});
  if (!rows.ok() || rows->empty()) return global::Errorf("destination %d not found", id);
  return rows->front();
}

global::Result<BroadcastDestinationView> SaveBroadcastDestination(const db::DB& h, std::uint64_t user_id,
                                                                  std::uint64_t id, const std::string& name,
                                                                  const std::string& platform,
                                                                  const std::string& rtmp_url,
                                                                  const std::string& stream_key, int limit) {
  if (platform != kPlatformX) return global::Errorf("platform must be %q", kPlatformX);
  const std::string url = Trimmed(rtmp_url);
  const std::string clean_name = Trimmed(name);
  if (clean_name.empty() || url.empty()) return global::Error::New("name and RTMP URL are required");
  if (auto err = broadcast::ValidateRTMPIngest(url)) return global::Errorf("invalid RTMP ingest URL: %w", err);
  ChatBroadcastDestination row;
  if (id != 0) {
    auto found = h.Find<ChatBroadcastDestination>("id = ? AND user_id = ?", {id, user_id});
    if (!found.ok()) return global::Errorf("save destination: %w", found.error());
    if (found->empty()) return global::Error::New("destination not found");
    row = found->front();
  } else {
    auto n = h.Count<ChatBroadcastDestination>("user_id = ?", {user_id});
    if (!n.ok()) return global::Errorf("save destination: %w", n.error());
    if (*n >= limit) return global::Errorf("destination limit reached (%d)", limit);
    row.UserID = user_id;
    row.Platform = kPlatformX;
  }
  row.Name = clean_name;
  row.RtmpURL = url;
  if (!stream_key.empty()) {
    auto sealed = enc::ForUser(user_id)->Encrypt(stream_key);
    if (!sealed.ok()) return global::Errorf("encrypt stream key: %w", sealed.error());
    row.StreamKeyEnc = *sealed;
  }
  if (auto err = id == 0 ? h.Insert(row) : h.Save(row)) return global::Errorf("save destination: %w", err);
  return DestinationView(row);
}

global::Error DeleteBroadcastDestination(const db::DB& h, std::uint64_t user_id, std::uint64_t id) {
  auto n = h.DeleteWhere<ChatBroadcastDestination>("id = ? AND user_id = ?", {id, user_id});
  if (!n.ok()) return global::Errorf("delete destination: %w", n.error());
  return {};
}

std::string YoutubeCallbackURI(std::string_view peer, std::string_view forwarded_proto, std::string_view host) {
  // Believing the header from anyone would let a client turn the address
  // the code is sent to into plain http.
  const bool from_proxy = externalapi::MatchesIPList(peer, externalapi::ClientAddressOptions{}.trusted_proxies);
  return broadcast::YoutubeRedirectURI(from_proxy ? forwarded_proto : std::string_view(), host);
}

global::Result<std::string> FinishYoutubeConnect(const db::DB& h, const broadcast::YoutubeClient& yt,
                                                 std::uint64_t user_id, const std::string& code,
                                                 const std::string& redirect_uri, int limit) {
  auto tokens = yt.ExchangeCode(code, redirect_uri);
  if (!tokens.ok()) return global::Errorf("token exchange: %w", tokens.error());
  auto title = yt.ChannelTitle(tokens->access_token);
  std::string name = title.ok() ? Trimmed(*title) : std::string();
  if (name.size() > 200) name.resize(200);
  if (name.empty()) name = "YouTube";
  auto sealed = enc::ForUser(user_id)->Encrypt(tokens->refresh_token);
  if (!sealed.ok()) return global::Errorf("seal refresh token: %w", sealed.error());
  bool full = false;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    // Two connects of one user finishing at once leave one row.
    if (auto e = tx.LockInTransaction("chat_broadcast_destinations", user_id)) return e;
    auto n = tx.Count<ChatBroadcastDestination>("user_id = ? AND platform = ?", {user_id, kPlatformYoutube});
    if (!n.ok()) return n.error();
    if (*n >= limit) {
      full = true;
      return global::Error::New("full");
    }
    auto gone = tx.DeleteWhere<ChatBroadcastDestination>("user_id = ? AND platform = ?", {user_id, kPlatformYoutube});
    if (!gone.ok()) return gone.error();
    ChatBroadcastDestination row{.UserID = user_id, .Name = name, .Platform = kPlatformYoutube};
    row.StreamKeyEnc = *sealed;
    return tx.Insert(row);
  });
  if (full) return global::Errorf("destination limit reached (%d)", limit);
  if (err) return global::Errorf("store youtube destination: %w", err);
  return name;
}

global::Error DisconnectYoutube(const db::DB& h, std::uint64_t user_id, std::uint64_t id) {
  auto row = h.Find<ChatBroadcastDestination>("id = ? AND user_id = ? AND platform = ?",
                                              {id, user_id, kPlatformYoutube});
  if (!row.ok()) return row.error();
  if (row->empty()) return kErrNotYoutube;
  return DeleteBroadcastDestination(h, user_id, id);
}

std::vector<BroadcastDestinationView> BroadcastDestinationsFor(const db::DB& h, const std::string& pubkey,
                                                               const std::vector<std::uint64_t>& ids) {
  const std::uint64_t uid = pubkey.empty() ? 0 : UserIDForPubkey(h, pubkey);
  if (uid == 0) return {};
  auto rows = h.Find<ChatBroadcastDestination>("user_id = ?", {uid}, {.order = "created_at ASC, id ASC"});
  if (!rows.ok()) return {};
  const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::vector<BroadcastDestinationView> out;
  for (const auto& r : *rows) {
    if (!wanted.empty() && !wanted.contains(r.ID)) continue;
    out.push_back(DestinationView(r, false));
  }
  return out;
}

}  // namespace chat
