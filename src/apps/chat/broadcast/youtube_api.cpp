#include "apps/chat/broadcast/youtube_api.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/chat/broadcast/media.hpp"
#include "global/format.hpp"

namespace chat::broadcast {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(15);

std::string Trim(std::string s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Base(std::string b) {
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string Str(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::optional<YoutubeStream> StreamOf(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  YoutubeStream s{.id = Str(item, "id")};
  if (item.contains("cdn") && item["cdn"].is_object() && item["cdn"].contains("ingestionInfo")) {
    const auto& info = item["cdn"]["ingestionInfo"];
    s.ingestion_address = Str(info, "ingestionAddress");
    s.stream_name = Str(info, "streamName");
  }
  return s;
}

}  // namespace

global::Result<TokenAnswer> YoutubeClient::TokenRequest(
    const std::vector<std::pair<std::string, std::string>>& form) const {
  httpclient::HTTPRequest req{.method = "POST", .url = Base(e_.token_base) + "/token", .body = FormEncode(form)};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  req.max_response_bytes = kTokenAnswerMax;
  auto r = http_.Send(std::move(req));
  if (!r.ok()) return r.error();
  return ParseTokenAnswer(r->status_code, r->body);
}

global::Result<TokenAnswer> YoutubeClient::ExchangeCode(const std::string& code,
                                                        const std::string& redirect_uri) const {
  return TokenRequest({{"grant_type", "authorization_code"},
                       {"code", code},
                       {"client_id", e_.client_id},
                       {"client_secret", e_.client_secret},
                       {"redirect_uri", redirect_uri}});
}

global::Result<TokenAnswer> YoutubeClient::Refresh(const std::string& refresh_token) const {
  return TokenRequest({{"grant_type", "refresh_token"},
                       {"refresh_token", refresh_token},
                       {"client_id", e_.client_id},
                       {"client_secret", e_.client_secret}});
}

global::Result<std::string> YoutubeClient::Api(const std::string& method, const std::string& access_token,
                                               const std::string& path, const std::string& body) const {
  httpclient::HTTPRequest req{.method = method, .url = Base(e_.api_base) + "/youtube/v3/" + path, .body = body};
  req.headers.Set("Authorization", "Bearer " + access_token);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  req.max_response_bytes = kApiAnswerMax;
  auto r = http_.Send(std::move(req));
  if (!r.ok()) return r.error();
  if (r->status_code >= 300) {
    std::string text = Trim(r->body);
    if (text.size() > 200) text.resize(200);
    return global::Error::New(fmt::format("{} {} failed ({}): {}", method, path, r->status_code, text));
  }
  return std::move(r->body);
}

global::Result<std::string> YoutubeClient::ChannelTitle(const std::string& access_token) const {
  auto body = Api("GET", access_token, "channels?part=snippet&mine=true", "");
  if (!body.ok()) return body.error();
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return global::Error::New("decode response: not JSON");
  if (!j.contains("items") || !j["items"].is_array() || j["items"].empty()) return std::string();
  const auto& first = j["items"][0];
  if (!first.is_object() || !first.contains("snippet")) return std::string();
  return Str(first["snippet"], "title");
}

global::Result<YoutubeBroadcast> YoutubeClient::EnsureBroadcastAndStream(const std::string& access_token,
                                                                         const std::string& title_in,
                                                                         const std::string& stored_stream_id) const {
  std::optional<YoutubeStream> stream;
  if (!stored_stream_id.empty()) {
    auto body = Api("GET", access_token, "liveStreams?part=cdn&id=" + FormEncode({{"", stored_stream_id}}).substr(1), "");
    if (body.ok()) {
      auto j = nlohmann::json::parse(*body, nullptr, false);
      if (!j.is_discarded() && j.contains("items") && j["items"].is_array() && !j["items"].empty()) {
        stream = StreamOf(j["items"][0]);
      }
    }
  }
  std::string title = Trim(title_in);
  if (title.empty()) title = "Live";
  if (!stream) {
    nlohmann::json req{{"kind", "youtube#liveStream"},
                       {"snippet", {{"title", title}}},
                       {"cdn", {{"frameRate", "variable"}, {"resolution", "1080p"}, {"ingestionType", "rtmp"}}},
                       {"contentDetails", {{"isReusable", true}}}};
    auto body = Api("POST", access_token, "liveStreams?part=snippet,cdn,contentDetails", req.dump());
    if (!body.ok()) return global::Errorf("liveStreams.insert: %w", body.error());
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded()) return global::Errorf("liveStreams.insert: %w", global::Error::New("decode response: not JSON"));
    stream = StreamOf(j);
    if (!stream) return global::Error::New("liveStreams.insert: no stream in the answer");
  }
  nlohmann::json req{{"kind", "youtube#liveBroadcast"},
                     {"snippet", {{"title", title}}},
                     {"status", {{"privacyStatus", "unlisted"}, {"selfDeclaredMadeForKids", false}}},
                     {"contentDetails",
                      {{"boundStreamId", stream->id},
                       {"enableAutoStart", true},
                       {"enableAutoStop", true},
                       {"enableDvr", true},
                       {"latencyPreference", "normal"}}}};
  auto body = Api("POST", access_token, "liveBroadcasts?part=snippet,status,contentDetails", req.dump());
  if (!body.ok()) return global::Errorf("liveBroadcasts.insert: %w", body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  return YoutubeBroadcast{.stream = *stream, .broadcast_id = j.is_discarded() ? "" : Str(j, "id")};
}

global::Result<std::string> YoutubeIngest(const YoutubeStream& s) {
  std::string target = Base(s.ingestion_address);
  if (!s.stream_name.empty()) target += "/" + s.stream_name;
  if (auto err = ValidateRTMPIngest(target)) return global::Errorf("youtube ingest rejected: %w", err);
  return target;
}

}  // namespace chat::broadcast
