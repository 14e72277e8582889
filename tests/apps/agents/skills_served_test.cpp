// The skill routes on the running test edition, on SQLite and PostgreSQL,
// as a new user meets them: an empty list, a skill created with lower-case
// keys, an update that clears the allow-list, refusals for another user's
// skill and a malformed body, and a zip-built skill archive installed
// twice through the program's artifact registry leaving one skill.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/agents/served_agents.hpp"
#include "context/context.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "support/run_process.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class SkillsServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override { StartAgents("agents_skills"); }
  json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
            const std::string& body = "") {
    auto r = who.Send(method, "/api/agents" + path, body);
    status_ = r.status;
    return json::parse(r.body, nullptr, false);
  }

  int status_ = 0;
};

TEST_P(SkillsServed, UsersKeepTheirOwnSkillsAndArchivesUpdateByName) {
  auto& ann = *user_;
  auto& root = *admin_;
  EXPECT_EQ(Call(ann, "GET", "/skills")["data"], json::array());

  json made = Call(ann, "POST", "/skills",
                   R"({"ID":"chosen","name":"Reviewer","prompt":"Review it","toolAllowlist":["read"],)"
                   R"("seedFiles":{"a.md":"x"}})");
  ASSERT_EQ(made["result"], true) << made;
  const std::string id = made["data"]["ID"];
  EXPECT_NE(id, "chosen");
  EXPECT_EQ(made["data"]["Name"], "Reviewer");
  EXPECT_EQ(made["data"]["UserID"], ann_);

  json changed = Call(ann, "PUT", "/skills/" + id, R"({"Name":"Reviewer","Prompt":"Review it","ToolAllowlist":[]})");
  ASSERT_EQ(changed["result"], true) << changed;
  json listed = Call(ann, "GET", "/skills");
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["ToolAllowlist"], json::array());
  EXPECT_EQ(listed["data"][0]["SeedFiles"], json::object());

  // Another user neither sees, changes nor deletes it.
  EXPECT_EQ(Call(root, "GET", "/skills")["data"], json::array());
  json refused = Call(root, "PUT", "/skills/" + id, R"({"name":"mine now"})");
  EXPECT_EQ(refused["code"], 1000);
  EXPECT_EQ(refused["data"], "Failed to update skill.");
  EXPECT_EQ(Call(root, "DELETE", "/skills/" + id)["result"], true);
  EXPECT_EQ(Call(ann, "GET", "/skills")["data"].size(), 1u);
  Call(ann, "POST", "/skills", "{not json");
  EXPECT_EQ(status_, 400);
  json bad_seed = Call(ann, "POST", "/skills", R"({"name":"x","seedFiles":{"../../.bashrc":"x"}})");
  EXPECT_EQ(bad_seed["code"], 1009) << bad_seed;

  // A skill archive, twice: the second updates the first.
  const fs::path dir = server_->Dir() / "skill-zip";
  fs::create_directories(dir);
  std::string zips[2];
  for (int i = 0; i < 2; ++i) {
    std::ofstream(dir / "skill.json") << json{{"name", "Reviewer"}, {"description", "v" + std::to_string(i + 1)},
                                              {"prompt", "From the repository"}, {"usableAs", {"mode"}}}
                                             .dump();
    zips[i] = (dir / ("r" + std::to_string(i) + ".zip")).string();
    auto z = testsupport::RunProcess({"/usr/bin/zip", "-q", "-j", zips[i], (dir / "skill.json").string()});
    ASSERT_EQ(z.status, 0) << z.out;
    ASSERT_FALSE(pluginmgr::ApplyDataArtifact("skill", "brimel_agents", context::Background(),
                                              static_cast<std::uint64_t>(ann_), zips[i]));
  }
  listed = Call(ann, "GET", "/skills");
  ASSERT_EQ(listed["data"].size(), 1u) << listed;
  EXPECT_EQ(listed["data"][0]["Description"], "v2");
  EXPECT_EQ(listed["data"][0]["Prompt"], "From the repository");
  EXPECT_EQ(listed["data"][0]["UsableAs"], json::array({"mode"}));

  EXPECT_EQ(Call(ann, "DELETE", "/skills/" + id)["result"], true);
  EXPECT_EQ(Call(ann, "GET", "/skills")["data"], json::array());
}

INSTANTIATE_TEST_SUITE_P(Dialects, SkillsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
