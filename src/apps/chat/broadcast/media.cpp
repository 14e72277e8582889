#include "apps/chat/broadcast/media.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace chat::broadcast {

const global::Error kNoMedia = global::Error::New("no media selected for egress");

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

global::Error ValidateRTMPIngest(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return global::Error::New("unparsable URL");
  auto scheme = Lower(u->scheme());
  if (scheme != "rtmp" && scheme != "rtmps") return global::Error::New("scheme must be rtmp or rtmps");
  if (u->has_userinfo()) return global::Error::New("userinfo is not allowed");
  if (u->encoded_host().empty()) return global::Error::New("host is required");
  if (u->encoded_path().empty()) return global::Error::New("path is required");
  if (u->has_query() || u->has_fragment()) return global::Error::New("query and fragment are not allowed");
  return {};
}

global::Result<std::string> IngestHost(std::string_view url) {
  if (auto err = ValidateRTMPIngest(url)) return err;
  return std::string(boost::urls::parse_uri(url)->encoded_host());
}

std::string KeyHint(std::string_view key) {
  if (key.empty()) return {};
  std::string out = "\u2022\u2022\u2022\u2022";
  if (key.size() > 4) out += key.substr(key.size() - 4);
  return out;
}

std::string MaskKey(std::string_view text, std::string_view key) {
  std::string out(text);
  if (key.empty()) return out;
  auto hint = KeyHint(key);
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + hint.size())) {
    out.replace(at, key.size(), hint);
  }
  return out;
}

global::Result<std::string> AssembleXTarget(std::string_view stored_url, std::string_view key) {
  if (auto err = ValidateRTMPIngest(stored_url)) return global::Error::Wrap(err, "stored ingest URL rejected");
  if (key.empty()) return global::Error::New("stream key unavailable");
  std::string_view base = stored_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string target = fmt::format("{}/{}", base, key);
  if (auto err = ValidateRTMPIngest(target)) return global::Error::Wrap(err, "assembled ingest URL rejected");
  return target;
}

bool IsAudio(const MediaInput& in) { return StartsWith(in.mime_type, "audio/"); }

namespace {

std::string MimeName(std::string_view mime) {
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || slash + 1 == mime.size()) return std::string(mime);
  return std::string(mime.substr(slash + 1));
}

}  // namespace

std::string SDPText(const std::vector<MediaInput>& inputs) {
  std::string out =
      "v=0\n"
      "o=- 0 0 IN IP4 127.0.0.1\n"
      "s=Terminal Broadcast\n"
      "c=IN IP4 127.0.0.1\n"
      "t=0 0\n";
  for (const auto& in : inputs) {
    const bool audio = IsAudio(in);
    const int pt = in.payload_type;
    out += fmt::format("m={} {} RTP/AVP {}\n", audio ? "audio" : "video", in.port, pt);
    const bool opus = audio && Lower(in.mime_type).find("opus") != std::string::npos;
    out += fmt::format("a=rtpmap:{} {}/{}{}\n", pt, MimeName(in.mime_type), in.clock_rate == 0 ? 90000 : in.clock_rate,
                       opus ? "/2" : "");
    if (!in.fmtp_line.empty()) out += fmt::format("a=fmtp:{} {}\n", pt, in.fmtp_line);
  }
  return out;
}

std::string RuleKey(bool presenting, bool stream, std::string_view focus_pubkey) {
  if (presenting) return "screen";
  if (stream) return "camera";
  if (!focus_pubkey.empty()) return fmt::format("focus:{}", focus_pubkey);
  return {};
}

std::optional<int> PickMeetingVideo(const std::vector<int>& video_positions, const std::vector<MediaInput>& inputs,
                                    std::string_view rule_key) {
  for (int pos : video_positions) {
    if (inputs[pos].is_screen) return pos;
  }
  constexpr std::string_view kFocus = "focus:";
  if (StartsWith(rule_key, kFocus) && rule_key.size() > kFocus.size()) {
    auto member = rule_key.substr(kFocus.size());
    for (int pos : video_positions) {
      if (inputs[pos].publisher == member) return pos;
    }
    return std::nullopt;
  }
  if (!video_positions.empty()) return video_positions.front();
  return std::nullopt;
}

Plan PlanFor(const PlanInput& s) {
  std::vector<int> audio, video;
  for (int i = 0; i < static_cast<int>(s.inputs.size()); ++i) (IsAudio(s.inputs[i]) ? audio : video).push_back(i);
  Plan plan;
  plan.sdp_path = s.sdp_path;
  if (s.stream) {
    for (int pos : audio) {
      if (s.inputs[pos].publisher == s.publisher) plan.audio.push_back(pos);
    }
    const bool want_screen = s.rule_key == "screen";
    for (int pos : video) {
      if (s.inputs[pos].publisher == s.publisher && s.inputs[pos].is_screen == want_screen) {
        plan.video = pos;
        break;
      }
    }
    return plan;
  }
  plan.audio = audio;
  plan.video = PickMeetingVideo(video, s.inputs, s.rule_key);
  return plan;
}

global::Result<std::vector<std::string>> BuildFFmpegArgs(const Plan& plan, const std::string& target) {
  if (!plan.video && plan.audio.empty()) return kNoMedia;
  std::vector<std::string> args = {"-loglevel", "warning",   "-fflags", "+genpts", "-protocol_whitelist",
                                   "file,udp,rtp", "-f", "sdp",     "-i",      plan.sdp_path};
  if (!plan.audio.empty()) {
    std::string graph;
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
      if (i > 0) graph += ';';
      // Each input is resampled on its own so that mixing starts from one
      // sample format and rate whatever the sources sent.
      graph += fmt::format("[0:{}]aresample=async=1[a{}]", plan.audio[i], i);
    }
    if (plan.audio.size() >= 2) {
      graph += ';';
      for (std::size_t i = 0; i < plan.audio.size(); ++i) graph += fmt::format("[a{}]", i);
      graph += fmt::format("amix=inputs={}:duration=longest[aout]", plan.audio.size());
    }
    args.insert(args.end(), {"-filter_complex", graph});
  }
  if (plan.video) args.insert(args.end(), {"-map", fmt::format("0:{}", *plan.video)});
  if (plan.audio.size() == 1) args.insert(args.end(), {"-map", "[a0]"});
  if (plan.audio.size() >= 2) args.insert(args.end(), {"-map", "[aout]"});
  args.insert(args.end(), {"-c:v",     "libx264", "-preset", "veryfast", "-tune",   "zerolatency", "-pix_fmt",
                           "yuv420p",  "-b:v",    "4500k",   "-maxrate", "5400k",   "-bufsize",    "9000k",
                           "-g",       "60",      "-keyint_min", "60",   "-sc_threshold", "0",     "-r",
                           "30",       "-c:a",    "aac",     "-b:a",     "128k",    "-ar",         "48000",
                           "-ac",      "2",       "-f",      "flv",      target});
  return args;
}

std::string TrimDetail(std::string_view text) {
  auto t = Trim(text);
  auto nl = t.find_last_of('\n');
  if (nl == std::string_view::npos) return std::string(t);
  return std::string(Trim(t.substr(nl + 1)));
}

std::string VersionFromOutput(std::string_view out) {
  auto line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto at = line.find("version");
  if (at != std::string_view::npos && at > 0) return std::string(Trim(line.substr(at)));
  return std::string(line);
}

void TailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

}  // namespace chat::broadcast
