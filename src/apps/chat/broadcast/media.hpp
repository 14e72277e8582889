#pragma once
// What a live broadcast hands to ffmpeg: the ingest URL rules, the key
// hint that stands for a stream key wherever a user or a log sees it, the
// SDP description of the tapped streams, the choice of streams (the plan)
// and the ffmpeg argument list.
//
//   auto err = broadcast::ValidateRTMPIngest("rtmp://live.example/app");
//   auto plan = broadcast::PlanFor(session_view);
//   auto args = broadcast::BuildFFmpegArgs(plan, target);
//
// Everything here is a pure function of its inputs; the sessions and legs
// that use them live beside it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace chat::broadcast {

/// Checks an RTMP or RTMPS ingest URL; the first failing rule's error:
/// "unparsable URL", "scheme must be rtmp or rtmps", "userinfo is not
/// allowed", "host is required", "path is required", "query and fragment
/// are not allowed".
global::Error ValidateRTMPIngest(std::string_view url);

/// "••••" followed, for keys longer than four bytes, by the last four
/// bytes; empty for an empty key.
std::string KeyHint(std::string_view key);

/// `text` with every occurrence of a non-empty `key` replaced by its hint,
/// so a target URL or an error naming it can be shown and logged.
std::string MaskKey(std::string_view text, std::string_view key);

/// The host of an ingest URL as written (an IPv6 address in brackets);
/// the errors of ValidateRTMPIngest.
global::Result<std::string> IngestHost(std::string_view url);

/// The push target of a manual destination: the stored URL without its
/// trailing slashes, "/" and the key, checked again after assembly.
global::Result<std::string> AssembleXTarget(std::string_view stored_url, std::string_view key);

/// One tapped stream as ffmpeg receives it.
struct MediaInput {
  std::string key;        // the conference server's track key
  std::string publisher;  // member public key
  std::string mime_type;  // "audio/opus", "video/VP8", ...
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 0;
  std::string fmtp_line;
  bool is_screen = false;
  int port = 0;  // loopback UDP port ffmpeg receives RTP on
};

bool IsAudio(const MediaInput& in);

/// The SDP file describing `inputs`; an input's position in it is its
/// stream index for ffmpeg.
std::string SDPText(const std::vector<MediaInput>& inputs);

/// The picture rule a set of taps is built for: "screen" while someone
/// presents, "camera" for a live stream, "focus:<pubkey>" for a meeting
/// with a focus, otherwise empty.
std::string RuleKey(bool presenting, bool stream, std::string_view focus_pubkey);

/// Which SDP streams enter the broadcast.
struct Plan {
  std::optional<int> video;
  std::vector<int> audio;
  std::string sdp_path;
};

/// What the plan reads of a session.
struct PlanInput {
  bool stream = false;
  std::string publisher;  // the live stream's broadcaster
  std::string rule_key;
  std::vector<MediaInput> inputs;
  std::string sdp_path;
};

Plan PlanFor(const PlanInput& s);
std::optional<int> PickMeetingVideo(const std::vector<int>& video_positions, const std::vector<MediaInput>& inputs,
                                    std::string_view rule_key);

/// "no media selected for egress" when the plan selects nothing.
extern const global::Error kNoMedia;

/// The complete ffmpeg argument list (after the program) for pushing the
/// plan's streams as H.264 and AAC in FLV to `target`.
global::Result<std::vector<std::string>> BuildFFmpegArgs(const Plan& plan, const std::string& target);

/// The last line of `text` after trimming surrounding white space.
std::string TrimDetail(std::string_view text);

/// The version text of ffmpeg's "-version" output: from "version" to the
/// end of the first line when "version" follows its start, else that line.
std::string VersionFromOutput(std::string_view out);

/// The last `limit` bytes written to it. Thread-safe.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit = 600) : limit_(limit) {}
  void Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t limit_;
};

}  // namespace chat::broadcast
