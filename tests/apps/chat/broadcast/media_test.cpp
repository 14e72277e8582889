// The ffmpeg side of a live broadcast without ffmpeg: the ingest URL rules,
// key hints and masking, the assembled push target, the SDP text, the
// stream plan and the complete argument list.
#include <gtest/gtest.h>

#include "apps/chat/broadcast/media.hpp"

namespace chat::broadcast {
namespace {

TEST(BroadcastIngest, RulesInOrder) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"rtmp://live.example.com/app", ""},
      {"RTMPS://live.example.com:443/app/", ""},
      {"rtmp://live.example.com/", ""},
      {"rtmp://live.example.com", "path is required"},
      {"rtmp://live.example.com?x=1", "path is required"},  // the path rule comes first
      {"rtmp://live.example.com/app?x=1", "query and fragment are not allowed"},
      {"rtmp://live.example.com/app#frag", "query and fragment are not allowed"},
      {"rtmp://user:pass@live.example.com/app", "userinfo is not allowed"},
      {"http://live.example.com/app", "scheme must be rtmp or rtmps"},
      {"rtmp:///app", "host is required"},
      {"not a url at all", "unparsable URL"},
      {"", "unparsable URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto err = ValidateRTMPIngest(c.url);
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(BroadcastIngest, TheHostThatIsCheckedBeforeEachPush) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://live.example.com:1935/app", "live.example.com"},
      {"rtmps://127.0.0.1/app", "127.0.0.1"},
      {"rtmp://[::1]:1935/app", "[::1]"},
      {"rtmp://LIVE.example.com/app", "LIVE.example.com"},
  };
  for (const auto& [url, host] : cases) {
    SCOPED_TRACE(url);
    auto h = IngestHost(url);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(*h, host);
  }
  auto bad = IngestHost("rtmp://user@10.0.0.1/app");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "userinfo is not allowed");
}

TEST(BroadcastIngest, KeyHintsAndMasking) {
  EXPECT_EQ(KeyHint("abcd1234"), "\u2022\u2022\u2022\u20221234");
  EXPECT_EQ(KeyHint("abc"), "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(KeyHint("abcd"), "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(KeyHint(""), "");
  // The key never survives masking, also when it appears twice.
  auto masked = MaskKey("rtmp://h/live/sk-secret-9876 failed: sk-secret-9876", "sk-secret-9876");
  EXPECT_EQ(masked.find("sk-secret"), std::string::npos);
  EXPECT_EQ(masked, "rtmp://h/live/\u2022\u2022\u2022\u20229876 failed: \u2022\u2022\u2022\u20229876");
  EXPECT_EQ(MaskKey("nothing to hide", ""), "nothing to hide");
}

TEST(BroadcastIngest, AssembledTarget) {
  auto t = AssembleXTarget("rtmp://h/live//", "KEY");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(*t, "rtmp://h/live/KEY");
  auto q = AssembleXTarget("rtmp://h/live", "a?b");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Text(), "assembled ingest URL rejected: query and fragment are not allowed");
  auto bad = AssembleXTarget("http://h/live", "KEY");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "stored ingest URL rejected: scheme must be rtmp or rtmps");
  auto empty = AssembleXTarget("rtmp://h/live", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "stream key unavailable");
}

MediaInput In(std::string key, std::string pub, std::string mime, bool screen = false) {
  MediaInput in;
  in.key = std::move(key);
  in.publisher = std::move(pub);
  in.mime_type = std::move(mime);
  in.is_screen = screen;
  return in;
}

TEST(BroadcastSDP, LinesPerInput) {
  auto opus = In("a1", "p", "audio/opus");
  opus.payload_type = 111;
  opus.clock_rate = 48000;
  opus.port = 40000;
  opus.fmtp_line = "minptime=10;useinbandfec=1";
  auto vp8 = In("v1", "p", "video/VP8");
  vp8.payload_type = 96;
  vp8.port = 40002;  // clock rate not reported
  auto odd = In("x", "p", "weird");
  odd.payload_type = 100;
  odd.clock_rate = 8000;
  odd.port = 40004;
  EXPECT_EQ(SDPText({opus, vp8, odd}),
            "v=0\n"
            "o=- 0 0 IN IP4 127.0.0.1\n"
            "s=Terminal Broadcast\n"
            "c=IN IP4 127.0.0.1\n"
            "t=0 0\n"
            "m=audio 40000 RTP/AVP 111\n"
            "a=rtpmap:111 opus/48000/2\n"
            "a=fmtp:111 minptime=10;useinbandfec=1\n"
            "m=video 40002 RTP/AVP 96\n"
            "a=rtpmap:96 VP8/90000\n"
            "m=video 40004 RTP/AVP 100\n"
            "a=rtpmap:100 weird/8000\n");
}

TEST(BroadcastPlan, PictureRules) {
  const std::vector<MediaInput> meeting = {
      In("a-alice", "alice", "audio/opus"), In("v-alice", "alice", "video/VP8"),
      In("a-bob", "bob", "audio/opus"),     In("v-bob", "bob", "video/VP8"),
  };
  auto with_screen = meeting;
  with_screen.push_back(In("s-bob", "bob", "video/VP8", true));
  const std::vector<MediaInput> stream_no_screen = {In("a-host", "host", "audio/opus"),
                                                   In("v-host", "host", "video/VP8"),
                                                   In("a-guest", "guest", "audio/opus")};
  struct Case {
    const char* name;
    bool stream;
    std::string rule;
    std::vector<MediaInput> inputs;
    std::optional<int> video;
    std::vector<int> audio;
  };
  const Case cases[] = {
      {"meeting, no focus: first video", false, "", meeting, 1, {0, 2}},
      {"meeting, focus on bob", false, "focus:bob", meeting, 3, {0, 2}},
      {"meeting, focus on a member without video", false, "focus:carol", meeting, std::nullopt, {0, 2}},
      {"meeting, screen beats focus", false, "focus:alice", with_screen, 4, {0, 2}},
      {"stream, camera", true, "camera", stream_no_screen, 1, {0}},
      {"stream, screen but none shared: audio only", true, "screen", stream_no_screen, std::nullopt, {0}},
      {"meeting without media", false, "", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanFor({.stream = c.stream, .publisher = "host", .rule_key = c.rule, .inputs = c.inputs,
                         .sdp_path = "/d/c1-2.sdp"});
    EXPECT_EQ(plan.video, c.video);
    EXPECT_EQ(plan.audio, c.audio);
    EXPECT_EQ(plan.sdp_path, "/d/c1-2.sdp");
  }
}

TEST(BroadcastPlan, RuleKeys) {
  EXPECT_EQ(RuleKey(true, true, "x"), "screen");
  EXPECT_EQ(RuleKey(false, true, "x"), "camera");
  EXPECT_EQ(RuleKey(false, false, "bob"), "focus:bob");
  EXPECT_EQ(RuleKey(false, false, ""), "");
}

const std::vector<std::string> kHead = {"-loglevel", "warning", "-fflags", "+genpts", "-protocol_whitelist",
                                        "file,udp,rtp", "-f", "sdp", "-i", "/d/c1-2.sdp"};
const std::vector<std::string> kTail = {
    "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "4500k",
    "-maxrate", "5400k", "-bufsize", "9000k", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-r", "30",
    "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", "-f", "flv", "rtmp://h/live/KEY"};

std::vector<std::string> Join(std::vector<std::string> mid) {
  std::vector<std::string> out = kHead;
  out.insert(out.end(), mid.begin(), mid.end());
  out.insert(out.end(), kTail.begin(), kTail.end());
  return out;
}

TEST(BroadcastArgs, WholeListPerPlan) {
  struct Case {
    const char* name;
    Plan plan;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"video only", {.video = 1, .audio = {}, .sdp_path = "/d/c1-2.sdp"}, Join({"-map", "0:1"})},
      {"audio only", {.video = std::nullopt, .audio = {2}, .sdp_path = "/d/c1-2.sdp"},
       Join({"-filter_complex", "[0:2]aresample=async=1[a0]", "-map", "[a0]"})},
      {"screen focus with two voices",
       {.video = 4, .audio = {0, 2}, .sdp_path = "/d/c1-2.sdp"},
       Join({"-filter_complex",
             "[0:0]aresample=async=1[a0];[0:2]aresample=async=1[a1];[a0][a1]amix=inputs=2:duration=longest[aout]",
             "-map", "0:4", "-map", "[aout]"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = BuildFFmpegArgs(c.plan, "rtmp://h/live/KEY");
    ASSERT_TRUE(args.ok()) << args.error().Text();
    EXPECT_EQ(*args, c.want);
  }
  auto none = BuildFFmpegArgs({.video = std::nullopt, .audio = {}, .sdp_path = "/d/x.sdp"}, "rtmp://h/l/K");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(kNoMedia));
  EXPECT_EQ(none.error().Text(), "no media selected for egress");
}

TEST(BroadcastText, DetailVersionAndTail) {
  EXPECT_EQ(TrimDetail("  first\nsecond line \n\n"), "second line");
  EXPECT_EQ(TrimDetail("only"), "only");
  EXPECT_EQ(TrimDetail(""), "");
  EXPECT_EQ(VersionFromOutput("ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000\nbuilt with gcc\n"),
            "version 5.1.6-0+deb12u1 Copyright (c) 2000");
  EXPECT_EQ(VersionFromOutput("version 7 at start\n"), "version 7 at start");
  EXPECT_EQ(VersionFromOutput("no such word"), "no such word");

  TailBuffer tail(10);
  tail.Write("0123456789");
  tail.Write("abc");
  EXPECT_EQ(tail.String(), "3456789abc");
  tail.Write(std::string(25, 'z') + "END");
  EXPECT_EQ(tail.String(), "zzzzzzzEND");
}

}  // namespace
}  // namespace chat::broadcast
