// Skills in the agents store on SQLite and PostgreSQL: rows scoped by
// owner, ordered lists, updates that write empty values, bounds on every
// field and seed path, the per-user cap, request bodies read without
// regard to letter case, and skill archives applied twice.

#include "apps/agents/skills.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/agents/store.hpp"
#include "db/db_fixture.hpp"
#include "support/run_process.hpp"

namespace {

namespace fs = std::filesystem;
using agents::SkillRecord;

class Skills : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(agents::MigrateSkills(h_));
  }
  SkillRecord Make(std::uint64_t user, const std::string& name) {
    SkillRecord s{.UserID = user, .Name = name, .Prompt = "Do " + name, .ToolAllowlist = {"read", "grep"},
                  .SeedFiles = {{"notes/plan.md", "# plan"}}, .UsableAs = {"skill", "mode"}};
    EXPECT_FALSE(agents::CreateSkill(h_, s));
    return s;
  }
};

TEST_P(Skills, RowsBelongToTheirOwnerAndUpdatesWriteEveryColumn) {
  auto none = agents::ListSkills(h_, 7);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  const SkillRecord b = Make(7, "beta"), a = Make(7, "alpha"), other = Make(8, "alpha");
  EXPECT_EQ(b.ID.size(), 32u);
  EXPECT_EQ(b.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.ID, b.ID);
  auto list = agents::ListSkills(h_, 7);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  EXPECT_EQ((*list)[1].SeedFiles, (std::map<std::string, std::string>{{"notes/plan.md", "# plan"}}));

  SkillRecord change = b;
  change.ToolAllowlist.clear();
  change.Description = "";
  change.Prompt = "new prompt";
  ASSERT_FALSE(agents::UpdateSkill(h_, 7, change));
  auto got = agents::GetSkill(h_, 7, b.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->ToolAllowlist.empty());
  EXPECT_EQ(got->Prompt, "new prompt");
  EXPECT_EQ(got->CreatedAt, b.CreatedAt);
  EXPECT_GE(got->UpdatedAt, b.UpdatedAt);

  // Another user's skill is neither changed nor deleted.
  SkillRecord theirs = other;
  theirs.Prompt = "taken over";
  EXPECT_TRUE(agents::UpdateSkill(h_, 7, theirs).Is(agents::ErrSkillNotFound));
  EXPECT_FALSE(agents::DeleteSkill(h_, 7, other.ID));
  auto kept = agents::GetSkill(h_, 8, other.ID);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Prompt, "Do alpha");
  EXPECT_FALSE(agents::GetSkill(h_, 7, other.ID).ok());

  auto get = agents::SkillGetter(h_);
  auto run = get(context::Background(), 7, a.ID);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->Name, "alpha");
  EXPECT_EQ(run->ToolAllowlist, (std::vector<std::string>{"read", "grep"}));
  EXPECT_FALSE(get(context::Background(), 8, a.ID).ok());

  ASSERT_FALSE(agents::DeleteSkill(h_, 7, a.ID));
  EXPECT_FALSE(agents::GetSkill(h_, 7, a.ID).ok());
  EXPECT_FALSE(agents::DeleteSkill(h_, 7, a.ID));
}

TEST_P(Skills, FieldsAndSeedPathsAreBounded) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 21; ++i) many["f" + std::to_string(i)] = "x";
  struct Case {
    const char* what;
    SkillRecord s;
  };
  const std::vector<Case> cases = {
      {"climbing seed path", {.Name = "x", .SeedFiles = {{"../escape.sh", "x"}}}},
      {"absolute seed path", {.Name = "x", .SeedFiles = {{"/etc/cron.d/x", "x"}}}},
      {"backslash seed path", {.Name = "x", .SeedFiles = {{"a\\b", "x"}}}},
      {"21 seed files", {.Name = "x", .SeedFiles = many}},
      {"large seed file", {.Name = "x", .SeedFiles = {{"a", std::string(262145, 'x')}}}},
      {"long name", {.Name = std::string(129, 'n')}},
      {"long prompt", {.Name = "x", .Prompt = std::string(262145, 'p')}},
  };
  for (auto c : cases) {
    c.s.UserID = 7;
    EXPECT_TRUE(agents::CreateSkill(h_, c.s).Is(agents::ErrInvalidInput)) << c.what;
  }
  auto list = agents::ListSkills(h_, 7);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());

  ASSERT_TRUE(h_.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                      "INSERT INTO agent_skills (id, user_id, name, description, prompt, tool_allowlist, seed_files, "
                      "usable_as, created_at, updated_at) SELECT 'id' || i, 9, 'n', '', '', '[]', '{}', '[]', 0, 0 "
                      "FROM n")
                  .ok());
  SkillRecord over{.UserID = 9, .Name = "one too many"};
  EXPECT_TRUE(agents::CreateSkill(h_, over).Is(agents::ErrInvalidInput));
  SkillRecord other{.UserID = 10, .Name = "fine"};
  EXPECT_FALSE(agents::CreateSkill(h_, other));
}

TEST(SkillBodies, KeysAreMatchedWithoutLetterCase) {
  auto s = agents::SkillFromBody(json::Value{{"name", "lower"},
                                             {"PROMPT", "upper"},
                                             {"toolAllowlist", {"a", 3, "b"}},
                                             {"SeedFiles", {{"x.md", "x"}, {"bad", 1}}},
                                             {"usableas", {"mode"}},
                                             {"ID", "ignored-later"}});
  EXPECT_EQ(s.Name, "lower");
  EXPECT_EQ(s.Prompt, "upper");
  EXPECT_EQ(s.ToolAllowlist, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.SeedFiles, (std::map<std::string, std::string>{{"x.md", "x"}}));
  EXPECT_EQ(s.UsableAs, (std::vector<std::string>{"mode"}));
  EXPECT_EQ(s.ID, "ignored-later");
  const json::Value out = agents::SkillJSON(s);
  EXPECT_EQ(out["Name"], "lower");
  EXPECT_TRUE(out.contains("ID") && out.contains("UsableAs") && out.contains("UpdatedAt"));
}

TEST_P(Skills, AnArchiveAppliedTwiceLeavesOneSkill) {
  const fs::path dir = fs::temp_directory_path() / ("skill-zip-" + std::to_string(::getpid()) + "-" +
                                                    std::string(db::DialectName(GetParam())));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto archive = [&](const std::string& file, const json::Value& payload, const std::string& extra = "") {
    std::ofstream(dir / "skill.json") << payload.dump();
    std::vector<std::string> args = {"/usr/bin/zip", "-q", "-j", (dir / file).string(), (dir / "skill.json").string()};
    if (!extra.empty()) {
      std::ofstream(dir / extra) << "x";
      args.push_back((dir / extra).string());
    }
    auto r = testsupport::RunProcess(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return (dir / file).string();
  };
  const json::Value first = {{"name", "Reviewer"}, {"description", "v1"}, {"prompt", "Review the diff"},
                             {"toolAllowlist", {"read"}}, {"seedFiles", {{"checklist.md", "- tests"}}},
                             {"usableAs", {"skill"}}};
  json::Value second = first;
  second["description"] = "v2";
  second["toolAllowlist"] = json::Value::array();
  json::Value cased = first;
  cased["name"] = "reviewer";
  ASSERT_FALSE(agents::ApplySkillArtifact(h_, 7, archive("one.zip", first)));
  ASSERT_FALSE(agents::ApplySkillArtifact(h_, 7, archive("two.zip", second)));
  auto list = agents::ListSkills(h_, 7);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Description, "v2");
  EXPECT_TRUE((*list)[0].ToolAllowlist.empty());
  EXPECT_EQ((*list)[0].SeedFiles.at("checklist.md"), "- tests");

  ASSERT_FALSE(agents::ApplySkillArtifact(h_, 7, archive("cased.zip", cased)));
  list = agents::ListSkills(h_, 7);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);

  // An archive with a second entry is refused before anything is stored.
  auto err = agents::ApplySkillArtifact(h_, 8, archive("two-entries.zip", first, "other.txt"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("skill artifact: ")) << err.Text();
  auto none = agents::ListSkills(h_, 8);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Skills, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
