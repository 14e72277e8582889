// Uploads and media of the chat app in the running test edition, on SQLite
// and PostgreSQL: the settings that hold the upload caps, the upload guards
// at and over their limits, plain and chunked, a member's view of a blob
// following the channel's rights, media served by range with chunked
// sessions, and the refusals of an upload by the server's rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "apps/chat/app_id.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/time.hpp"
#include "served_suite.hpp"

namespace chattest {
namespace {

TEST_P(ChatServed, SettingsHoldTheUploadCapTwiceAndKeepTheirRules) {
  // The one-shot cap exists as a global row and as a row of the user.
  auto rows = db::MainDB().Query(
      "SELECT user_id, is_user_specific, value FROM settings WHERE app_id = ? AND key LIKE ? ORDER BY is_user_specific",
      {"brimel_chat", "%chat.oneShotMaxKB"});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  bool global_row = false, user_row = false;
  for (const auto& r : rows->rows) {
    if (!r[1].Bool() && r[0].Int() == 0) global_row = true;
    if (r[1].Bool() && static_cast<std::uint64_t>(r[0].Int()) == uid_) user_row = true;
    EXPECT_NE(r[2].Text().find("10240"), std::string::npos) << r[2].Text();
  }
  EXPECT_TRUE(global_row);
  EXPECT_TRUE(user_row);

  conf::Config& cfg = conf::Instance(chat::kAppID);
  struct Case {
    const conf::IntKey& key;
    std::int64_t value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {chat::kEmojiMaxSizeKB, 15, "Emoji max size must be at least 16 KB."},
      {chat::kEmojiMaxSizeKB, 16, nullptr},
      {chat::kMaxDestinationsPerUser, 0, "At least 1 destination."},
      {chat::kMaxDestinationsPerUser, 1, nullptr},
      {chat::kMaxDestinationsPerUser, 64, nullptr},
      {chat::kMaxDestinationsPerUser, 65, "At most 64 destinations."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.name) + "=" + std::to_string(c.value));
    auto err = cfg.Set(0, c.key, c.value);
    if (c.refusal) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(cfg.Get(0, c.key), c.value);
    }
  }
  // Enabling the app again keeps what is stored.
  Send("POST", "/api/apps/disable", R"({"appId":"brimel_chat"})");
  Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  EXPECT_EQ(cfg.Get(0, chat::kMaxDestinationsPerUser), 64);
  EXPECT_EQ(cfg.Get(0, chat::kEmojiMaxSizeKB), 16);
}

// The same body sent chunked, with no declared length.
testsupport::RawResponse SendChunked(testsupport::RawClient& client, const std::string& target,
                                     const std::string& body) {
  std::ostringstream hex;
  hex << std::hex << body.size();
  // The request ends in the blank line the client adds after these lines.
  return client.Send("POST", target, "", "",
                     "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() +
                         "\r\n" + body + "\r\n0\r\n");
}

TEST_P(ChatServed, UploadGuardsRefuseABodyOverTheirLimitAndPassOneAtIt) {
  conf::Config& cfg = conf::Instance(chat::kAppID);
  ASSERT_FALSE(cfg.Set(0, chat::kEmojiMaxSizeKB, 20));
  ASSERT_FALSE(cfg.Set(uid_, chat::kOneShotMaxKB, 10));
  ASSERT_FALSE(cfg.Set(0, chat::kOneShotMaxKB, 10240));
  struct Case {
    const char* route;
    std::size_t size;
    bool chunked;
    int status;
    std::string body;  // the answer's body; empty for a 413
  };
  const std::size_t emoji = 20 * 1024, one_shot = 10 * 1024, chunk = 2 * 1024 * 1024;
  const std::string too_large = R"({"result":false,"data":"File too large: 20480 bytes exceeds the 10 KB limit.","code":1009})";
  const Case cases[] = {
      {"emoji", emoji, false, 200, std::to_string(emoji)},
      {"emoji", emoji + 1, false, 413, ""},
      {"emoji", emoji, true, 200, std::to_string(emoji)},
      {"emoji", emoji + 1, true, 413, ""},
      // The user's 10 KB is below the host's 10240 KB. Refused bodies stay
      // below what the server reads before the guards run, so the refusal
      // is never raced by a connection closed on unread bytes.
      {"one-shot", one_shot, false, 200, std::to_string(one_shot)},
      {"one-shot", 20 * 1024, false, 200, too_large},
      {"one-shot", 20 * 1024, true, 200, too_large},
      {"one-shot", one_shot, true, 200, std::to_string(one_shot)},
      {"chunk", chunk, false, 200, std::to_string(chunk)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.route) + " " + std::to_string(k.size) + (k.chunked ? " chunked" : ""));
    const std::string target = std::string("/api/upload-probe/") + k.route;
    const std::string body(k.size, 'e');
    auto r = k.chunked ? SendChunked(*client_, target, body)
                       : client_->Send("POST", target, body, "application/octet-stream");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }

  // The host's cap binds when it is the smaller one.
  ASSERT_FALSE(cfg.Set(0, chat::kOneShotMaxKB, 5));
  auto capped = client_->Send("POST", "/api/upload-probe/one-shot", std::string(6 * 1024, 'h'),
                              "application/octet-stream");
  EXPECT_EQ(capped.body, R"({"result":false,"data":"File too large: 6144 bytes exceeds the 5 KB limit.","code":1009})");

  // A chunk or an import declaring one byte over its cap is refused before
  // its body is sent (the server does not wait for it); an import of 65 MiB
  // is read whole.
  const std::size_t import = 65u * 1024 * 1024;
  for (const auto& [route, cap] : {std::pair{"chunk", chunk}, std::pair{"import", import}}) {
    SCOPED_TRACE(route);
    auto over = client_->Send("POST", std::string("/api/upload-probe/") + route, "", "",
                              "Content-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(cap + 1) + "\r\n");
    EXPECT_EQ(over.status, 413);
  }
  auto whole = client_->Send("POST", "/api/upload-probe/import", std::string(import, 'i'), "application/octet-stream");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, std::to_string(import));
}

TEST_P(ChatServed, AMembersViewOfABlobFollowsTheChannelsRightsAtOnce) {
  ASSERT_EQ(Post("/identity", {{"handle", "owner"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Rights"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  json joined = json::parse(bob.Send("POST", "/api/chat/servers/join",
                                     json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).body, nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  const std::string channel = Get("/servers/" + id + "/channels")["data"][0]["id"];
  auto up = client_->Send("POST", "/api/chat/servers/" + id + "/channels/" + channel + "/media/upload",
                          MediaForm({{"mimeType", "image/png"}}, "blob", "pixels"), "multipart/form-data; boundary=XyZ");
  const std::string blob = json::parse(up.body, nullptr, false)["data"].value("blobId", "");
  ASSERT_FALSE(blob.empty()) << up.body;
  const std::string path = "/api/chat/media/" + blob;
  // Each step is asked twice: the second answer may come from what the
  // route kept of the first.
  auto bob_sees = [&] {
    const int first = bob.Send("GET", path).status;
    const int second = bob.Send("GET", path, "", "application/json", "Range: bytes=0-1\r\n").status;
    EXPECT_EQ(first == 200, second == 206) << first << " then " << second;
    return first == 200;
  };
  ASSERT_TRUE(bob_sees());
  const std::string base = "/servers/" + id + "/permissions/overrides/";
  json saved = Post(base + "save", {{"roleId", "role_everyone_" + id}, {"channelId", channel}, {"denyBits", 1}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  EXPECT_FALSE(bob_sees()) << "hidden as soon as the channel is";
  EXPECT_EQ(client_->Send("GET", path).status, 200) << "the owner still sees it";
  ASSERT_EQ(Post(base + "delete", {{"id", saved["data"]["id"]}})["result"], true);
  EXPECT_TRUE(bob_sees());
  // Discarded by its uploader: gone for the member too.
  ASSERT_EQ(Post("/media/" + blob + "/discard", json::object())["result"], true);
  EXPECT_FALSE(bob_sees());
}

TEST_P(ChatServed, MediaUploadsAreServedByRangeAndChunkedSessionsFinishOnlyWhenComplete) {
  ASSERT_EQ(Post("/identity", {{"handle", "media"}})["result"], true);
  json made = Post("/servers", {{"name", "Media"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string server = made["data"]["id"];
  const std::string channel = Get("/servers/" + server + "/channels")["data"][0]["id"];
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string base = "/api/chat/servers/" + server + "/channels/" + channel;

  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>('A' + i % 26);
  auto up = client_->Send("POST", base + "/media/upload", MediaForm({{"mimeType", "image/png"}}, "blob", data), type);
  json got = json::parse(up.body, nullptr, false);
  ASSERT_EQ(got["result"], true) << up.body;
  const std::string blob = got["data"]["blobId"];
  EXPECT_EQ(got["data"]["sizeBytes"], 300);
  EXPECT_TRUE(chat::ValidBlobID(blob));

  auto whole = client_->Send("GET", "/api/chat/media/" + blob);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.headers["x-chat-mime-type"], "image/png");
  EXPECT_EQ(whole.headers["x-chat-server-id"], server);
  auto part = client_->Send("GET", "/api/chat/media/" + blob, "", "application/json", "Range: bytes=0-99\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 100));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-99/300");
  EXPECT_EQ(client_->Send("GET", "/api/chat/media/blob_doesnotexist00").status, 404);

  // Chunked: 10 bytes in chunks of 4.
  json bad = Post("/media/upload/init", {{"serverId", server}, {"channelId", channel}, {"totalSize", 10},
                                         {"chunkSize", 4}, {"totalChunks", 2}});
  EXPECT_EQ(bad["data"], "totalSize 10 does not match 2 chunks of 4 bytes") << bad.dump();
  json init = Post("/media/upload/init", {{"serverId", server}, {"channelId", channel}, {"totalSize", 10},
                                          {"chunkSize", 4}, {"totalChunks", 3}, {"mimeType", "video/mp4"}});
  ASSERT_EQ(init["result"], true) << init.dump();
  const std::string session = init["data"]["blobId"];
  auto chunk = [&](int index, const std::string& bytes) {
    auto r = client_->Send("POST", "/api/chat/media/" + session + "/upload-chunk",
                           MediaForm({{"chunkIndex", std::to_string(index)}}, "c", bytes), type);
    return json::parse(r.body, nullptr, false);
  };
  EXPECT_EQ(chunk(0, std::string(36, 'a'))["data"], json({{"received", 1}, {"written", 36}}));
  EXPECT_EQ(chunk(0, std::string(36, 'a'))["data"], json({{"received", 1}, {"written", 0}}));
  EXPECT_EQ(chunk(2, "x")["data"], "Chunk out of order: expected 1, got 2");
  EXPECT_EQ(chunk(1, std::string(36, 'b'))["data"]["received"], 2);
  EXPECT_EQ(client_->Send("GET", "/api/chat/media/" + session).status, 404) << "pending blobs are not served";
  json early = Post("/media/" + session + "/finalize", json::object());
  EXPECT_EQ(early["data"], "Incomplete upload: 2/3 chunks received");
  EXPECT_EQ(chunk(2, std::string(2 + 32, 'c'))["data"]["received"], 3);
  json done = Post("/media/" + session + "/finalize", json::object());
  ASSERT_EQ(done["result"], true) << done.dump();
  EXPECT_EQ(done["data"]["sizeBytes"], 36 + 36 + 34);
  auto served = client_->Send("GET", "/api/chat/media/" + session);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers["x-chat-chunk-size"], "4");
  EXPECT_EQ(served.headers["x-chat-total-chunks"], "3");

  // Discard removes the session's blob and leaves the other.
  EXPECT_EQ(Post("/media/" + session + "/discard", json::object())["result"], true);
  EXPECT_EQ(client_->Send("GET", "/api/chat/media/" + session).status, 404);
  db::DB h = Store();
  auto left = h.Count<chat::ChatMediaBlob>("blob_id = ?", {session});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0);
  auto kept = h.Count<chat::ChatMediaBlob>("blob_id = ?", {blob});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 1);
}

TEST_P(ChatServed, AnUploadIsRefusedForABlockedExtensionInSlowModeAndWhileTimedOut) {
  ASSERT_EQ(Post("/identity", {{"handle", "rules"}})["result"], true);
  const std::string server = Post("/servers", {{"name", "Rules"}})["data"]["id"];
  const std::string channel = Get("/servers/" + server + "/channels")["data"][0]["id"];
  const std::string type = "multipart/form-data; boundary=XyZ";
  db::DB h = Store();
  auto member = [&](std::int64_t slow, bool sent_now, bool timed_out) {
    const global::Time now = global::Time::Now();
    const db::Value last = sent_now ? db::Value(now) : db::Value();
    const db::Value until = timed_out ? db::Value(now.Add(std::chrono::hours(1))) : db::Value();
    auto u = h.Exec("UPDATE chat_members SET slow_mode_seconds = ?, last_send_at = ?, timeout_until = ? "
                    "WHERE server_id = ?",
                    {slow, last, until, server});
    ASSERT_TRUE(u.ok()) << u.error().Text();
  };
  auto blocked = [&](const json& extensions) {
    json saved = Post("/servers/" + server + "/settings/save",
                      {{"key", "blockedUploadExtensions"}, {"value", extensions}, {"type", "strings"}});
    ASSERT_EQ(saved["result"], true) << saved.dump();
  };
  struct Case {
    const char* what;
    std::int64_t slow;
    bool timed_out;
    json extensions;
    // The part's own name and the form's "fileName"; the part's "blob"
    // stands for no name.
    std::string part_name, file_name;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing in the way", 0, false, json::array(), "notes.txt", "", ""},
      {"a blocked extension", 0, false, json::array({"exe"}), "tool.EXE", "",
       "Files with the .exe extension cannot be uploaded to this server."},
      {"a blocked extension in the form's name", 0, false, json::array({"exe"}), "blob", "tool.exe",
       "Files with the .exe extension cannot be uploaded to this server."},
      {"another extension", 0, false, json::array({"exe"}), "notes.txt", "", ""},
      {"slow mode", 600, false, json::array(), "notes.txt", "", "Slow mode is active \xE2\x80\x94 try again in 600s."},
      {"timed out", 0, true, json::array(), "notes.txt", "", "You are timed out and cannot upload files in this server."},
      {"timed out in slow mode", 600, true, json::array(), "notes.txt", "",
       "You are timed out and cannot upload files in this server."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    blocked(k.extensions);
    member(k.slow, k.slow > 0, k.timed_out);
    std::vector<std::pair<std::string, std::string>> fields{{"mimeType", "text/plain"}};
    if (!k.file_name.empty()) fields.emplace_back("fileName", k.file_name);
    auto up = client_->Send("POST", "/api/chat/servers/" + server + "/channels/" + channel + "/media/upload",
                            MediaForm(fields, k.part_name, "hello"), type);
    json one = json::parse(up.body, nullptr, false);
    json init = Post("/media/upload/init", {{"serverId", server}, {"channelId", channel}, {"totalSize", 5},
                                            {"chunkSize", 5}, {"totalChunks", 1},
                                            {"fileName", k.file_name.empty() ? k.part_name : k.file_name}});
    if (k.want.empty()) {
      EXPECT_EQ(one["result"], true) << up.body;
      EXPECT_EQ(init["result"], true) << init.dump();
    } else {
      EXPECT_EQ(one["result"], false) << up.body;
      EXPECT_EQ(one["data"], k.want) << up.body;
      EXPECT_EQ(init["result"], false) << init.dump();
      EXPECT_EQ(init["data"], k.want) << init.dump();
    }
  }
}

}  // namespace
}  // namespace chattest
