// The whiteboard in the running test edition, on SQLite and PostgreSQL: the
// routes as a browser calls them, the store's schema, and the boards'
// socket rooms, which admit only the board's owner.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "image_fixtures.hpp"
#include "support/served_edition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

const std::string kID = "abcdefghijklmnopqrs01";

json Rec(const std::string& id, int version) {
  return {{"id", id}, {"type", "rectangle"}, {"version", version}, {"versionNonce", 1}, {"index", "a1"}};
}

class WhiteboardServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("whiteboard");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner", "Secret-pass-1");
    ASSERT_EQ(Call("POST", "/api/apps/enable", {{"appId", "brimel_whiteboard"}}, "")["result"], true);
  }

  json Call(const std::string& method, const std::string& path, const json& body, const std::string& headers) {
    auto r = owner_->Send(method, path, body.is_null() ? "" : body.dump(), "application/json", headers);
    return json::parse(r.body, nullptr, false);
  }
  json Post(const std::string& path, const json& body, const std::string& headers = "") {
    return Call("POST", "/api/whiteboard" + path, body, headers);
  }
  json Get(const std::string& path) { return Call("GET", "/api/whiteboard" + path, nullptr, ""); }

  db::DB Store() {
    db::OpenOptions o{.dialect = db::Dialect::kSQLite,
                      .dsn = (server_->Dir() / "appdata" / "brimel_whiteboard" / "whiteboard.db").string()};
    if (GetParam() == db::Dialect::kPostgres) {
      o = {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(PgDSN(), "whiteboard")};
    }
    auto h = db::Open(o);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return h.ok() ? *h : db::DB();
  }

  // A socket of `who` with its connection ID.
  std::pair<std::unique_ptr<web::WsClient>, std::string> Socket(const RawClient& who) {
    std::string id;
    auto sock = testsupport::BrowserSocket(server_->Port(), who, &id);
    return {std::move(sock), id};
  }
  // The answer to a join of the board's room.
  static std::string Join(web::WsClient& sock, const std::string& board) {
    EXPECT_TRUE(sock.Send("2;default;whiteboard:" + board + ";_OnRoomJoin;0;0;"));
    auto r = sock.Receive(std::chrono::seconds(5));
    return r.ok() ? r->data : "";
  }

  RawClient* owner_ = nullptr;
};

TEST_P(WhiteboardServed, BoardsThroughTheRoutes) {
  json created = Post("/boards/create", {{"name", "   "}});
  ASSERT_EQ(created["result"], true) << created;
  EXPECT_EQ(created["data"]["name"], "Untitled board");
  const std::string id = created["data"]["id"];

  // An actor a browser names for an agent is stored under the user.
  json batch = {{"baseRev", 0}, {"label", "draw"}, {"actor", "agent:Mallory"}, {"records", {Rec(kID, 1)}}};
  json first = Post("/boards/" + id + "/changes", batch);
  EXPECT_EQ(first["data"], json({{"rev", 1}, {"accepted", {kID}}, {"rejected", json::array()}})) << first;
  json second = Post("/boards/" + id + "/changes", batch);
  EXPECT_EQ(second["data"], first["data"]);
  json meta = Get("/boards/" + id + "/meta");
  EXPECT_EQ(meta["data"]["lastAgentActor"], "");
  EXPECT_EQ(meta["data"]["lastAgentChangeAt"], nullptr);

  json caught = Get("/boards/" + id + "/changes?since=0");
  EXPECT_EQ(caught["data"]["rev"], 1);
  ASSERT_EQ(caught["data"]["records"].size(), 1u);
  EXPECT_EQ(caught["data"]["records"][0]["id"], kID);
  EXPECT_EQ(Get("/boards/" + id + "/changes?since=x")["data"]["records"].size(), 1u) << "since that is no number is 0";

  json refused = Post("/boards/" + id + "/rename", {{"name", std::string(121, 'n')}});
  EXPECT_EQ(refused, json({{"result", false}, {"data", "Board names can have at most 120 characters."}, {"code", 1009}}));
  EXPECT_EQ(Post("/boards/" + id + "/changes", {{"records", {5}}})["code"], 1009);
  EXPECT_EQ(Get("/boards/nosuchboardatall12345")["data"], "Board not found.");

  json t3 = Post("/tags/create", {{"label", "three"}, {"color", ""}});
  json t5 = Post("/tags/create", {{"label", "five"}, {"color", "#123456"}});
  const auto a = t3["data"]["id"].get<std::uint64_t>(), b = t5["data"]["id"].get<std::uint64_t>();
  json tagged = Post("/boards/" + id + "/meta", {{"tagIds", {a, b, a}}});
  ASSERT_EQ(tagged["result"], true) << tagged;
  EXPECT_EQ(tagged["data"]["tags"].size(), 2u);
  EXPECT_EQ(Get("/tags")["data"].size(), 2u);

  // A batch larger than the default body cap of 1 MiB is taken.
  json big = {{"records", json::array()}};
  for (int i = 0; i < 40; ++i) {
    json r = Rec("big" + std::string(15, 'a') + std::to_string(100 + i), 1);
    r["pad"] = std::string(40000, 'p');
    big["records"].push_back(r);
  }
  EXPECT_EQ(Post("/boards/" + id + "/changes", big)["data"]["rev"], 2);

  db::DB store = Store();
  ASSERT_TRUE(store.Exec("UPDATE whiteboard_boards SET deleted_at = ? WHERE id = ?", {global::Time::Now(), id}).ok());
  EXPECT_EQ(Post("/boards/" + id + "/rename", {{"name", "x"}})["code"], 1028);
  EXPECT_EQ(Get("/boards/" + id)["result"], true) << "reading works in the trash";
  store.Close();

  if (GetParam() == db::Dialect::kPostgres) {
    auto main = db::Open({.dialect = db::Dialect::kPostgres, .dsn = PgDSN()});
    ASSERT_TRUE(main.ok());
    auto tables = main->Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'whiteboard' ORDER BY table_name");
    ASSERT_TRUE(tables.ok());
    std::vector<std::string> names;
    for (const auto& r : tables->rows) names.push_back(r[0].Text());
    EXPECT_EQ(names, (std::vector<std::string>{"whiteboard_assets", "whiteboard_board_tags", "whiteboard_boards",
                                               "whiteboard_checkpoints", "whiteboard_elements", "whiteboard_tags"}));
    main->Close();
  }
}

TEST_P(WhiteboardServed, RoomsAdmitOnlyTheOwnerAndChangesSkipTheSender) {
  const std::string id = Post("/boards/create", {{"name", "shared"}})["data"]["id"];
  auto [first, first_id] = Socket(*owner_);
  auto [second, second_id] = Socket(*owner_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Join(*first, id), "2;;;;;;");
  EXPECT_EQ(Join(*second, id), "2;;;;;;");

  RawClient stranger(server_->Port());
  stranger.SignUpAndIn("stranger@example.com", "stranger", "Secret-pass-2");
  auto [theirs, theirs_id] = Socket(stranger);
  ASSERT_TRUE(theirs);
  const std::string refused = Join(*theirs, id);
  EXPECT_NE(refused.find("no access to room"), std::string::npos) << refused;
  std::string unknown_answer = refused;
  for (auto at = unknown_answer.find(id); at != std::string::npos; at = unknown_answer.find(id)) {
    unknown_answer.replace(at, id.size(), "nosuchboardatall12345");
  }
  EXPECT_EQ(Join(*theirs, "nosuchboardatall12345"), unknown_answer)
      << "an unknown board is refused as a foreign one is";

  json batch = {{"label", "draw"}, {"origin", "editor"}, {"records", {Rec(kID, 1)}}};
  ASSERT_EQ(Post("/boards/" + id + "/changes", batch, "X-EF-WS-ConnID: " + first_id + "\r\n")["result"], true);
  const std::string pushed = testsupport::NextPush(*second, "whiteboard-changes");
  ASSERT_FALSE(pushed.empty());
  json data = json::parse(pushed);
  EXPECT_EQ(data["boardId"], id);
  EXPECT_EQ(data["rev"], 1);
  EXPECT_EQ(data["origin"], "editor");
  EXPECT_EQ(data["records"][0]["id"], kID);
  EXPECT_EQ(testsupport::NextPush(*first, "whiteboard-changes", std::chrono::milliseconds(500)), "");
}

TEST_P(WhiteboardServed, ASecondStartFindsTheStoreAsItWas) {
  const std::string id = Post("/boards/create", {{"name", "kept"}})["data"]["id"];
  ASSERT_EQ(Post("/boards/" + id + "/changes", {{"records", {Rec(kID, 1)}}})["data"]["rev"], 1);
  auto schema = [&] {
    db::DB store = Store();
    auto rows = GetParam() == db::Dialect::kPostgres
                    ? store.Query("SELECT table_name || ':' || column_name FROM information_schema.columns WHERE "
                                  "table_schema = 'whiteboard' ORDER BY 1")
                    : store.Query("SELECT name || ':' || sql FROM sqlite_master ORDER BY 1");
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows.ok()) {
      for (auto& r : rows->rows) out.push_back(r[0].Text());
    }
    store.Close();
    return out;
  };
  const auto before = schema();
  EXPECT_FALSE(before.empty());
  // The housekeeping tasks, stored once; a second start finds them.
  auto tasks = [&] {
    db::OpenOptions o{.dialect = db::Dialect::kSQLite, .dsn = (server_->Dir() / "terminal.db").string()};
    if (GetParam() == db::Dialect::kPostgres) o = {.dialect = db::Dialect::kPostgres, .dsn = PgDSN()};
    auto main = db::Open(o);
    EXPECT_TRUE(main.ok()) << main.error().Text();
    std::vector<std::string> out;
    if (!main.ok()) return out;
    auto rows = main->Query("SELECT id FROM tasks WHERE id LIKE ? ORDER BY id", {"whiteboard-%"});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    if (rows.ok()) {
      for (auto& r : rows->rows) out.push_back(r[0].Text());
    }
    main->Close();
    return out;
  };
  const std::vector<std::string> five = {"whiteboard-asset-gc", "whiteboard-checkpoint-retention",
                                         "whiteboard-session-checkpoints", "whiteboard-tombstone-purge",
                                         "whiteboard-trash-purge"};
  EXPECT_EQ(tasks(), five);
  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  RawClient fresh(server_->Port());
  owner_ = &fresh;
  owner_->RefreshCrumb();
  ASSERT_EQ(owner_->Send("POST", "/signin/email", R"({"email":"owner@example.com","password":"Secret-pass-1"})").status,
            200);
  owner_->RefreshCrumb();
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(tasks(), five) << "no second task";
  json loaded = Get("/boards/" + id);
  EXPECT_EQ(loaded["data"]["rev"], 1) << loaded;
  EXPECT_EQ(loaded["data"]["records"].size(), 1u);
}

TEST_P(WhiteboardServed, VersionsRestoreCopyAndTrashThroughTheRoutes) {
  const std::string id = Post("/boards/create", {{"name", "Plan"}})["data"]["id"];
  json records = json::array();
  for (int i = 0; i < 4; ++i) records.push_back(Rec("abcdefghijklmnopqrs1" + std::to_string(i), 1));
  ASSERT_EQ(Post("/boards/" + id + "/changes", {{"records", records}})["data"]["rev"], 1);
  json deletes = json::array();
  for (int i = 0; i < 3; ++i) {
    json r = Rec("abcdefghijklmnopqrs1" + std::to_string(i), 2);
    r["isDeleted"] = true;
    deletes.push_back(r);
  }
  ASSERT_EQ(Post("/boards/" + id + "/changes", {{"checkpoint", "bulk-delete"}, {"records", deletes}})["data"]["rev"],
            2);
  json list = Get("/boards/" + id + "/checkpoints");
  ASSERT_EQ(list["data"].size(), 1u) << list;
  EXPECT_EQ(list["data"][0]["label"], "Before deleting 3 elements");
  EXPECT_EQ(list["data"][0]["assetRefs"], json::array());
  EXPECT_FALSE(list["data"][0].contains("snapshot"));
  EXPECT_EQ(Get("/boards/" + id + "/checkpoints?filter=auto"),
            json({{"result", false}, {"data", "Unknown version filter \"auto\"."}, {"code", 1009}}));
  EXPECT_EQ(Post("/boards/" + id + "/checkpoints", {{"label", std::string(81, 'v')}}),
            json({{"result", false}, {"data", "Version names can have at most 80 characters."}, {"code", 1009}}));

  json saved = Post("/boards/" + id + "/checkpoints", {{"label", "one left"}});
  ASSERT_EQ(saved["result"], true) << saved;
  const std::string cid = saved["data"]["id"];
  json preview = Get("/checkpoints/" + cid);
  EXPECT_EQ(preview["data"]["records"].size(), 1u) << preview;
  EXPECT_EQ(preview["data"]["checkpoint"]["label"], "one left");
  EXPECT_EQ(Post("/checkpoints/" + cid + "/rename", {{"label", "One left"}})["data"]["label"], "One left");

  auto [first, first_id] = Socket(*owner_);
  auto [second, second_id] = Socket(*owner_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Join(*first, id), "2;;;;;;");
  EXPECT_EQ(Join(*second, id), "2;;;;;;");
  json restored = Post("/checkpoints/" + cid + "/restore", nullptr, "X-EF-WS-ConnID: " + first_id + "\r\n");
  EXPECT_EQ(restored, json({{"result", true}, {"data", {{"rev", 3}}}, {"code", 0}}));
  const std::string pushed = testsupport::NextPush(*second, "whiteboard-changes");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(json::parse(pushed)["origin"], "restore");
  EXPECT_EQ(json::parse(pushed)["label"], "Restore version One left");
  EXPECT_EQ(testsupport::NextPush(*first, "whiteboard-changes", std::chrono::milliseconds(500)), "");
  EXPECT_EQ(Get("/boards/" + id + "/checkpoints")["data"][0]["label"], "Before restore");

  ASSERT_EQ(Post("/boards/" + id + "/changes", {{"records", {Rec("abcdefghijklmnopqrs19", 1)}}})["result"], true);
  ASSERT_EQ(Post("/boards/" + id + "/close", nullptr)["result"], true);
  // Against "Before restore": the restored element's raised version and the new one.
  EXPECT_EQ(Get("/boards/" + id + "/checkpoints")["data"][0]["label"], "Edited \u00b7 2 changes");

  json copy = Post("/checkpoints/" + cid + "/copy", nullptr);
  ASSERT_EQ(copy["result"], true) << copy;
  EXPECT_EQ(copy["data"]["name"], "Plan (One left)");
  const std::string copy_id = copy["data"]["id"];

  EXPECT_EQ(Post("/boards/" + id + "/purge", nullptr)["code"], 1028);
  EXPECT_EQ(Post("/boards/" + id + "/trash", nullptr), json({{"result", true}, {"data", json::object()}, {"code", 0}}));
  EXPECT_EQ(Post("/boards/" + id + "/checkpoints", {{"label", "late"}})["code"], 1028);
  EXPECT_EQ(Post("/boards/" + id + "/restore", nullptr)["data"]["deletedAt"], nullptr);
  ASSERT_EQ(Post("/boards/" + id + "/trash", nullptr)["result"], true);
  EXPECT_EQ(Post("/boards/" + id + "/purge", nullptr)["result"], true);
  db::DB store = Store();
  for (const char* table : {"whiteboard_elements", "whiteboard_checkpoints", "whiteboard_board_tags"}) {
    auto n = store.Query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE board_id = ?", {id});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->rows[0][0].Int(), 0) << table;
  }
  store.Close();
  ASSERT_EQ(Post("/boards/" + copy_id + "/trash", nullptr)["result"], true);
  EXPECT_EQ(Post("/trash/empty", nullptr)["data"], json({{"purged", 1}}));
  EXPECT_EQ(Post("/trash/empty", nullptr)["data"], json({{"purged", 0}}));
  EXPECT_EQ(Post("/checkpoints/" + cid + "/delete", nullptr)["code"], 1018) << "went with its board";
}

TEST_P(WhiteboardServed, AssetsThroughTheRoutes) {
  const std::string png = whiteboard::fixtures::PNG(64, 32);
  const std::string hash = crypto::Sha256Hex(png);
  auto put = [&](const std::string& h, const std::string& body, const std::string& type) {
    auto r = owner_->Send("PUT", "/api/whiteboard/assets/" + h, body, type);
    return json::parse(r.body, nullptr, false);
  };
  EXPECT_EQ(put(hash, png, "image/png"),
            json({{"result", true},
                  {"data", {{"hash", hash}, {"mimeType", "image/png"}, {"bytes", png.size()}, {"width", 64},
                            {"height", 32}}},
                  {"code", 0}}));
  EXPECT_EQ(put(hash, png, "image/jpeg")["data"], "The file content does not match its type.");
  EXPECT_EQ(put(std::string(64, '0'), png, "image/png")["data"], "Uploaded bytes do not match the asset id.");
  // Larger than the default body cap and than the setting's 10 MB.
  const std::string big = png + std::string(11 << 20, '\0');
  EXPECT_EQ(put(crypto::Sha256Hex(big), big, "image/png")["data"], "Image is larger than 10 MB.");

  EXPECT_EQ(owner_->Send("HEAD", "/api/whiteboard/assets/" + hash, "").status, 200);
  auto got = owner_->Send("GET", "/api/whiteboard/assets/" + hash, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(got.headers["content-type"], "image/png");
  EXPECT_EQ(got.headers["cache-control"], "private, max-age=31536000, immutable");
  EXPECT_EQ(got.headers.count("content-security-policy"), 0u);

  const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><rect/></svg>)svg";
  ASSERT_EQ(put(crypto::Sha256Hex(svg), svg, "image/svg+xml")["result"], true);
  auto svg_got = owner_->Send("GET", "/api/whiteboard/assets/" + crypto::Sha256Hex(svg), "");
  EXPECT_EQ(svg_got.body, R"svg(<svg xmlns="http://www.w3.org/2000/svg"><rect></rect></svg>)svg");
  EXPECT_EQ(svg_got.headers["content-security-policy"], "sandbox");

  // Another user sees nothing of it (the row is looked up with the user).
  RawClient stranger(server_->Port());
  stranger.SignUpAndIn("stranger@example.com", "stranger", "Secret-pass-2");
  for (const char* method : {"HEAD", "GET"}) {
    auto theirs = stranger.Send(method, "/api/whiteboard/assets/" + hash, "");
    EXPECT_NE(theirs.status, 200) << method;
    EXPECT_NE(theirs.body, png) << method;
  }

  const std::string id = Post("/boards/create", {{"name", "pic"}})["data"]["id"];
  ASSERT_EQ(Post("/boards/" + id + "/changes", {{"records", {Rec(kID, 1)}}})["data"]["rev"], 1);
  const std::string thumb = whiteboard::fixtures::WebP(200, 100);
  auto set = owner_->Send("POST", "/api/whiteboard/boards/" + id + "/thumbnail?rev=1", thumb, "image/webp");
  json board = json::parse(set.body, nullptr, false);
  EXPECT_EQ(board["data"]["thumbnailAsset"], crypto::Sha256Hex(thumb)) << set.body;
  EXPECT_EQ(board["data"]["thumbnailRev"], 1);
  auto refused = owner_->Send("POST", "/api/whiteboard/boards/" + id + "/thumbnail", thumb, "image/webp");
  EXPECT_EQ(json::parse(refused.body, nullptr, false)["data"],
            "The thumbnail must show a revision of this board (1\u20131).");

  // A row without its file: HEAD finds the row, GET answers 404.
  fs::remove(server_->Dir() / "appdata" / "brimel_whiteboard" / "assets" / "1" / (hash + ".png"));
  db::DB store = Store();
  auto owner_id = store.Query("SELECT user_id FROM whiteboard_assets WHERE hash = ?", {hash});
  ASSERT_TRUE(owner_id.ok() && owner_id->size() == 1u);
  store.Close();
  const std::string file = (server_->Dir() / "appdata" / "brimel_whiteboard" / "assets" /
                            std::to_string(owner_id->rows[0][0].Int()) / (hash + ".png"))
                               .string();
  fs::remove(file);
  EXPECT_EQ(owner_->Send("HEAD", "/api/whiteboard/assets/" + hash, "").status, 200);
  EXPECT_EQ(owner_->Send("GET", "/api/whiteboard/assets/" + hash, "").status, 404);
}

// An SVG asset as a viewer's browser gets it: every attribute that can
// name an address through url() keeps only references into the image,
// however the address is spelt.
TEST_P(WhiteboardServed, SvgAssetsNameNoOutsideAddress) {
  struct Case {
    std::string name;
    std::string attr;  // as uploaded
    std::string kept;  // as served; empty: dropped
  };
  const std::vector<Case> cases = {
      {"fragment fill", R"a(fill="url(#g)")a", R"a(fill="url(#g)")a"},
      {"fragment with spaces and quotes", R"a(stroke="url( '#g' ) red")a", R"a(stroke="url( &#39;#g&#39; ) red")a"},
      {"plain colour", R"a(fill="red")a", R"a(fill="red")a"},
      {"fill", R"a(fill="url(https://evil.example/a)")a", ""},
      {"stroke, upper case, quoted, entity quotes", R"a(stroke="URL( &quot;http://evil.example/b&quot; )")a", ""},
      {"filter, scheme-relative", R"a(filter="url(//evil.example/f)")a", ""},
      {"mask", R"a(mask="url(http://evil.example/m)")a", ""},
      {"clip-path", R"a(clip-path="url(http://evil.example/c)")a", ""},
      {"marker-start", R"a(marker-start="url(http://evil.example/s)")a", ""},
      {"marker-mid", R"a(marker-mid="url(http://evil.example/s)")a", ""},
      {"marker-end", R"a(marker-end="url(http://evil.example/s)")a", ""},
      {"cursor with fallback", R"a(cursor="url(http://evil.example/c.cur), auto")a", ""},
      {"any other attribute", R"a(lighting-color="url(http://evil.example/l)")a", ""},
      {"a fragment first, an address after", R"a(fill="url(#g) url(http://evil.example/2)")a", ""},
      {"character reference for a letter", R"a(fill="&#117;rl(http://evil.example/e)")a", ""},
      {"line break inside the word", R"a(fill="u&#13;rl(http://evil.example/r)")a", ""},
      {"white space before the parenthesis", R"a(fill="url (http://evil.example/w)")a", ""},
      {"CSS escape", R"a(fill="u\rl(http://evil.example/x)")a", ""},
      {"CSS hex escape", R"a(fill="\75 rl(http://evil.example/x)")a", ""},
      {"comment at the start of the address", R"a(fill="url(/**/http://evil.example/x)")a", ""},
      {"relative address", R"a(fill="url(a.svg#g)")a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect )" + c.attr + "/></svg>";
    const std::string hash = crypto::Sha256Hex(svg);
    auto put = owner_->Send("PUT", "/api/whiteboard/assets/" + hash, svg, "image/svg+xml");
    ASSERT_EQ(json::parse(put.body, nullptr, false)["result"], true) << put.body;
    auto got = owner_->Send("GET", "/api/whiteboard/assets/" + hash, "");
    ASSERT_EQ(got.status, 200);
    const std::string want = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect)" +
                             (c.kept.empty() ? "" : " " + c.kept) + "></rect></svg>";
    EXPECT_EQ(got.body, want);
    EXPECT_EQ(got.body.find("evil.example"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
