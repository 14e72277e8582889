// The whiteboard's AI chat tools through the assistant registry's execution
// path, in the running test edition on SQLite and PostgreSQL: the board's
// room hears the agent's run, changes and presence; confirmations reach the
// owner's browser and decide the write; and before the app is set up every
// tool answers that the whiteboard is not enabled.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <map>
#include <set>

#include "aichat/confirm.hpp"
#include "aichat/resolve.hpp"
#include "appcore/registry.hpp"
#include "apps/whiteboard/aitools.hpp"
#include "apps/whiteboard/settings.hpp"
#include "apps/whiteboard/uploads.hpp"
#include "clk/clock.hpp"
#include "externalapi/manager.hpp"
#include "image_fixtures.hpp"
#include "apps/whiteboard/whiteboard.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "support/served_edition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;

class WhiteboardAIServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("wbai");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*owner_, "brimel_whiteboard"));
    uid_ = UserID("owner@example.com");
    ASSERT_NE(uid_, 0u);
  }

  // The whiteboard scope's tools as a turn of the owner resolves them.
  std::map<std::string, aichat::ClientTool> Tools(std::uint64_t conversation = 0) {
    auto resolved = aichat::ResolveTools(
        "whiteboard", std::nullopt,
        {.user_id = uid_, .conversation_id = conversation, .collector = std::make_shared<aichat::ToolUseCollector>()});
    std::map<std::string, aichat::ClientTool> out;
    for (auto& t : resolved) out[t.Name] = std::move(t);
    return out;
  }
  // One call; the answer as JSON, or the error's text as a JSON string.
  json Run(const std::string& tool, const json& input) {
    auto tools = Tools();
    auto it = tools.find(tool);
    if (it == tools.end()) return "no tool " + tool;
    auto r = it->second.Function(context::Background(), input.dump());
    if (!r.ok()) return r.error().Text();
    return json::parse(*r, nullptr, false);
  }
  std::unique_ptr<web::WsClient> JoinedSocket(const std::string& board) {
    auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
    if (!sock) return nullptr;
    EXPECT_TRUE(sock->Send("2;default;whiteboard:" + board + ";_OnRoomJoin;0;0;"));
    auto joined = sock->Receive(std::chrono::seconds(5));
    EXPECT_TRUE(joined.ok() && joined->data == "2;;;;;;");
    return sock;
  }
  std::int64_t LiveElements(const std::string& board) {
    json b = Call(*owner_, "GET", "/api/whiteboard/boards/" + board);
    return static_cast<std::int64_t>(b["data"]["records"].size());
  }

  testsupport::RawClient* owner_ = nullptr;
  std::uint64_t uid_ = 0;
};

TEST_P(WhiteboardAIServed, ChatToolsDrawLiveUnderTheAgentsRun) {
  const std::vector<std::string> names = {
      "whiteboard_add_elements",    "whiteboard_arrange",        "whiteboard_create_board",
      "whiteboard_create_diagram",  "whiteboard_delete_elements", "whiteboard_find",
      "whiteboard_get_board",       "whiteboard_lint",           "whiteboard_list_boards",
      "whiteboard_list_checkpoints", "whiteboard_restore_checkpoint", "whiteboard_trash_board",
      "whiteboard_update_board",    "whiteboard_update_elements", "whiteboard_add_image"};
  auto tools = Tools();
  for (const auto& n : names) EXPECT_TRUE(tools.contains(n)) << n;
  EXPECT_EQ(tools.size(), names.size());

  EXPECT_NE(aichat::AssembleContext(context::Background(), "whiteboard", uid_)
                .find("The user has no whiteboard boards yet \u2014 create one with whiteboard_create_board."),
            std::string::npos);
  json made = Run("whiteboard_create_board", {{"name", "Plan"}, {"tags", {"ideas"}}});
  ASSERT_TRUE(made.is_object()) << made;
  const std::string id = made["id"];

  auto sock = JoinedSocket(id);
  ASSERT_TRUE(sock);
  json added = Run("whiteboard_add_elements",
                   {{"boardId", id}, {"runLabel", "sketch"}, {"elements", {{{"ref", "a"}, {"type", "rectangle"}}}}});
  ASSERT_TRUE(added.is_object()) << added;
  const std::string element = added["ids"]["a"];

  json run = json::parse(testsupport::NextPush(*sock, "whiteboard-agent-run"), nullptr, false);
  EXPECT_EQ(run["status"], "started") << run;
  EXPECT_EQ(run["actorLabel"], "sketch");
  EXPECT_EQ(run["source"], "AI panel");
  json changes = json::parse(testsupport::NextPush(*sock, "whiteboard-changes"), nullptr, false);
  EXPECT_EQ(changes["runId"], run["runId"]) << changes;
  EXPECT_EQ(changes["origin"], "ai");
  EXPECT_EQ(changes["actor"], "agent:sketch");
  EXPECT_EQ(changes["records"][0]["id"], element);
  json presence = json::parse(testsupport::NextPush(*sock, "whiteboard-presence"), nullptr, false);
  EXPECT_EQ(presence["label"], "sketch") << presence;
  EXPECT_EQ(presence["kind"], "agent");

  // The dynamic context names the board now; an empty input finds no board.
  EXPECT_NE(aichat::AssembleContext(context::Background(), "whiteboard", uid_)
                .find("Recently opened boards:\n- " + id + " \u00b7 Plan \u00b7 1 elements"),
            std::string::npos);
  EXPECT_EQ(Run("whiteboard_get_board", json::object()), "board not found");
  json listed = Run("whiteboard_list_boards", {{"scope", "ai"}});
  ASSERT_TRUE(listed.is_object()) << listed;
  ASSERT_EQ(listed["boards"].size(), 1u) << "an AI-changed board the owner has not opened is in scope ai";
  EXPECT_EQ(listed["boards"][0]["tags"], json({"ideas"}));
  ASSERT_EQ(Call(*owner_, "POST", "/api/whiteboard/boards/" + id + "/open")["result"], true);
  EXPECT_EQ(Run("whiteboard_list_boards", {{"scope", "ai"}})["boards"].size(), 0u) << "opened: seen";
  json versions = Run("whiteboard_list_checkpoints", {{"boardId", id}});
  ASSERT_EQ(versions["checkpoints"].size(), 1u) << versions;
  EXPECT_EQ(versions["checkpoints"][0]["label"], "Before AI \u00b7 sketch");
}

TEST_P(WhiteboardAIServed, ConfirmationsReachTheOwnerAndDecideTheWrite) {
  json made = Run("whiteboard_create_board", {{"name", "Careful"}});
  const std::string id = made["id"];
  ASSERT_FALSE(conf::Instance(std::string(whiteboard::kAppID)).Set(uid_, whiteboard::kAIConfirmEdits, true));
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_TRUE(sock);

  for (const bool approve : {true, false}) {
    auto call = std::async(std::launch::async, [&] {
      return Run("whiteboard_add_elements", {{"boardId", id}, {"elements", {{{"type", "rectangle"}}, {{"type", "ellipse"}}}}});
    });
    json card = json::parse(testsupport::NextPush(*sock, "aichat-tool-confirm"), nullptr, false);
    ASSERT_TRUE(card.is_object()) << "no confirmation card";
    EXPECT_EQ(card["title"], "Allow add elements on 'Careful'?");
    EXPECT_EQ(card["fields"], json({{{"label", "Tool"}, {"value", "add elements"}},
                                    {{"label", "Board"}, {"value", "Careful"}},
                                    {{"label", "Change"}, {"value", "Add 2 elements"}}}));
    EXPECT_EQ(LiveElements(id), approve ? 0 : 2) << "nothing is written before the answer";
    ASSERT_FALSE(aichat::ResolveConfirmation(card["confirmID"].get<std::string>(), approve, uid_));
    json answer = call.get();
    if (approve) {
      EXPECT_TRUE(answer.is_object()) << answer;
    } else {
      EXPECT_EQ(answer, "The user declined this add elements call.");
    }
    EXPECT_EQ(LiveElements(id), 2);
  }
  // The trash always asks, whatever the setting says.
  ASSERT_FALSE(conf::Instance(std::string(whiteboard::kAppID)).Set(uid_, whiteboard::kAIConfirmEdits, false));
  auto trash = std::async(std::launch::async, [&] { return Run("whiteboard_trash_board", {{"boardId", id}}); });
  json card = json::parse(testsupport::NextPush(*sock, "aichat-tool-confirm"), nullptr, false);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["title"], "Move 'Careful' to trash?");
  ASSERT_FALSE(aichat::ResolveConfirmation(card["confirmID"].get<std::string>(), false, uid_));
  EXPECT_EQ(trash.get(), "The user declined to trash 'Careful'.");
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardAIServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PG" : "SQLite"; });

// Before the whiteboard is set up its tools are registered already and
// answer with one sentence; the dynamic context is empty.
TEST(WhiteboardAITools, EveryToolAnswersNotEnabledBeforeSetup) {
  auto apps_state = apps::InstallState();
  const auto tools = whiteboard::WhiteboardTools();
  ASSERT_EQ(tools.size(), 15u);
  for (const auto& t : tools) {
    auto r = t.Execute(context::Background(), 7, 0, R"({"boardId":"b"})");
    ASSERT_FALSE(r.ok()) << t.Name;
    EXPECT_EQ(r.error().Text(), "Whiteboard is not enabled.") << t.Name;
    EXPECT_EQ(t.Scopes, std::vector<std::string>{"whiteboard"});
    EXPECT_EQ(t.AppID, "brimel_whiteboard");
    EXPECT_TRUE(json::parse(t.InputSchema, nullptr, false).is_object()) << t.Name;
  }
  auto context = whiteboard::BuildWhiteboardContext(7);
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(*context, "");
}

}  // namespace

// ---- MCP clients with an API key ----

namespace {

class WhiteboardMcpServed : public WhiteboardAIServed {
 protected:
  struct Session {
    std::string token;
    std::string id;
    std::uint64_t key_id = 0;
  };
  Session Open(std::vector<std::string> scopes) {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey({.name = "bot" + std::to_string(keys_++),
                                                                .scopes = std::move(scopes),
                                                                .user_id = uid_,
                                                                .source = "mcp"});
    EXPECT_TRUE(key.ok()) << key.error().Text();
    if (!key.ok()) return {};
    Session s{.token = key->Key, .key_id = key->ID};
    auto res = Send(s, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                        {"params", {{"protocolVersion", "2025-06-18"}}}});
    EXPECT_EQ(res.status, 200) << res.body;
    s.id = res.headers["mcp-session-id"];
    return s;
  }
  testsupport::RawResponse Send(const Session& s, const json& msg) {
    std::string headers = "Authorization: Bearer " + s.token + "\r\nAccept: application/json, text/event-stream\r\n";
    if (!s.id.empty()) headers += "Mcp-Session-Id: " + s.id + "\r\n";
    return testsupport::RawClient(server_->Port()).Send("POST", "/mcp", msg.dump(), "application/json", headers);
  }
  json Rpc(const Session& s, const std::string& method, const json& params) {
    auto res = Send(s, {{"jsonrpc", "2.0"}, {"id", ++ids_}, {"method", method}, {"params", params}});
    return json::parse(res.body, nullptr, false);
  }
  // A tool's answer as JSON, or its error text as a JSON string.
  json Tool(const Session& s, const std::string& name, const json& args) {
    json res = Rpc(s, "tools/call", {{"name", name}, {"arguments", args}});
    if (!res["result"].is_object()) return res.dump();
    const std::string text = res["result"]["content"][0].value("text", "");
    if (res["result"].value("isError", false)) return text;
    return json::parse(text, nullptr, false);
  }
  testsupport::RawResponse Put(const std::string& url, const std::string& body) {
    return testsupport::RawClient(server_->Port()).Send("PUT", url, body, "application/octet-stream", "");
  }
  int keys_ = 0;
  int ids_ = 1;
};

TEST_P(WhiteboardMcpServed, AnMcpClientDrawsUploadsAndPlacesAnImage) {
  Session s = Open({"whiteboard.*"});
  json list = Rpc(s, "tools/list", json::object());
  std::set<std::string> names;
  for (const auto& t : list["result"]["tools"]) {
    const std::string n = t["name"];
    if (n.starts_with("whiteboard_")) names.insert(n);
  }
  EXPECT_EQ(names.size(), 16u) << list;

  json board = Tool(s, "whiteboard_create_board", {{"name", "MCP plan"}});
  ASSERT_TRUE(board.is_object()) << board;
  const std::string id = board["id"];
  json first = Tool(s, "whiteboard_add_elements",
                    {{"boardId", id},
                     {"elements", {{{"ref", "box"}, {"type", "rectangle"}, {"x", 300}, {"y", 10}, {"width", 200},
                                    {"height", 100}},
                                   {{"ref", "frame"}, {"type", "frame"}, {"x", 1000}, {"y", 0}, {"width", 100},
                                    {"height", 100}}}},
                     {"placement", {{"mode", "absolute"}}}});
  ASSERT_TRUE(first.is_object()) << first;
  const std::string box = first["ids"]["box"], frame = first["ids"]["frame"];
  json near = Tool(s, "whiteboard_add_elements",
                   {{"boardId", id},
                    {"elements", {{{"ref", "n"}, {"type", "ellipse"}}}},
                    {"placement", {{"mode", "near"}, {"anchor", box}}}});
  ASSERT_TRUE(near.is_object()) << near;
  json inside = Tool(s, "whiteboard_add_elements",
                     {{"boardId", id},
                      {"elements", {{{"ref", "i"}, {"type", "rectangle"}}}},
                      {"placement", {{"mode", "inside-frame"}, {"anchor", frame}}}});
  ASSERT_TRUE(inside.is_object()) << inside;
  json elements = Tool(s, "whiteboard_get_board", {{"boardId", id}, {"format", "elements"}});
  ASSERT_TRUE(elements.is_object()) << elements;
  json loaded = Call(*owner_, "GET", "/api/whiteboard/boards/" + id);
  std::map<std::string, json> by_id;
  for (const auto& r : loaded["data"]["records"]) by_id[r["id"]] = r;
  EXPECT_EQ(by_id[near["ids"]["n"]]["x"], 580) << "right of the stored box";
  EXPECT_EQ(by_id[inside["ids"]["i"]]["frameId"], frame);

  json diagram = Tool(s, "whiteboard_create_diagram",
                      {{"boardId", id}, {"kind", "flowchart"},
                       {"nodes", {{{"ref", "a"}, {"label", "Start"}}, {{"ref", "b"}, {"label", "Stop"}}}}});
  ASSERT_TRUE(diagram.is_object()) << diagram;
  json updated = Tool(s, "whiteboard_update_elements", {{"boardId", id}, {"updates", {{{"id", box}, {"x", 2000}}}}});
  ASSERT_TRUE(updated.is_object()) << updated;
  EXPECT_EQ(updated["changed"][0], box);
  json arranged = Tool(s, "whiteboard_arrange",
                       {{"boardId", id}, {"ids", {diagram["ids"]["a"], diagram["ids"]["b"]}}, {"action", "align-left"}});
  ASSERT_TRUE(arranged.is_object()) << arranged;
  EXPECT_TRUE(Tool(s, "whiteboard_lint", {{"boardId", id}})["issues"].is_array());
  EXPECT_EQ(Tool(s, "whiteboard_find", {{"boardId", id}, {"query", {{"text", "stop"}}}})["lines"].size(), 1u);
  json versions = Tool(s, "whiteboard_list_checkpoints", {{"boardId", id}});
  ASSERT_EQ(versions["checkpoints"].size(), 1u) << "one run of this key: " << versions;
  EXPECT_EQ(versions["checkpoints"][0]["label"], "Before AI \u00b7 add elements");

  // The upload link: one PUT stores the image, a second is refused.
  json link = Tool(s, "whiteboard_request_upload_url", {{"filename", "diagram.PNG"}});
  ASSERT_TRUE(link.is_object()) << link;
  EXPECT_EQ(link["method"], "PUT");
  EXPECT_EQ(link["maxBytes"], 10 * 1048576);
  const std::string png = whiteboard::fixtures::PNG(40, 30);
  auto put = Put(link["uploadUrl"], png);
  ASSERT_EQ(put.status, 200) << put.body;
  json stored = json::parse(put.body);
  EXPECT_EQ(stored["size"], png.size());
  auto again = Put(link["uploadUrl"], png);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(json::parse(again.body, nullptr, false), json({{"error", "token already used"}}));
  EXPECT_EQ(json::parse(Put(std::string(whiteboard::kIngestPath), png).body, nullptr, false),
            json({{"error", "missing upload token"}}));
  json wrong_type = Tool(s, "whiteboard_request_upload_url", {{"filename", "photo.jpg"}});
  auto mismatch = Put(wrong_type["uploadUrl"], png);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(json::parse(mismatch.body, nullptr, false), json({{"error", "The file content does not match its type."}}));

  json image = Tool(s, "whiteboard_add_image", {{"boardId", id}, {"assetId", stored["assetId"]}});
  ASSERT_TRUE(image.is_object()) << image;
  EXPECT_EQ(image["ids"].size(), 0u) << "the image element has no ref";
  EXPECT_EQ(Tool(s, "whiteboard_add_image", {{"boardId", id}, {"assetId", std::string(64, 'a')}}),
            "Unknown asset '" + std::string(64, 'a') +
                "' \u2014 upload it first with whiteboard_request_upload_url (MCP) or place the image on a board.");

  EXPECT_EQ(Tool(s, "whiteboard_trash_board", {{"boardId", id}}),
            "Pass confirm: true to move 'MCP plan' to the trash \u2014 the board stays recoverable, but this is "
            "destructive-looking to the user.");
  json trashed = Tool(s, "whiteboard_trash_board", {{"boardId", id}, {"confirm", true}});
  EXPECT_EQ(trashed, json({{"trashed", id}}));
}

TEST_P(WhiteboardMcpServed, KeysNeedTheWriteScopeAndAnEnabledKeyToUpload) {
  Session reader = Open({"whiteboard.read"});
  json board = Run("whiteboard_create_board", {{"name", "Read only"}});
  const std::string id = board["id"];
  EXPECT_TRUE(Tool(reader, "whiteboard_get_board", {{"boardId", id}}).is_object());
  EXPECT_EQ(Tool(reader, "whiteboard_add_elements", {{"boardId", id}, {"elements", json::array()}}),
            "Insufficient permissions for tool: whiteboard_add_elements");
  EXPECT_EQ(Tool(reader, "whiteboard_request_upload_url", {{"filename", "a.png"}}),
            "Insufficient permissions for tool: whiteboard_request_upload_url");

  // A link whose key was switched off before the upload is spent unused.
  Session writer = Open({"whiteboard.write"});
  json link = Tool(writer, "whiteboard_request_upload_url", {{"filename", "a.png"}});
  ASSERT_TRUE(link.is_object()) << link;
  auto key = externalapi::GetManager()->Keys().GetAPIKeyByID(writer.key_id);
  ASSERT_TRUE(key.ok());
  key->Enabled = false;
  ASSERT_FALSE(externalapi::GetManager()->Keys().SaveAPIKey(*key));
  auto put = Put(link["uploadUrl"], whiteboard::fixtures::PNG(4, 4));
  EXPECT_EQ(put.status, 401);
  EXPECT_EQ(json::parse(put.body, nullptr, false), json({{"error", "the issuing API key is no longer valid"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardMcpServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PG" : "SQLite"; });

// The link store on a fake clock: names, single use, expiry, the cap per key.
TEST(WhiteboardUploadLinks, LinksAreSingleUseFiveMinutesAndBoundedPerKey) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  auto links = whiteboard::UploadLinks::Make(clock);
  ASSERT_TRUE(links.ok());
  auto& store = **links;
  struct Name {
    const char* file;
    const char* want;  // the extension, or the refusal
    bool ok;
  };
  const std::vector<Name> names = {
      {"diagram.PNG", ".png", true},
      {"a/b.photo.jpeg", ".jpeg", true},
      {"  x.svg ", ".svg", true},
      {"notes.d/README", "unsupported file type \"\" \u2014 allowed: png, jpg, jpeg, gif, webp, svg", false},
      {"image.bmp", "unsupported file type \".bmp\" \u2014 allowed: png, jpg, jpeg, gif, webp, svg", false},
      {"   ", "filename is required", false},
  };
  for (const Name& n : names) {
    auto link = store.Issue(n.file, 5, 7);
    ASSERT_EQ(link.ok(), n.ok) << n.file;
    if (!n.ok) {
      EXPECT_EQ(link.error().Text(), n.want) << n.file;
      continue;
    }
    auto spent = store.Spend(link->url.substr(link->url.find("?u=") + 3));
    ASSERT_TRUE(spent.ok()) << n.file;
    EXPECT_EQ(spent->ext, n.want);
    EXPECT_EQ(spent->owner, 7u);
  }
  auto token = [](const whiteboard::IssuedLink& l) { return l.url.substr(l.url.find("?u=") + 3); };
  auto link = store.Issue("a.png", 5, 7);
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->url.starts_with("/pubrest/whiteboard/uploads/ingest?u="));
  ASSERT_TRUE(store.Spend(token(*link)).ok());
  EXPECT_TRUE(store.Spend(token(*link)).error().Is(whiteboard::kUsedToken));
  EXPECT_TRUE(store.Spend("").error().Is(whiteboard::kNoToken));
  std::string forged = token(*link);
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(store.Spend(forged).error().Is(whiteboard::kBadToken));

  auto late = store.Issue("late.png", 5, 7);
  ASSERT_TRUE(late.ok());
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_TRUE(store.Spend(token(*late)).error().Is(whiteboard::kBadToken)) << "expired";

  // 32 pending links per key; expired ones are pruned at the next issue.
  EXPECT_EQ(store.Pending(), 1u);
  for (std::size_t i = 0; i < whiteboard::kPendingLinksPerKey; ++i) ASSERT_TRUE(store.Issue("p.png", 9, 7).ok()) << i;
  EXPECT_EQ(store.Pending(), whiteboard::kPendingLinksPerKey) << "the expired link went";
  auto capped = store.Issue("p.png", 9, 7);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().Text(),
            "This API key has 32 unused upload links \u2014 use one or wait until one expires.");
  EXPECT_TRUE(store.Issue("p.png", 10, 7).ok()) << "another key has its own allowance";
  clock.Advance(std::chrono::minutes(6));
  EXPECT_TRUE(store.Issue("p.png", 9, 7).ok());
  EXPECT_EQ(store.Pending(), 1u);
}

}  // namespace

// ---- the npm MCP SDK as the client ----

namespace {

std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_P(WhiteboardMcpServed, TheNpmSdkClientDrawsAndUploads) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(MCP_SDK_MODULES) / "@modelcontextprotocol" / "sdk"))
      << "the npm package @modelcontextprotocol/sdk is missing: run scripts/install-deps.sh";
  Session s = Open({"whiteboard.*"});
  const std::string png_path = (dir_ / "sdk.png").string();
  {
    std::ofstream f(png_path, std::ios::binary);
    f << whiteboard::fixtures::PNG(64, 48);
  }
  const std::string cmd = "MCP_BASE='http://127.0.0.1:" + std::to_string(server_->Port()) + "' MCP_KEY='" + s.token +
                          "' MCP_PNG='" + png_path + "' MCP_MODULES='" + MCP_SDK_MODULES +
                          "' timeout -k 5 60 node '" + WB_MCP_SDK_SCRIPT + "' 2>&1";
  std::map<std::string, json> steps;
  const std::string output = RunShell(cmd);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("step")) steps[j["step"]] = j;
  }
  ASSERT_FALSE(steps.contains("failed")) << output;
  ASSERT_EQ(steps["tools"]["names"].size(), 16u) << output;
  bool placed = false;
  for (const auto& e : steps["near"]["elements"]) {
    if (steps["near"]["near"].get<std::string>().starts_with(e.value("id", "?"))) {
      EXPECT_EQ(e["x"], 580) << e;
      placed = true;
    }
  }
  EXPECT_TRUE(placed) << steps["near"];
  EXPECT_EQ(steps["upload"]["status"], 200) << output;
  EXPECT_EQ(steps["upload"]["stored"]["assetId"].get<std::string>().size(), 64u);
  EXPECT_EQ(steps["upload"]["againStatus"], 401);
  EXPECT_EQ(steps["upload"]["again"], json({{"error", "token already used"}}));
  EXPECT_TRUE(steps["image"]["image"].contains("ids")) << steps["image"];
  EXPECT_EQ(steps["trash"]["refused"]["error"],
            "Pass confirm: true to move 'SDK board' to the trash \u2014 the board stays recoverable, but this is "
            "destructive-looking to the user.");
}

}  // namespace
