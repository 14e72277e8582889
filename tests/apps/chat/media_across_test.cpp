// Media across three instances of the test edition: A hosts the server, the
// users of B and C joined it. B's upload is copied to A under the same id;
// C, which holds nothing, answers a byte range straight from A without
// keeping it, and a whole request by downloading the blob from A once and
// serving its own copy afterwards. The last tests are of the other requests
// C forwards to A: held on a stalled A, and repeated at once. The first
// instance runs on PostgreSQL and the others on SQLite, or the other way
// round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

using chattest::Form;
using chattest::kForm;

// Bytes no two offsets of which look alike for a while, so a wrong range
// shows.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
  return s;
}

// Connections the process `pid` holds open to `port` on this machine
// (/proc/net/tcp, state ESTABLISHED, matched to the process's sockets).
int ConnectionsTo(int pid, std::uint16_t port) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::size_t colon = remote.rfind(':');
    if (colon == std::string::npos || state != "01" || !sockets.count(inode)) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

class ChatMediaAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-media-across");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
  }

  // Stops A, which then takes connections but never answers, and starts
  // `n` requests of `send` from C, each seen to reach A (a request connects
  // only once it holds its share) before the next starts. The requests go
  // into `held`; A goes on when the returned guard ends or is reset, which
  // comes before `held` is waited for when `held` is declared first.
  std::shared_ptr<void> HoldOnStoppedHost(const std::function<testsupport::RawResponse(int)>& send, int n,
                                          std::vector<std::future<testsupport::RawResponse>>& held) {
    const int base = ConnectionsTo(c_->Pid(), a_->Port());
    EXPECT_EQ(::kill(a_->Pid(), SIGSTOP), 0);
    std::shared_ptr<void> resume(nullptr, [pid = a_->Pid()](void*) { ::kill(pid, SIGCONT); });
    for (int i = 0; i < n; ++i) {
      held.push_back(std::async(std::launch::async, send, i));
      const bool reached = Eventually([&] { return ConnectionsTo(c_->Pid(), a_->Port()) >= base + i + 1; },
                                      std::chrono::seconds(60));
      EXPECT_TRUE(reached) << "request " << i << " never reached A";
      if (!reached) break;
    }
    return resume;
  }

  // C, with four request workers, answers Cat's other requests while the
  // `held` ones wait on A, none of which is answered before A goes on.
  void ExpectWorkersFreeWhileHeld(std::vector<std::future<testsupport::RawResponse>>& held) {
    for (int i = 0; i < 6; ++i) {
      json servers = Call(*cat_, "GET", "/api/chat/servers");
      EXPECT_EQ(servers["result"], true) << servers.dump();
    }
    for (auto& f : held) {
      EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before A went on";
    }
  }

  std::string Upload(RawClient& who, const std::string& data, const std::string& mime) {
    auto r = who.Send("POST", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/media/upload",
                      Form({{"mimeType", mime}}, data), kForm);
    json got = json::parse(r.body, nullptr, false);
    EXPECT_EQ(got.value("result", false), true) << r.body;
    return got.is_object() && got.contains("data") ? got["data"].value("blobId", "") : "";
  }
};

TEST_P(ChatMediaAcross, AMemberUploadIsMirroredToTheHostAndFetchedThroughItByAnotherMember) {
  const std::string data = Pattern(5000, 3);
  const std::string blob = Upload(*bob_, data, "image/png");
  ASSERT_FALSE(blob.empty());

  // A holds the copy under the id B's message names.
  testsupport::RawResponse on_a;
  ASSERT_TRUE(Eventually([&] {
    on_a = ann_->Send("GET", "/api/chat/media/" + blob);
    return on_a.status == 200;
  })) << on_a.status << " " << on_a.body;
  EXPECT_EQ(on_a.body, data);
  EXPECT_EQ(on_a.headers["x-chat-mime-type"], "image/png");
  EXPECT_EQ(on_a.headers["x-chat-server-id"], server_);

  const std::string here = "/api/chat/media/" + blob;
  const std::string via_host = here + "?serverId=" + server_;
  // C holds nothing, and without the server it cannot ask anyone.
  EXPECT_EQ(cat_->Send("GET", here).status, 404);
  // A server C's user is not a member of gives nothing either.
  EXPECT_EQ(cat_->Send("GET", here + "?serverId=srv_nobody").status, 404);

  // A range is answered from A and not kept.
  auto part = cat_->Send("GET", via_host, "", "application/json", "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.headers["content-range"], "bytes 100-199/5000");
  EXPECT_EQ(part.body, data.substr(100, 100));
  EXPECT_EQ(cat_->Send("GET", here).status, 404);

  // The first whole view downloads the blob; C then serves its own copy,
  // also without the server named and by range.
  auto first = cat_->Send("GET", via_host);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, data);
  EXPECT_EQ(first.headers["x-chat-mime-type"], "image/png");
  EXPECT_EQ(first.headers["x-chat-channel-id"], channel_);
  auto cached = cat_->Send("GET", here);
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, data);
  auto cached_part = cat_->Send("GET", here, "", "application/json", "Range: bytes=0-99\r\n");
  EXPECT_EQ(cached_part.status, 206);
  EXPECT_EQ(cached_part.headers["content-range"], "bytes 0-99/5000");
  EXPECT_EQ(cached_part.body, data.substr(0, 100));
}

TEST_P(ChatMediaAcross, AChunkedUploadReachesTheHostWithItsLayout) {
  // 100 bytes in chunks of 64: the wire holds 64 + 32 and 36 + 32 bytes.
  json init = Call(*bob_, "POST", "/api/chat/media/upload/init",
                   {{"serverId", server_}, {"channelId", channel_}, {"totalSize", 100}, {"chunkSize", 64},
                    {"totalChunks", 2}, {"mimeType", "video/mp4"}});
  ASSERT_EQ(init["result"], true) << init.dump();
  const std::string blob = init["data"]["blobId"];
  const std::string wire = Pattern(96 + 68, 9);
  for (int i = 0; i < 2; ++i) {
    auto r = bob_->Send("POST", "/api/chat/media/" + blob + "/upload-chunk",
                        Form({{"chunkIndex", std::to_string(i)}}, wire.substr(i * 96, i == 0 ? 96 : 68)), kForm);
    ASSERT_EQ(json::parse(r.body, nullptr, false).value("result", false), true) << r.body;
  }
  json done = Call(*bob_, "POST", "/api/chat/media/" + blob + "/finalize", json::object());
  ASSERT_EQ(done["result"], true) << done.dump();

  testsupport::RawResponse on_a;
  ASSERT_TRUE(Eventually([&] {
    on_a = ann_->Send("GET", "/api/chat/media/" + blob);
    return on_a.status == 200;
  })) << on_a.status << " " << on_a.body;
  EXPECT_EQ(on_a.body, wire);
  EXPECT_EQ(on_a.headers["x-chat-format-version"], "2");
  EXPECT_EQ(on_a.headers["x-chat-chunk-size"], "64");
  EXPECT_EQ(on_a.headers["x-chat-total-chunks"], "2");

  // C's copy keeps the layout the host sent.
  auto on_c = cat_->Send("GET", "/api/chat/media/" + blob + "?serverId=" + server_);
  EXPECT_EQ(on_c.status, 200);
  EXPECT_EQ(on_c.body, wire);
  EXPECT_EQ(on_c.headers["x-chat-chunk-size"], "64");
  EXPECT_EQ(on_c.headers["x-chat-total-chunks"], "2");
}

// Downloads from the host, whole or by range, wait for A on a pool of their
// own. C runs with one CPU, so with four request workers; A, stopped, takes
// connections but never answers, so every download C starts stays under way
// until A goes on. A download connects only once it holds a slot, so C's
// connections to A show how many are held. Four are held (one of them a
// range), a fifth of either kind is answered 429 at once, and C still
// answers Cat's other requests while the four wait.
TEST_P(ChatMediaAcross, AUserHasFourDownloadsFromTheHostAtOnceAndTheyHoldNoRequestWorker) {
  c_->Restart({"--cpus", "1"});
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  const std::string query = "?serverId=" + server_;
  const std::string cookie = "Cookie: " + cat_->CookieHeader() + "\r\n";
  auto fetch = [&](int i, bool range) {
    RawClient own(c_->Port());
    own.SetReadTimeout(std::chrono::seconds(180));
    return own.Send("GET", "/api/chat/media/blob_waitingforhost0" + std::to_string(i) + query, "", "application/json",
                    cookie + (range ? "Range: bytes=0-99\r\n" : ""));
  };
  // Declared before A is resumed below, so a failed check resumes A
  // before the outstanding requests are waited for.
  std::vector<std::future<testsupport::RawResponse>> held;
  auto stopped = HoldOnStoppedHost([&](int i) { return fetch(i, i == 3); }, 4, held);
  ASSERT_EQ(held.size(), 4u);
  if (HasFailure()) return;
  // A fifth is answered at once, A still stopped.
  auto fifth = fetch(4, false);
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  auto fifth_range = fetch(4, true);
  EXPECT_EQ(fifth_range.status, 429) << fifth_range.body;
  ExpectWorkersFreeWhileHeld(held);
  stopped.reset();
  // A answers the four (it holds none of these blobs); their slots go back.
  for (auto& f : held) EXPECT_EQ(f.get().status, 404);
  EXPECT_EQ(fetch(5, false).status, 404);
  EXPECT_EQ(fetch(6, true).status, 404);
}

// Pictures and emoji images that C asks A for while serving them (a
// member's chat-wide picture, an emoji its copy of the manifest does not
// list yet) wait for A on the same pool as the downloads: four held on a
// stopped A, a fifth of either kind answered 429 at once, and C's four
// request workers free for Cat's other requests meanwhile.
TEST_P(ChatMediaAcross, PicturesAndEmojisAskedOfTheHostHoldNoRequestWorker) {
  // Bob, who joined from B, reaches C's copy of the roster through A.
  std::string bob_key;
  ASSERT_TRUE(Eventually([&] {
    const json members = Call(*cat_, "GET", "/api/chat/servers/" + server_ + "/members");
    for (const json& m : members["data"]) {
      if (m.value("handle", "") == "bob") bob_key = m.value("pubkey", "");
    }
    return !bob_key.empty();
  }));
  c_->Restart({"--cpus", "1"});
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  auto fetch = [&](int i, bool emoji) {
    RawClient own = *cat_;
    own.SetReadTimeout(std::chrono::seconds(180));
    const std::string n = std::to_string(i);
    return own.Send("GET", emoji ? "/api/chat/servers/" + server_ + "/emojis/00000000-0000-4000-8000-00000000000" +
                                       n + "/file"
                                 : "/api/chat/servers/" + server_ + "/members/" + bob_key + "/identity-avatar/p" +
                                       n + ".png");
  };
  std::vector<std::future<testsupport::RawResponse>> held;
  auto stopped = HoldOnStoppedHost([&](int i) { return fetch(i, i % 2 == 1); }, 4, held);
  ASSERT_EQ(held.size(), 4u);
  if (HasFailure()) return;
  for (bool emoji : {false, true}) {
    auto fifth = fetch(4, emoji);
    EXPECT_EQ(fifth.status, 429) << (emoji ? "emoji: " : "picture: ") << fifth.body;
  }
  ExpectWorkersFreeWhileHeld(held);
  stopped.reset();
  // A has none of these; the slots go back.
  for (auto& f : held) EXPECT_EQ(f.get().status, 404);
  EXPECT_EQ(fetch(5, false).status, 404);
  EXPECT_EQ(fetch(6, true).status, 404);
}

// Cat's requests that her instance forwards to A wait for A on a pool of
// their own. C runs with one CPU, so with four request workers; A, stopped,
// takes connections but never answers. Four profile changes wait on A, a
// fifth is answered 429 at once, and C still answers Cat's other requests
// while the four wait.
TEST_P(ChatMediaAcross, RequestsWaitingOnAStalledHostHoldNoRequestWorker) {
  c_->Restart({"--cpus", "1"});
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  const std::string path = "/api/chat/servers/" + server_ + "/profile";
  auto rename = [&](int i) {
    RawClient own = *cat_;
    own.SetReadTimeout(std::chrono::seconds(180));
    return own.Send("POST", path, json{{"displayName", "cat " + std::to_string(i)}}.dump());
  };
  std::vector<std::future<testsupport::RawResponse>> held;
  auto stopped = HoldOnStoppedHost(rename, 4, held);
  ASSERT_EQ(held.size(), 4u);
  if (HasFailure()) return;
  auto fifth = rename(4);
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  EXPECT_EQ(fifth.headers["retry-after"], "2");
  ExpectWorkersFreeWhileHeld(held);
  stopped.reset();
  for (auto& f : held) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto sixth = rename(5);
  EXPECT_EQ(sixth.status, 200) << sixth.body;
  EXPECT_EQ(json::parse(sixth.body, nullptr, false).value("result", false), true) << sixth.body;
}

// The same forwarded request three times in a row, within a second or two,
// is signed with a timestamp of its own each time, so the host answers all
// three instead of taking the later ones for replays of the first.
TEST_P(ChatMediaAcross, TheSameForwardedRequestRepeatedAtOnceIsAnsweredEachTime) {
  const std::string path = "/api/chat/servers/" + server_ + "/profile";
  const std::string body = json{{"displayName", "cat again"}}.dump();
  for (int i = 0; i < 3; ++i) {
    auto r = cat_->Send("POST", path, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("result", false), true) << "send " << i << ": " << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatMediaAcross, ::testing::Bool());

}  // namespace
