// Data artifacts: the registry's rules and the skill archive check, on
// archives written by Python's zipfile.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "context/context.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "support/temp_dir.hpp"

namespace {

using pluginmgr::DataArtifactEntryFor;
using pluginmgr::RegisterDataArtifact;

// Writes a zip at `path` with entries given as Python literal pairs
// [(name, content)], content a str or an int (that many "x" bytes).
bool MakeZip(const std::string& path, const std::string& entries) {
  const std::string script = "import zipfile,sys\n"
                             "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                             "for n,c in " + entries + ":\n"
                             "  z.writestr(n, 'x'*c if isinstance(c,int) else c)\n"
                             "z.close()\n";
  testsupport::TempDir dir;
  const std::string file = dir.Write("make.py", script);
  return std::system(("/usr/bin/python3 '" + file + "' '" + path + "'").c_str()) == 0;
}

std::string Skill(const std::string& extra) {
  return "'{\"name\":\"Research\",\"prompt\":\"Find things.\"" + extra + "}'";
}

TEST(DataArtifactZip, ChecksTheSkillArchiveRules) {
  testsupport::TempDir dir;
  // A payload of exactly the limit: the JSON padded with spaces.
  const std::string exact = "('skill.json', '{\"name\":\"n\",\"prompt\":\"p\"}' + ' '*(8388608-25))";
  const std::string over = "('skill.json', '{\"name\":\"n\",\"prompt\":\"p\"}' + ' '*(8388609-25))";
  std::string twenty = ",\"seedFiles\":{";
  for (int i = 0; i < 21; ++i) twenty += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":\"c\"";
  struct Case {
    const char* name;
    std::string entries;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", "[('skill.json', " + Skill(",\"seedFiles\":{\"notes/a.md\":\"hi\"}") + ")]", ""},
      {"exactly 8 MiB", "[" + exact + "]", ""},
      {"one byte more", "[" + over + "]", "skill.json exceeds 8388608 bytes"},
      {"inside a folder", "[('dir/skill.json', " + Skill("") + ")]",
       "data artifact must contain exactly one entry named skill.json (found [dir/skill.json])"},
      {"a second file", "[('skill.json', " + Skill("") + "), ('x.txt', 'x')]",
       "data artifact must contain exactly one entry named skill.json (found [skill.json x.txt])"},
      {"not JSON", "[('skill.json', 'nope')]", "decode skill.json: "},
      {"blank name", "[('skill.json', '{\"name\":\"  \",\"prompt\":\"p\"}')]", "skill payload: name is required"},
      {"blank prompt", "[('skill.json', '{\"name\":\"N\",\"prompt\":\"\"}')]",
       "skill payload \"N\": prompt is required"},
      {"21 seed files", "[('skill.json', " + Skill(twenty + "}") + ")]",
       "skill payload: 21 seed files exceeds the limit of 20"},
      {"seed too large", "[('skill.json', '{\"name\":\"N\",\"prompt\":\"p\",\"seedFiles\":{\"a\":\"' + 'x'*262145 + '\"}}')]",
       "seed file \"a\": 262145 bytes exceeds the limit of 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".zip");
    ASSERT_TRUE(MakeZip(path, c.entries));
    auto got = pluginmgr::ValidateDataArtifactZip(path);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_FALSE(got->Name.empty());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want) << got.error().Text();
  }
  auto not_zip = pluginmgr::ValidateDataArtifactZip(dir.Write("plain.zip", "not a zip"));
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error().Text().rfind("not a readable data artifact zip: ", 0), 0u);
}

TEST(DataArtifactZip, SeedPathsMustBeCleanAndRelative) {
  struct Case {
    const char* path;
    const char* want;  // empty: valid
  } cases[] = {
      {"notes/a.md", ""},
      {"a", ""},
      {"  ", "seed file: empty path"},
      {"a\\b", "seed file \"a\\\\b\": backslashes are not allowed"},
      {"/a", "seed file \"/a\": absolute paths are not allowed"},
      {"./a.md", "seed file \"./a.md\": path must be a clean relative path"},
      {"a//b", "seed file \"a//b\": path must be a clean relative path"},
      {"a/", "seed file \"a/\": path must be a clean relative path"},
      {"a/../b", "seed file \"a/../b\": path must be a clean relative path"},
      {"../a", "seed file \"../a\": path traversal is not allowed"},
      {"..", "seed file \"..\": path traversal is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = pluginmgr::CheckSeedPath(c.path);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(DataArtifactRegistry, OneAppPerCategoryAndReplacementIsWhole) {
  pluginmgr::ClearDataArtifacts();
  auto apply = [](const context::Context&, std::uint64_t, const std::string&) { return global::Error(); };
  EXPECT_EQ(RegisterDataArtifact(" ", "a", apply).Text(), "data artifact category must not be empty");
  EXPECT_EQ(RegisterDataArtifact("skill", "", apply).Text(), "data artifact appID must not be empty");
  EXPECT_EQ(RegisterDataArtifact("skill", "a", nullptr).Text(), "data artifact apply hook must not be nil");

  std::string seen;
  ASSERT_FALSE(RegisterDataArtifact(
      "skill", "agents",
      [&](const context::Context&, std::uint64_t uid, const std::string& path) {
        seen = std::to_string(uid) + ":" + path;
        return global::Error();
      },
      {pluginmgr::WithDataArtifactValidator([](const std::string&) { return global::Error(); })}));
  EXPECT_EQ(RegisterDataArtifact("skill", "datasrc", apply).Text(),
            "data artifact category \"skill\" already registered for app \"agents\"");
  ASSERT_TRUE(DataArtifactEntryFor("skill", "agents"));
  EXPECT_TRUE(DataArtifactEntryFor("skill", "agents")->Validate);
  EXPECT_FALSE(DataArtifactEntryFor("skill", "datasrc"));
  EXPECT_FALSE(pluginmgr::IsDataArtifactCategory("other", "agents"));

  EXPECT_FALSE(pluginmgr::ApplyDataArtifact("skill", "agents", context::Background(), 7, "/tmp/x.zip"));
  EXPECT_EQ(seen, "7:/tmp/x.zip");
  EXPECT_EQ(pluginmgr::ApplyDataArtifact("skill", "datasrc", context::Background(), 7, "p").Text(),
            "category \"skill\" is not a registered data-artifact category for app \"datasrc\"");

  // The same app registering again replaces the entry whole: no validator.
  ASSERT_FALSE(RegisterDataArtifact("skill", "agents", apply));
  EXPECT_FALSE(DataArtifactEntryFor("skill", "agents")->Validate);
  pluginmgr::ClearDataArtifacts();
}

}  // namespace
