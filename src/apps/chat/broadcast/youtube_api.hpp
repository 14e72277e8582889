#pragma once
// The outside calls of a YouTube destination: the OAuth token endpoint
// (code exchange, refresh) and the Data API (channel title, a reusable live
// stream, a new live broadcast bound to it), and the ingest URL they give.
// The base URLs come from hidden settings, so tests point them at a
// loopback stand-in. Token answers are capped and never logged.
//
//   broadcast::YoutubeClient yt(endpoints, httpclient::NewStdHTTPClient(15s));
//   auto tok = yt.Refresh(refresh_token);
//   auto made = yt.EnsureBroadcastAndStream(tok->access_token, title, row.YoutubeStreamID);
//   auto target = broadcast::YoutubeIngest(made->stream);

#include <string>
#include <utility>
#include <vector>

#include "apps/chat/broadcast/youtube.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"

namespace chat::broadcast {

inline constexpr std::size_t kApiAnswerMax = 262144;

struct YoutubeEndpoints {
  std::string auth_base = "https://accounts.google.com";
  std::string token_base = "https://oauth2.googleapis.com";
  std::string api_base = "https://www.googleapis.com";
  std::string client_id, client_secret;
};

struct YoutubeStream {
  std::string id, ingestion_address, stream_name;
};

struct YoutubeBroadcast {
  YoutubeStream stream;
  std::string broadcast_id;  // empty when the answer had none
};

class YoutubeClient {
 public:
  YoutubeClient(YoutubeEndpoints e, httpclient::StdHTTPClient http) : e_(std::move(e)), http_(std::move(http)) {}
  global::Result<TokenAnswer> ExchangeCode(const std::string& code, const std::string& redirect_uri) const;
  global::Result<TokenAnswer> Refresh(const std::string& refresh_token) const;
  /// The title of the token's channel; empty without channels.
  global::Result<std::string> ChannelTitle(const std::string& access_token) const;
  /// Reuses the stored stream when it still exists, else makes one; then a
  /// new broadcast bound to it. A blank title becomes "Live".
  global::Result<YoutubeBroadcast> EnsureBroadcastAndStream(const std::string& access_token,
                                                            const std::string& title,
                                                            const std::string& stored_stream_id) const;

 private:
  global::Result<TokenAnswer> TokenRequest(const std::vector<std::pair<std::string, std::string>>& form) const;
  global::Result<std::string> Api(const std::string& method, const std::string& access_token,
                                  const std::string& path, const std::string& body) const;
  YoutubeEndpoints e_;
  httpclient::StdHTTPClient http_;
};

/// The push target of a stream: its ingestion address without trailing
/// slashes, then "/" and the stream name when there is one.
global::Result<std::string> YoutubeIngest(const YoutubeStream& s);

}  // namespace chat::broadcast
