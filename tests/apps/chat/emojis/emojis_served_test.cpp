// Custom emojis in the running test edition, on SQLite and PostgreSQL, as a
// user's browser uploads them: normalised on upload, served, refused by type,
// name and server right, personal ones in the user's scope, a pack imported
// through its preview and commit, and all gone with their server; and GIFs
// declaring more pixels than the budget, refused at once without the memory
// their frames would take.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "apps/chat/emojis/normalise.hpp"
#include "apps/chat/emojis/store.hpp"
#include "apps/chat/served_fixture.hpp"
#include "archive/zip.hpp"
#include "db/store.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using chattest::MediaForm;
using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

class ChatServed : public chattest::ChatServerTest {
 protected:
  ChatServed() : ChatServerTest("chatemojis") {}
};

TEST_P(ChatServed, EmojisAreUploadedNormalisedServedImportedAndGoWithTheirServer) {
  ASSERT_EQ(Post("/identity", {{"handle", "emo"}})["result"], true);
  const std::string me = Get("/identity")["data"]["publicKey"];
  const std::string server = Post("/servers", {{"name", "Emojis"}})["data"]["id"];
  const std::string type = "multipart/form-data; boundary=XyZ";
  const fs::path dir = server_->Dir() / "appdata" / "brimel_chat" / "emojis";
  testsupport::TempDir images;
  auto make = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/convert");
    args.push_back(images / name);
    EXPECT_EQ(testsupport::RunProcess(args).status, 0);
    return testsupport::ReadFile(images / name);
  };
  const std::string png = make("wide.png", {"-size", "300x200", "xc:red"});
  const std::string bmp = make("pic.bmp", {"-size", "8x8", "xc:red"});
  auto upload = [&](const std::string& path, const std::string& name, const std::string& data) {
    auto r = client_->Send("POST", "/api/chat" + path, MediaForm({{"name", name}, {"pack", " faces "}}, "e.png", data),
                           type);
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return json{{"status", r.status}};
    return j;
  };

  json up = upload("/servers/" + server + "/emojis", "party", png);
  ASSERT_EQ(up["result"], true) << up.dump();
  EXPECT_EQ(up["data"]["mimeType"], "image/webp");
  EXPECT_EQ(up["data"]["pack"], "faces");
  EXPECT_EQ(up["data"]["ownerPubkey"], me);
  EXPECT_FALSE(up["data"].contains("file"));
  const std::string id = up["data"]["id"];
  const std::string url = up["data"]["url"];
  EXPECT_EQ(url, "/api/chat/servers/" + server + "/emojis/" + id + "/file");
  auto served = client_->Send("GET", url);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body.substr(0, 4), "RIFF");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".webp" ? 1 : 0;
  EXPECT_EQ(files, 1u);
  json refused = upload("/servers/" + server + "/emojis", "bitmap", bmp);
  EXPECT_EQ(refused["result"], false);
  EXPECT_EQ(refused["data"], "File type not allowed.");
  EXPECT_EQ(upload("/servers/" + server + "/emojis", "party", png)["data"], "An emoji with this name already exists.");
  EXPECT_EQ(Get("/servers/" + server + "/emojis")["data"].size(), 1u);
  // Another user's server rights are checked: no such server, no bit.
  ExpectRefused(upload("/servers/no-such-server/emojis", "x_y", png), 1009);

  // Personal emojis live in the user scope, listed for the owner.
  json mine = upload("/emojis", "wave", png);
  ASSERT_EQ(mine["result"], true) << mine.dump();
  const std::string mine_id = mine["data"]["id"];
  EXPECT_EQ(mine["data"]["url"], "/api/chat/emojis/" + mine_id + "/file");
  EXPECT_EQ(client_->Send("GET", "/api/chat/emojis/" + mine_id + "/file").status, 200);
  EXPECT_EQ(client_->Send("GET", "/api/chat/emojis/" + id + "/file").status, 404);  // a server emoji
  EXPECT_EQ(Get("/emojis")["data"].size(), 1u);
  EXPECT_EQ(Get("/emojis/owner/" + me)["data"].size(), 1u);
  json all = Get("/emojis/all-servers");
  ASSERT_EQ(all["data"].size(), 1u) << all.dump();
  EXPECT_EQ(all["data"][0]["emojis"][0]["id"], id);
  ASSERT_EQ(Post("/emojis/delete", {{"id", mine_id}})["result"], true);
  ExpectRefused(Post("/emojis/delete", {{"id", id}}), 1009);  // not a personal emoji

  // A pack: a climbing entry refuses the archive, a good one is previewed and committed.
  auto zip_of = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    archive::ZipWriter w;
    for (const auto& [n, b] : entries) EXPECT_FALSE(w.Add(n, b));
    return w.Finish().value();
  };
  auto preview = [&](const std::string& zip) {
    return json::parse(client_->Send("POST", "/api/chat/servers/" + server + "/emojis/import",
                                     MediaForm({}, "pack.zip", zip), type).body, nullptr, false);
  };
  EXPECT_EQ(preview(zip_of({{"../x.png", png}}))["data"], "Failed to extract the archive.");
  json pv = preview(zip_of({{"Party Parrot.png", make("pp.png", {"-size", "50x50", "xc:blue"})}, {"note.txt", "hi"}}));
  ASSERT_EQ(pv["result"], true) << pv.dump();
  ASSERT_EQ(pv["data"]["candidates"].size(), 1u);
  EXPECT_EQ(pv["data"]["candidates"][0]["name"], "party_parrot");
  EXPECT_EQ(pv["data"]["skippedCount"], 1);
  EXPECT_EQ(pv["data"]["capRemaining"], 49);
  const std::string cand = pv["data"]["candidates"][0]["id"];
  EXPECT_EQ(client_->Send("GET", pv["data"]["candidates"][0]["url"].get<std::string>()).status, 200);
  json commit = Post("/servers/" + server + "/emojis/import/commit",
                     {{"token", pv["data"]["token"]}, {"pack", "pp"}, {"ids", {cand}}});
  ASSERT_EQ(commit["result"], true) << commit.dump();
  EXPECT_EQ(commit["data"]["imported"], 1);
  EXPECT_TRUE(commit["data"]["failures"].is_null());
  EXPECT_EQ(Get("/servers/" + server + "/emojis")["data"].size(), 2u);

  // Deleting the server takes its emojis and their files.
  ASSERT_EQ(Post("/servers/delete", {{"id", server}})["result"], true);
  EXPECT_EQ(Store().Count<chat::ChatEmoji>("server_id = ?", {server}).value(), 0);
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir)) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u);
}

// The process's peak resident size in KiB since the last ResetPeakRss.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
bool ResetPeakRss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Frames of the largest side an emoji may declare whose pixels compress to
// a few kilobytes each, repeated to about 240 KB: what took the server to
// gigabytes when a few were sent at once.
std::string HostileGif(std::int64_t* declared_pixels) {
  chat::GifAnimation one;
  one.screen_w = one.screen_h = chat::kEmojiDecodeCap;
  one.global_palette = {0, 0, 0, 255, 255, 255};
  chat::GifFrame f;
  f.w = f.h = chat::kEmojiDecodeCap;
  f.palette = one.global_palette;
  f.index.assign(std::size_t(f.w) * std::size_t(f.h), 0);
  one.frames.push_back(std::move(f));
  auto encoded = chat::EncodeGif(one);
  if (!encoded.ok()) return {};
  const std::size_t head = 13 + 6;  // screen and global table
  const std::string frame = encoded->substr(head, encoded->size() - head - 1);
  const std::size_t frames = 240 * 1024 / frame.size();
  std::string out = encoded->substr(0, head);
  for (std::size_t i = 0; i < frames; ++i) out += frame;
  *declared_pixels = static_cast<std::int64_t>(frames) * chat::kEmojiDecodeCap * chat::kEmojiDecodeCap;
  return out + ";";
}

TEST_P(ChatServed, AGifDeclaringMorePixelsThanItsBudgetIsRefusedAtOnceAndCostsNoMemory) {
  ASSERT_EQ(Post("/identity", {{"handle", "emo"}})["result"], true);
  const std::string server = Post("/servers", {{"name", "Emojis"}})["data"]["id"];
  std::int64_t declared = 0;
  const std::string gif = HostileGif(&declared);
  ASSERT_GT(declared, std::int64_t{100} * 1000 * 1000);
  ASSERT_LT(gif.size(), 250u * 1024);
  const std::string refusal = "Animated image too large (max 1000 frames and 33 megapixels over all frames).";
  const std::vector<std::string> paths = {"/servers/" + server + "/emojis", "/emojis"};

  ASSERT_TRUE(ResetPeakRss());
  const long idle = PeakRssKiB();
  ASSERT_GT(idle, 0);
  // Ten at once, over both upload routes, each from its own connection.
  std::vector<std::future<json>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      RawClient c = *client_;
      auto r = c.Send("POST", "/api/chat" + paths[i % 2],
                      MediaForm({{"name", "big_" + std::to_string(i)}}, "e.gif", gif),
                      "multipart/form-data; boundary=XyZ");
      return json::parse(r.body, nullptr, false);
    }));
  }
  for (auto& a : answers) {
    const json got = a.get();
    EXPECT_EQ(got["result"], false) << got.dump();
    EXPECT_EQ(got["code"], 1009) << got.dump();
    EXPECT_EQ(got["data"], refusal) << got.dump();
  }
  EXPECT_LT(PeakRssKiB() - idle, 50 * 1024) << "peak " << PeakRssKiB() << " KiB from " << idle << " KiB";
  EXPECT_EQ(Get("/servers/" + server + "/emojis")["data"].size(), 0u);
  EXPECT_EQ(Get("/emojis")["data"].size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
